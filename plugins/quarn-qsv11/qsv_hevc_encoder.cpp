#include "qsv_hevc_encoder.h"
#include "qsv_log.h"

#include <obs-hevc.h>
#include <obs-nal.h>

namespace {

constexpr mfxU16 kParameterSetBufferSize = 512;

// The priority the output drops pictures by under congestion: random access
// points (IRAP pictures, which are the keyframes) highest; pictures later
// pictures refer to high (an I picture that is no random access point among
// them); pictures nothing refers to, by the SDK's frame type, disposable.
int PacketPriority(bool random_access_point, mfxU16 frame_type)
{
	if (random_access_point)
		return OBS_NAL_PRIORITY_HIGHEST;
	if (!(frame_type & MFX_FRAMETYPE_REF))
		return OBS_NAL_PRIORITY_DISPOSABLE;
	return OBS_NAL_PRIORITY_HIGH;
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
	// The device the session worked on goes after it.
	m_device.reset();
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
				       const struct video_output_info *video, bool *received_packet)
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

	// A keyframe is a point a decoder, or the output after dropping
	// frames, may start from: an IRAP picture (IDR, CRA or BLA), read from
	// the bitstream. The SDK's frame type does not tell: an I frame need
	// not be one (a runtime may code it as a plain intra picture that later
	// pictures see past), and a reference P or B frame is none.
	packet->keyframe = obs_hevc_keyframe(packet->data, packet->size);

	packet->priority = PacketPriority(packet->keyframe, pBS->FrameType);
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
