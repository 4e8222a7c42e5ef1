/*
 * Tries the encoder set-up once, from session to Init, and takes everything down again whatever
 * the outcome. It goes through the same OpenHevcSession and QueryAndAllocFrames as a real
 * instance, but encodes no frame. Nothing outlives the call except the answer.
 */
#include "qsv_probe.h"
#include "mfx_common/include/plugin_loader/plugin_loader.h"
#include "mfx_common/sysmem_allocator.h"
#include "mfx_enc_params.h"
#include "qsv_log.h"
#include "qsv_session_setup.h"

#include <mfxvideo++.h>

#include <memory>

namespace {

// The steps from the encoder object on; the caller cleans up.
bool probe_encoder(MFXVideoENCODE &encoder, MFXFrameAllocator &allocator,
		   mfxFrameAllocResponse &response)
{
	mfxVideoParam params;
	FillProbeEncParams(params);
	encoder.Close();
	if (QueryAndAllocFrames(encoder, allocator, params, response) < MFX_ERR_NONE)
		return false;

	mfxStatus sts = encoder.Init(&params);
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("m_pmfxENC->Init failed[%d]", sts);
		return false;
	}
	return true;
}

} // namespace

bool probe_hevc_encoder()
{
	MFXVideoSession session;
	std::unique_ptr<SessionDevice> device;
	std::unique_ptr<PluginLoader> plugin;
	if (!OpenHevcSession(session, device, plugin)) {
		session.Close();
		return false;
	}

	auto encoder = std::make_unique<MFXVideoENCODE>(session);
	auto allocator = std::make_unique<SysMemFrameAllocator>();
	mfxFrameAllocResponse response = {};
	bool ok = true;
	mfxStatus sts = allocator->Initialize(nullptr);
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("CreateAllocator failed[%d]", sts);
		ok = false;
	}
	ok = ok && probe_encoder(*encoder, *allocator, response);

	// Failed and successful trials both end here. The encoder goes before its frames, the plug-in
	// before the session and the device after it; the allocator must still exist for Free.
	encoder.reset();
	allocator->Free(allocator->pthis, &response);
	plugin.reset();
	session.Close();
	device.reset();
	allocator.reset();
	return ok;
}
