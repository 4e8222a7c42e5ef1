// Feeding one host frame through the encoder and handing back its packet.
#include "mfx_common/sample_utils.h"
#include "qsv_hevc_encoder.h"
#include "qsv_log.h"

#include <media-io/video-io.h>

#include <cstring>

namespace {

constexpr mfxU32 kSyncWaitMs = 1500000;

// Copies the NV12 frame into the surface, row by row, honouring both pitches.
void CopyFrame(const struct encoder_frame *frame, mfxFrameSurface1 &surface)
{
	const mfxFrameInfo &info = surface.Info;
	mfxFrameData &data = surface.Data;
	mfxU16 h = info.CropH, w = info.CropW;
	if (!h || !w) {
		h = info.Height;
		w = info.Width;
	}

	mfxU8 *dst = data.Y + size_t(info.CropY) * data.Pitch + info.CropX;
	for (mfxU16 i = 0; i < h; i++) {
		memcpy(dst, frame->data[0] + size_t(i) * frame->linesize[0], w);
		dst += data.Pitch;
	}
	dst = data.UV + size_t(info.CropY / 2) * data.Pitch + info.CropX;
	for (mfxU16 i = 0; i < h / 2; i++) {
		memcpy(dst, frame->data[1] + size_t(i) * frame->linesize[1], w);
		dst += data.Pitch;
	}
}

} // namespace

bool QsvHevcEncoder::EncodeFrame(struct encoder_frame *frame, struct encoder_packet *packet,
				 bool *received_packet)
{
	*received_packet = false;
	// After a re-open that failed there is nothing to encode with (the pool
	// may even hold unmapped surfaces): fail at once.
	if (!m_open)
		return false;

	mfxU16 index = GetFreeSurface(m_surfacePool, m_allocResponse.NumFrameActual);
	if (index == kNoSurface) {
		qsv_log_error("GetFreeSurface failed");
		return false;
	}
	mfxFrameSurface1 &surface = m_surfacePool[index];
	surface.Info.FrameId.ViewId = 0;
	CopyFrame(frame, surface);

	const struct video_output_info *video = video_output_get_info(obs_encoder_video(m_encoder));
	surface.Data.TimeStamp = mfxU64(frame->pts);

	mfxStatus sts =
		m_pmfxENC->EncodeFrameAsync(&m_encodeCtrl, &surface, &m_outBitstream, &m_syncPoint);
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("m_pmfxENC->EncodeFrameAsync failed");
		return true;
	}
	if (!m_syncPoint)
		return true;

	sts = m_mfxSession.SyncOperation(m_syncPoint, kSyncWaitMs);
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("m_mfxSession.SyncOperation failed[%d]", sts);
		return true;
	}

	BitstreamToPacket(packet, &m_outBitstream, video, received_packet);
	m_outBitstream.DataOffset = 0;
	m_outBitstream.DataLength = 0;
	m_syncPoint = nullptr;
	return true;
}
