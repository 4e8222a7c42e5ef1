/*
 * Brings up a hardware session and allocates an encoder's input frames. OpenHevcSession runs
 * first, because the encoder given to QueryAndAllocFrames is built on its session. Neither
 * function cleans up after a failure: what was made stays in the caller's objects, and the caller
 * releases it.
 */
#include "qsv_session_setup.h"
#include "mfx_common/plugin_utils.h"
#include "qsv_log.h"

bool OpenHevcSession(MFXVideoSession &session, std::unique_ptr<SessionDevice> &device,
		     std::unique_ptr<PluginLoader> &plugin)
{
	mfxInitParam init = {};
	init.Implementation = MFX_IMPL_HARDWARE_ANY;
	init.Version.Major = 1;
	init.Version.Minor = 0;
	mfxStatus sts = session.InitEx(init);
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("m_mfxSession.InitEx failed[%d]", sts);
		return false;
	}
	device = AttachSessionDevice(session);

	mfxVersion version = {};
	sts = MFXQueryVersion(session, &version);
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("MFXQueryVersion failed[%d]", sts);
		return false;
	}

	if (ApiVersionSupports(version, kApiFeaturePlugins)) {
		PluginLoader *loader =
			TryLoadPlugin(MFX_PLUGINTYPE_VIDEO_ENCODE, session,
				      PluginUidFor(MFX_IMPL_HARDWARE, 2, MFX_CODEC_HEVC), 1);
		// Resetting a unique_ptr to the pointer it already holds would delete the loader and keep
		// a dangling pointer.
		if (loader != plugin.get())
			plugin.reset(loader);
		if (!plugin.get()) {
			qsv_log_error("m_pPlugin.get() == NULL");
			return false;
		}
	}
	return true;
}

mfxStatus QueryAndAllocFrames(MFXVideoENCODE &encoder, MFXFrameAllocator &allocator,
			      mfxVideoParam &params, mfxFrameAllocResponse &response)
{
	// Input and output are the same struct, so the caller's later Init gets the corrected values.
	mfxStatus sts = encoder.Query(&params, &params);
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("m_pmfxENC->Query failed[%d]", sts);
		return sts;
	}

	mfxFrameAllocRequest request = {};
	sts = encoder.QueryIOSurf(&params, &request);
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("m_pmfxENC->QueryIOSurf failed[%d]", sts);
		return sts;
	}
	// Makes the suggested count the minimum too, so an allocator going by either field provides
	// that many.
	request.NumFrameMin = request.NumFrameSuggested;
	request.Info = params.mfx.FrameInfo;

	sts = allocator.Alloc(allocator.pthis, &request, &response);
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("m_pMFXAllocator->Alloc failed[%d]", sts);
		return sts;
	}
	return MFX_ERR_NONE;
}
