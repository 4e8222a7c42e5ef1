#include "qsv_hevc_encoder.h"
#include "qsv_log.h"

#include <obs-hevc.h>
#include <obs-nal.h>

#include <algorithm>

namespace {

constexpr mfxU16 kParameterSetBufferSize = 512;

// The priority the output drops pictures by under congestion. libobs reads
// it from the NAL units, but gives every picture that is no random-access
// point the same "high"; the SDK's frame type tells the rest: I pictures are
// kept longest, pictures nothing refers to are the first to go.
int PacketPriority(const struct encoder_packet *packet, mfxU16 frame_type)
{
	if (frame_type & (MFX_FRAMETYPE_I | MFX_FRAMETYPE_IDR))
		return OBS_NAL_PRIORITY_HIGHEST;
	if (!(frame_type & MFX_FRAMETYPE_REF))
		return OBS_NAL_PRIORITY_DISPOSABLE;
	struct encoder_packet parsed = *packet;
	parsed.priority = OBS_NAL_PRIORITY_DISPOSABLE;
	return std::max<int>(obs_parse_hevc_packet_priority(&parsed), OBS_NAL_PRIORITY_HIGH);
}

} // namespace

QsvHevcEncoder::QsvHevcEncoder(obs_encoder_t *encoder)
	: m_videoParams(), m_allocResponse(), m_encodeCtrl(), m_outBitstream(), m_encoder(encoder)
{
}

QsvHevcEncoder::~QsvHevcEncoder()
{
	ReleaseAll();
	m_pPlugin.reset();
	CloseSession();
	bfree(m_retiredExtraData);
}

void QsvHevcEncoder::GetExtraData(uint8_t **extra_data, size_t *size)
{
	std::lock_guard lock(m_extraLock);
	*extra_data = m_extraData;
	*size = m_extraDataSize;
}

void QsvHevcEncoder::CloseSession()
{
	if (static_cast<mfxSession>(m_mfxSession))
		m_mfxSession.Close();
}

void QsvHevcEncoder::FetchParameterSets()
{
	mfxU8 vps[kParameterSetBufferSize], sps[kParameterSetBufferSize],
		pps[kParameterSetBufferSize];

	mfxExtCodingOptionSPSPPS spspps = {};
	spspps.Header.BufferId = MFX_EXTBUFF_CODING_OPTION_SPSPPS;
	spspps.Header.BufferSz = sizeof(spspps);
	spspps.SPSBuffer = sps;
	spspps.PPSBuffer = pps;
	spspps.SPSBufSize = kParameterSetBufferSize;
	spspps.PPSBufSize = kParameterSetBufferSize;
	spspps.SPSId = 0;
	spspps.PPSId = 0;

	mfxExtCodingOptionVPS vpsbuf = {};
	vpsbuf.Header.BufferId = MFX_EXTBUFF_CODING_OPTION_VPS;
	vpsbuf.Header.BufferSz = sizeof(vpsbuf);
	vpsbuf.VPSBuffer = vps;
	vpsbuf.VPSBufSize = kParameterSetBufferSize;
	vpsbuf.VPSId = 0;

	mfxExtBuffer *ext[2] = {&vpsbuf.Header, &spspps.Header};
	mfxVideoParam params = {};
	params.ExtParam = ext;
	params.NumExtParam = 2;

	if (m_pmfxENC->GetVideoParam(&params) < MFX_ERR_NONE) {
		qsv_log_error("m_pmfxENC->GetVideoParam failed");
		return;
	}

	// The three sets exactly as the SDK wrote them, one after the other.
	ByteArray extra;
	extra.Append(vps, vpsbuf.VPSBufSize);
	extra.Append(sps, spspps.SPSBufSize);
	extra.Append(pps, spspps.PPSBufSize);
	std::lock_guard lock(m_extraLock);
	m_extraDataSize = extra.size;
	m_extraData = extra.Release();
}

void QsvHevcEncoder::BitstreamToPacket(struct encoder_packet *packet, mfxBitstream *pBS,
				       const struct video_output_info *video,
				       bool *received_packet)
{
	if (!pBS->Data || !pBS->DataLength) {
		*received_packet = false;
		qsv_log_error("pBS %p, pBS->Data %p, pBS->DataLength %d", static_cast<void *>(pBS),
			      static_cast<void *>(pBS->Data), int(pBS->DataLength));
		return;
	}

	m_packetBuffer.Empty();
	m_packetBuffer.Append(pBS->Data + pBS->DataOffset, pBS->DataLength);

	packet->data = m_packetBuffer.data;
	packet->size = m_packetBuffer.size;
	packet->type = OBS_ENCODER_VIDEO;
	packet->pts = int64_t(pBS->TimeStamp);

	// Only I and IDR pictures are points a decoder may start from; a
	// reference P or B picture is not.
	packet->keyframe = (pBS->FrameType & (MFX_FRAMETYPE_I | MFX_FRAMETYPE_IDR)) != 0;

	packet->priority = PacketPriority(packet, pBS->FrameType);
	packet->drop_priority = packet->priority;

	if (m_packetCount == 0) {
		uint32_t offset = uint32_t(m_bFrameCount) * video->fps_den;
		packet->dts = packet->pts - int64_t(offset);
	} else {
		packet->dts = m_lastDts + video->fps_den;
	}
	m_lastDts = packet->dts;
	m_packetCount++;
	*received_packet = true;
}
