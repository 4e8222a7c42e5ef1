// Loads one user plug-in into an SDK session by its UID and unloads it again
// when deleted.
#pragma once

#include <cstddef> // the SDK header below uses NULL
#include <mfxplugin++.h>
#include <mfxplugin.h>
#include <mfxvideo.h>

class PluginLoader : public MFXPlugin {
public:
	// Loads the plug-in; `boundSession` tells whether it worked.
	PluginLoader(mfxPluginType type, mfxSession session, const mfxPluginUID &uid,
		     mfxU32 version);
	// Unloads the plug-in from the session it was loaded into.
	~PluginLoader() override;

	// A loader is no plug-in: these are never served.
	mfxStatus PluginInit(mfxCoreInterface *core) override;
	mfxStatus PluginClose() override;
	mfxStatus GetPluginParam(mfxPluginParam *par) override;
	mfxStatus Execute(mfxThreadTask task, mfxU32 uid_p, mfxU32 uid_a) override;
	mfxStatus FreeResources(mfxThreadTask task, mfxStatus sts) override;
	void Release() override;
	mfxStatus Close() override;
	mfxStatus SetAuxParams(void *auxParam, int auxParamSize) override;

	mfxPluginType pluginType;
	mfxSession boundSession; // null when loading failed
	mfxPluginUID pluginUid;
};

// A loader with the plug-in loaded, or null (the loader is deleted) when it
// could not be loaded.
PluginLoader *TryLoadPlugin(mfxPluginType type, mfxSession session, const mfxPluginUID &uid,
			    mfxU32 version);
