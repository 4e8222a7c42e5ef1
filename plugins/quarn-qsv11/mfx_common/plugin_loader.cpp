/*
 * Binds one SDK user plug-in to a session for as long as a loader object lives. TryLoadPlugin
 * constructs a PluginLoader, whose constructor makes the load call and records success by storing
 * the session in boundSession; the destructor unloads only when that field is set. The session
 * must therefore stay open until the loader is deleted. Load and unload results go to the standard
 * error, and the MFXPlugin overrides do no work.
 */
#include "plugin_loader/plugin_loader.h"
#include "plugin_utils.h"
#include "sample_utils.h"

#include <cinttypes>
#include <cstdio>
#include <iterator>

namespace {

// One diagnostic line of the loader on the standard error: source file,
// line, level and message, when the level is written at all.
void WriteLoaderDiagnostic(int level, int line, const std::wstring &message)
{
	// DiagnosticLevel is 3, so the failures at level 1 and the successes at level 3 below both
	// pass.
	if (level > DiagnosticLevel)
		return;
	std::wstring text = FileNameOfPath(Widen(__FILE__)) + L" :" + std::to_wstring(line) +
			    L" [" + LogLevelName(level) + L"] " + message + L"\n";
	WriteWideText(stderr, text);
}

} // namespace

PluginLoader::PluginLoader(mfxPluginType type, mfxSession session, const mfxPluginUID &uid,
			   mfxU32 version)
    : pluginType(type), boundSession(nullptr), pluginUid(uid)
{
	std::wstring uid_text = PluginUidText(uid);
	mfxStatus sts;
	// The SDK has separate load calls for audio and video; a type other than these two takes the
	// video call.
	if (type == MFX_PLUGINTYPE_AUDIO_DECODE || type == MFX_PLUGINTYPE_AUDIO_ENCODE)
		sts = MFXAudioUSER_Load(session, &uid, version);
	else
		sts = MFXVideoUSER_Load(session, &uid, version);

	std::wstring tail = L": { " + uid_text + L" } (" + PluginDisplayName(uid) + L")";
	if (sts != MFX_ERR_NONE) {
		WriteLoaderDiagnostic(1, 166,
				      L"Failed to load plugin from GUID, sts=" +
					      std::to_wstring(sts) + tail);
		// boundSession stays null here, which makes TryLoadPlugin fail and the destructor skip the
		// unload.
		return;
	}
	WriteLoaderDiagnostic(3, 170, L"Plugin was loaded from GUID" + tail);
	boundSession = session;
}

PluginLoader::~PluginLoader()
{
	if (!boundSession)
		return;
	mfxStatus sts = MFXVideoUSER_UnLoad(boundSession, &pluginUid);
	if (sts != MFX_ERR_NONE) {
		WriteLoaderDiagnostic(
			1, 192, L"Failed to unload plugin from GUID, sts=" + std::to_wstring(sts));
		return;
	}
	wchar_t handle[32];
	swprintf(handle, std::size(handle), L"%08" PRIxPTR,
		 reinterpret_cast<uintptr_t>(boundSession));
	WriteLoaderDiagnostic(3, 196,
			      std::wstring(L"MFXBaseUSER_UnLoad(session=0x") + handle + L"), sts=" +
				      std::to_wstring(sts));
}

mfxStatus PluginLoader::PluginInit(mfxCoreInterface *core)
{
	return MFX_ERR_NULL_PTR;
}

mfxStatus PluginLoader::PluginClose()
{
	return MFX_ERR_NULL_PTR;
}

mfxStatus PluginLoader::GetPluginParam(mfxPluginParam *par)
{
	return MFX_ERR_NULL_PTR;
}

mfxStatus PluginLoader::Execute(mfxThreadTask task, mfxU32 uid_p, mfxU32 uid_a)
{
	return MFX_ERR_NULL_PTR;
}

mfxStatus PluginLoader::FreeResources(mfxThreadTask task, mfxStatus sts)
{
	return MFX_ERR_NULL_PTR;
}

void PluginLoader::Release() {}

mfxStatus PluginLoader::Close()
{
	return MFX_ERR_NULL_PTR;
}

mfxStatus PluginLoader::SetAuxParams(void *auxParam, int auxParamSize)
{
	return MFX_ERR_NULL_PTR;
}

PluginLoader *TryLoadPlugin(mfxPluginType type, mfxSession session, const mfxPluginUID &uid,
			    mfxU32 version)
{
	auto *loader = new PluginLoader(type, session, uid, version);
	// A constructor has no status to return, so the field is checked instead. On success the
	// caller owns the loader and must delete it to unload the plug-in.
	if (!loader->boundSession) {
		delete loader;
		return nullptr;
	}
	return loader;
}
