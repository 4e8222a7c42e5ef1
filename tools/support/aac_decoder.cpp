/*
 * Decodes raw AAC to mono floats with one libavcodec context, packet and frame, set up in the
 * constructor and reused by each decode() call. The decoder carries state from one call to the
 * next, so frames must be passed in stream order.
 */
#include "tools/support/aac_decoder.h"
#include "tools/support/decoder_context.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <stdexcept>

namespace quarn::support {

struct AacDecoder::Context : DecoderContext {};

AacDecoder::AacDecoder(const std::vector<uint8_t> &config) : m_ctx(std::make_unique<Context>())
{
	const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
	if (!codec)
		throw std::runtime_error("libavcodec has no AAC decoder");
	// The configuration must be in place before avcodec_open2, which reads it; raw AAC frames
	// carry no header of their own.
	if (!m_ctx->allocate(codec) || !m_ctx->set_extradata(config))
		throw std::runtime_error("out of memory");
	// Only a request, so decode() checks each frame's format and also takes interleaved floats.
	m_ctx->codec->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
	if (avcodec_open2(m_ctx->codec, codec, nullptr) < 0)
		throw std::runtime_error("the AAC decoder refuses the stream's configuration");
}

AacDecoder::~AacDecoder() = default;

int AacDecoder::sample_rate() const
{
	return m_ctx->codec->sample_rate;
}

bool AacDecoder::decode(const uint8_t *data, size_t size, std::vector<float> *samples)
{
	samples->clear();
	if (av_new_packet(m_ctx->packet, static_cast<int>(size)) < 0)
		return false;
	// Copied because av_new_packet adds the zeroed padding that decoders may read past the end.
	std::memcpy(m_ctx->packet->data, data, size);
	int rc = avcodec_send_packet(m_ctx->codec, m_ctx->packet);
	av_packet_unref(m_ctx->packet);
	if (rc < 0)
		return false;
	AVFrame *f = m_ctx->frame;
	while (avcodec_receive_frame(m_ctx->codec, f) == 0) {
		const int channels = f->ch_layout.nb_channels;
		const bool planar = f->format == AV_SAMPLE_FMT_FLTP;
		if (f->format != AV_SAMPLE_FMT_FLTP && f->format != AV_SAMPLE_FMT_FLT) {
			av_frame_unref(f);
			return false;
		}
		for (int i = 0; i < f->nb_samples; i++) {
			float sum = 0;
			// Interleaved stereo example: sample i = 3 of channel 1 is at index 3 * 2 + 1 = 7.
			for (int ch = 0; ch < channels; ch++)
				sum += planar ? reinterpret_cast<const float *>(f->extended_data[ch])[i]
					      : reinterpret_cast<const float *>(
							f->extended_data[0])[i * channels + ch];
			samples->push_back(channels ? sum / static_cast<float>(channels) : 0);
		}
		av_frame_unref(f);
	}
	return true;
}

} // namespace quarn::support
