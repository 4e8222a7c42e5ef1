// Opening and tearing down the Media SDK session and HEVC encoder of one
// instance.
#include "mfx_common/sample_utils.h"
#include "mfx_enc_params.h"
#include "qsv_hevc_encoder.h"
#include "qsv_log.h"
#include "qsv_session_setup.h"

#include <media-io/video-io.h>

// Serves creation and settings updates alike, as it first releases whatever an earlier call built.
// After a failure the parts made so far stay in the members with m_open false, so EncodeFrame
// refuses frames until a later Open succeeds.
bool QsvHevcEncoder::Open(obs_data_t *settings)
{
	ReleaseAll();

	if (!OpenHevcSession(m_mfxSession, m_device, m_pPlugin))
		return false;

	m_pmfxENC = std::make_unique<MFXVideoENCODE>(m_mfxSession);

	mfxStatus sts = CreateAllocator();
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("CreateAllocator failed[%d]", sts);
		return false;
	}

	InitMfxEncParams(settings);

	sts = ResetMFXComponents();
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("ResetMFXComponents failed[%d]", sts);
		return false;
	}

	FetchParameterSets();
	m_open = true;
	return true;
}

// The encoder goes before the surfaces it reads, and the allocator object outlives the Free call
// made through it. Clearing the structs afterwards keeps a second run, such as the destructor's
// after a failed Open, from seeing old handles.
void QsvHevcEncoder::ReleaseAll()
{
	m_open = false;
	m_pmfxENC.reset();
	delete[] m_surfacePool;
	m_surfacePool = nullptr;
	if (m_pMFXAllocator)
		m_pMFXAllocator->Free(m_pMFXAllocator->pthis, &m_allocResponse);
	// The plug-in leaves the session before the session closes.
	m_pPlugin.reset();
	WipeMfxBitstream(&m_outBitstream);
	CloseSession();
	m_pMFXAllocator.reset();

	m_syncPoint = nullptr;
	m_videoParams = mfxVideoParam{};
	m_encodeCtrl = mfxEncodeCtrl{};
	m_allocResponse = mfxFrameAllocResponse{};
	m_outBitstream = mfxBitstream{};

	{
		std::lock_guard lock(m_extraLock);
		// After a failed Open m_extraData is null, so the following release frees the last good
		// block here and retires nothing.
		bfree(m_retiredExtraData);
		m_retiredExtraData = m_extraData;
		m_extraData = nullptr;
		m_extraDataSize = 0;
	}
	m_packetBuffer.Free();
	// The next packet again counts as the first: with m_bFrameCount 3 and fps_den 1, PTS 100 gives
	// it DTS 97 and the one after it 98.
	m_lastDts = 0;
	m_packetCount = 0;
}

mfxStatus QsvHevcEncoder::CreateAllocator()
{
	m_pMFXAllocator = std::make_unique<SysMemFrameAllocator>();
	// No parameters: the allocator makes its own buffer allocator.
	return m_pMFXAllocator->Initialize(nullptr);
}

mfxStatus QsvHevcEncoder::InitMfxEncParams(obs_data_t *settings)
{
	const struct video_output_info *video = video_output_get_info(obs_encoder_video(m_encoder));
	EncoderVideoFormat format = {obs_encoder_get_width(m_encoder),
				     obs_encoder_get_height(m_encoder), video->fps_num,
				     video->fps_den};
	m_bFrameCount = FillMfxEncParams(settings, format, m_videoParams);
	return MFX_ERR_NONE;
}

// AllocFrames has to come before Init: its Query corrects m_videoParams in place, and Init and the
// bitstream size below use the corrected values.
mfxStatus QsvHevcEncoder::ResetMFXComponents()
{
	m_pmfxENC->Close();
	delete[] m_surfacePool;
	m_surfacePool = nullptr;
	if (m_pMFXAllocator)
		m_pMFXAllocator->Free(m_pMFXAllocator->pthis, &m_allocResponse);

	mfxStatus sts = AllocFrames();
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("AllocFrames failed[%d]", sts);
		return sts;
	}

	sts = m_pmfxENC->Init(&m_videoParams);
	// Warnings are positive status values, so partial acceleration is printed and set-up goes on.
	if (sts == MFX_WRN_PARTIAL_ACCELERATION)
		WriteWideText(stdout, L"WARNING: partial acceleration\n");
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("m_pmfxENC->Init failed[%d]", sts);
		return sts;
	}

	const mfxFrameInfo &fi = m_videoParams.mfx.FrameInfo;
	// Four bytes a pixel, where an NV12 picture takes one and a half: 1920x1088 gives 8,355,840
	// bytes.
	sts = InitMfxBitstream(&m_outBitstream, mfxU32(fi.Width) * fi.Height * 4);
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("InitMfxBitstream failed[%d]", sts);
		return sts;
	}
	return MFX_ERR_NONE;
}

mfxStatus QsvHevcEncoder::AllocFrames()
{
	mfxStatus sts =
		QueryAndAllocFrames(*m_pmfxENC, *m_pMFXAllocator, m_videoParams, m_allocResponse);
	if (sts < MFX_ERR_NONE)
		return sts;

	mfxU16 count = m_allocResponse.NumFrameActual;
	m_surfacePool = new mfxFrameSurface1[count];
	for (mfxU16 i = 0; i < count; i++) {
		m_surfacePool[i] = mfxFrameSurface1{};
		m_surfacePool[i].Info = m_videoParams.mfx.FrameInfo;
		// Lock fills in the plane pointers that CopyFrame later writes through.
		sts = m_pMFXAllocator->Lock(m_pMFXAllocator->pthis, m_allocResponse.mids[i],
					    &m_surfacePool[i].Data);
		if (sts < MFX_ERR_NONE) {
			qsv_log_error("m_pMFXAllocator->Lock failed[%d] i[%d]", sts, int(i));
			return sts;
		}
	}
	return MFX_ERR_NONE;
}
