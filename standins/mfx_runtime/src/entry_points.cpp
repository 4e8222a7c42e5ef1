// The SDK entry points the runtime serves: sessions, user plug-in loading,
// the device handle, the HEVC ENCODE component and synchronisation. Each call on a session runs
// under that session's lock.
#include "runtime_export.h"
#include "runtime_session.h"

#include <mfxaudio.h>
#include <mfxplugin.h>
#include <mfxvideo.h>

#include <mutex>

using quarn::mfxrt::EncodeComponent;
using quarn::mfxrt::RuntimeSession;

namespace {

// Runs `body` on the session under its lock; a handle that is no session of
// this runtime answers MFX_ERR_INVALID_HANDLE.
template <typename Body> mfxStatus OnSession(mfxSession session, Body body)
{
	RuntimeSession *s = RuntimeSession::From(session);
	if (!s)
		return MFX_ERR_INVALID_HANDLE;
	std::lock_guard lock(s->Mutex());
	return body(*s);
}

} // namespace

extern "C" {

MFXRT_EXPORT mfxStatus MFXInitEx(mfxInitParam par, mfxSession *session)
{
	return RuntimeSession::Open(par, session);
}

MFXRT_EXPORT mfxStatus MFXInit(mfxIMPL impl, mfxVersion *ver, mfxSession *session)
{
	mfxInitParam par{};
	par.Implementation = impl;
	if (ver)
		par.Version = *ver;
	return RuntimeSession::Open(par, session);
}

MFXRT_EXPORT mfxStatus MFXClose(mfxSession session)
{
	RuntimeSession *s = RuntimeSession::From(session);
	if (!s)
		return MFX_ERR_INVALID_HANDLE;
	s->CloseSession();
	return MFX_ERR_NONE;
}

MFXRT_EXPORT mfxStatus MFXQueryIMPL(mfxSession session, mfxIMPL *impl)
{
	return OnSession(session, [&](RuntimeSession &) {
		if (!impl)
			return MFX_ERR_NULL_PTR;
		*impl = quarn::mfxrt::kSessionImpl;
		return MFX_ERR_NONE;
	});
}

MFXRT_EXPORT mfxStatus MFXQueryVersion(mfxSession session, mfxVersion *version)
{
	return OnSession(session, [&](RuntimeSession &s) {
		if (!version)
			return MFX_ERR_NULL_PTR;
		*version = s.Version();
		return MFX_ERR_NONE;
	});
}

MFXRT_EXPORT mfxStatus MFXVideoUSER_Load(mfxSession session, const mfxPluginUID *uid,
					 mfxU32 version)
{
	return OnSession(session, [&](RuntimeSession &s) { return s.LoadPlugin(uid, version); });
}

MFXRT_EXPORT mfxStatus MFXVideoUSER_UnLoad(mfxSession session, const mfxPluginUID *uid)
{
	return OnSession(session, [&](RuntimeSession &s) { return s.UnloadPlugin(uid); });
}

// No audio plug-ins exist on this runtime.
MFXRT_EXPORT mfxStatus MFXAudioUSER_Load(mfxSession session, const mfxPluginUID *uid,
					 mfxU32 version)
{
	return OnSession(session, [&](RuntimeSession &) { return MFX_ERR_NOT_FOUND; });
}

MFXRT_EXPORT mfxStatus MFXAudioUSER_UnLoad(mfxSession session, const mfxPluginUID *uid)
{
	return OnSession(session, [&](RuntimeSession &) { return MFX_ERR_NOT_FOUND; });
}

MFXRT_EXPORT mfxStatus MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, mfxHDL hdl)
{
	return OnSession(session, [&](RuntimeSession &s) { return s.SetHandle(type, hdl); });
}

MFXRT_EXPORT mfxStatus MFXVideoCORE_GetHandle(mfxSession session, mfxHandleType type, mfxHDL *hdl)
{
	return OnSession(session, [&](RuntimeSession &s) { return s.GetHandle(type, hdl); });
}

MFXRT_EXPORT mfxStatus MFXVideoENCODE_Query(mfxSession session, mfxVideoParam *in,
					    mfxVideoParam *out)
{
	return OnSession(session, [&](RuntimeSession &s) {
		if (mfxStatus sts = s.DeviceReady(); sts != MFX_ERR_NONE)
			return sts;
		return EncodeComponent::Query(in, out);
	});
}

MFXRT_EXPORT mfxStatus MFXVideoENCODE_QueryIOSurf(mfxSession session, mfxVideoParam *par,
						  mfxFrameAllocRequest *request)
{
	return OnSession(session, [&](RuntimeSession &s) {
		if (mfxStatus sts = s.DeviceReady(); sts != MFX_ERR_NONE)
			return sts;
		return EncodeComponent::QueryIOSurf(par, request);
	});
}

MFXRT_EXPORT mfxStatus MFXVideoENCODE_Init(mfxSession session, mfxVideoParam *par)
{
	return OnSession(session, [&](RuntimeSession &s) {
		if (mfxStatus sts = s.DeviceReady(); sts != MFX_ERR_NONE)
			return sts;
		mfxStatus sts = s.Encode().Init(par);
		// A warning of the parameter check stands; otherwise the
		// session's chosen answer to a successful Init.
		return sts == MFX_ERR_NONE ? s.InitSuccess() : sts;
	});
}

MFXRT_EXPORT mfxStatus MFXVideoENCODE_Close(mfxSession session)
{
	return OnSession(session, [&](RuntimeSession &s) { return s.Encode().Close(); });
}

MFXRT_EXPORT mfxStatus MFXVideoENCODE_GetVideoParam(mfxSession session, mfxVideoParam *par)
{
	return OnSession(session, [&](RuntimeSession &s) { return s.Encode().GetVideoParam(par); });
}

MFXRT_EXPORT mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl *ctrl,
						       mfxFrameSurface1 *surface, mfxBitstream *bs,
						       mfxSyncPoint *syncp)
{
	return OnSession(session, [&](RuntimeSession &s) {
		return s.Encode().EncodeFrameAsync(ctrl, surface, bs, syncp);
	});
}

// The work behind a sync point (encoding the frames it needs) is done here,
// on the caller's thread, so a pending operation is complete whatever the
// wait.
MFXRT_EXPORT mfxStatus MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp,
						  mfxU32 wait)
{
	return OnSession(session, [&](RuntimeSession &s) {
		if (!syncp)
			return MFX_ERR_NULL_PTR;
		return s.Encode().Sync(syncp);
	});
}

} // extern "C"
