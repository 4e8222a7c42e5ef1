#include "qsv_probe.h"
#include "mfx_common/include/plugin_loader/plugin_loader.h"
#include "mfx_common/plugin_utils.h"
#include "mfx_common/sysmem_allocator.h"
#include "mfx_enc_params.h"
#include "qsv_log.h"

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
	mfxStatus sts = encoder.Query(&params, &params);
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("m_pmfxENC->Query failed[%d]", sts);
		return false;
	}

	mfxFrameAllocRequest request = {};
	sts = encoder.QueryIOSurf(&params, &request);
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("m_pmfxENC->QueryIOSurf failed[%d]", sts);
		return false;
	}
	request.NumFrameMin = request.NumFrameSuggested;
	request.Info = params.mfx.FrameInfo;

	sts = allocator.Alloc(allocator.pthis, &request, &response);
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("m_pMFXAllocator->Alloc failed[%d]", sts);
		return false;
	}

	sts = encoder.Init(&params);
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
	mfxInitParam init = {};
	init.Implementation = MFX_IMPL_HARDWARE_ANY;
	init.Version.Major = 1;
	init.Version.Minor = 0;
	mfxStatus sts = session.InitEx(init);
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("m_mfxSession.InitEx failed[%d]", sts);
		return false;
	}

	mfxVersion version = {};
	sts = MFXQueryVersion(session, &version);
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("MFXQueryVersion failed[%d]", sts);
		session.Close();
		return false;
	}

	std::unique_ptr<PluginLoader> plugin;
	if (ApiVersionSupports(version, kApiFeaturePlugins)) {
		plugin.reset(TryLoadPlugin(MFX_PLUGINTYPE_VIDEO_ENCODE, session,
					   PluginUidFor(MFX_IMPL_HARDWARE, 2, MFX_CODEC_HEVC), 1));
		if (!plugin) {
			qsv_log_error("m_pPlugin.get() == NULL");
			session.Close();
			return false;
		}
	}

	auto encoder = std::make_unique<MFXVideoENCODE>(session);
	auto allocator = std::make_unique<SysMemFrameAllocator>();
	mfxFrameAllocResponse response = {};
	bool ok = true;
	sts = allocator->Initialize(nullptr);
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("CreateAllocator failed[%d]", sts);
		ok = false;
	}
	ok = ok && probe_encoder(*encoder, *allocator, response);

	encoder.reset();
	allocator->Free(allocator->pthis, &response);
	plugin.reset();
	session.Close();
	allocator.reset();
	return ok;
}
