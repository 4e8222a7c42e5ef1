// An AAC encoder as a host's FFmpeg plug-in offers one: libavcodec's "aac"
// encoder, the AudioSpecificConfig as extra data, the setting "bitrate".
#include "host/host.h"

#include <obs-module.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <vector>

namespace quarn::host {
namespace {

// Wraps libavcodec's AAC encoder in the callbacks libobs drives through a void pointer to this
// struct. Create opens the codec and allocates one reusable frame and packet. Each encode call
// copies planar float samples into that frame, sends it and hands back at most one packet. The
// context's frame size, known once the codec is open, ties together the frame allocation, the copy
// length and the count reported to libobs.
struct AacEncoder {
	obs_encoder_t *encoder = nullptr;
	AVCodecContext *context = nullptr;
	AVFrame *frame = nullptr;
	AVPacket *packet = nullptr;
	// Owns the bytes of the packet handed out last; the next packet overwrites them.
	std::vector<uint8_t> packet_data;
	int channels = 0;
};

// Also cleans up after a failed create: the libav free functions accept members that are still
// null.
void aac_destroy(void *data)
{
	auto *enc = static_cast<AacEncoder *>(data);
	av_packet_free(&enc->packet);
	av_frame_free(&enc->frame);
	avcodec_free_context(&enc->context);
	delete enc;
}

void *aac_create(obs_data_t *settings, obs_encoder_t *encoder)
{
	const AVCodec *codec = avcodec_find_encoder_by_name("aac");
	audio_t *audio = obs_encoder_audio(encoder);
	if (!codec || !audio)
		return nullptr;

	auto *enc = new AacEncoder;
	enc->encoder = encoder;
	enc->channels = static_cast<int>(audio_output_get_channels(audio));

	enc->context = avcodec_alloc_context3(codec);
	// The setting is in kbit/s and libavcodec wants bit/s, so the default 128 becomes 128000.
	enc->context->bit_rate = obs_data_get_int(settings, "bitrate") * 1000;
	enc->context->sample_rate = static_cast<int>(audio_output_get_sample_rate(audio));
	enc->context->sample_fmt = AV_SAMPLE_FMT_FLTP;
	// One tick is one sample, so timestamps count samples: at 48000 Hz, a pts of 48000 is one
	// second.
	enc->context->time_base = AVRational{1, enc->context->sample_rate};
	av_channel_layout_default(&enc->context->ch_layout, enc->channels);
	// Global header: the AudioSpecificConfig goes into extradata.
	enc->context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

	if (avcodec_open2(enc->context, codec, nullptr) < 0) {
		blog(LOG_ERROR, "[test aac] avcodec_open2 failed");
		aac_destroy(enc);
		return nullptr;
	}

	enc->frame = av_frame_alloc();
	enc->frame->format = AV_SAMPLE_FMT_FLTP;
	// Filled in by avcodec_open2, so the frame can only be set up after the codec is open.
	enc->frame->nb_samples = enc->context->frame_size;
	enc->frame->sample_rate = enc->context->sample_rate;
	av_channel_layout_copy(&enc->frame->ch_layout, &enc->context->ch_layout);
	if (av_frame_get_buffer(enc->frame, 0) < 0) {
		aac_destroy(enc);
		return nullptr;
	}
	enc->packet = av_packet_alloc();
	return enc;
}

bool aac_encode(void *data, struct encoder_frame *frame, struct encoder_packet *packet,
		bool *received)
{
	auto *enc = static_cast<AacEncoder *>(data);
	*received = false;

	// The encoder may still hold a reference to the last frame's buffer; this then gives the frame
	// a new one.
	if (av_frame_make_writable(enc->frame) < 0)
		return false;
	// Bytes per channel: 1024 samples of 4 bytes make 4096.
	size_t plane_bytes = static_cast<size_t>(enc->context->frame_size) * sizeof(float);
	for (int ch = 0; ch < enc->channels; ch++)
		std::memcpy(enc->frame->data[ch], frame->data[ch], plane_bytes);
	enc->frame->pts = frame->pts;

	if (avcodec_send_frame(enc->context, enc->frame) < 0)
		return false;
	int result = avcodec_receive_packet(enc->context, enc->packet);
	// The encoder wants more input before it gives a packet: success, with nothing received.
	if (result == AVERROR(EAGAIN))
		return true;
	if (result < 0)
		return false;

	// Copied because the unref below releases the packet's own buffer.
	enc->packet_data.assign(enc->packet->data, enc->packet->data + enc->packet->size);
	packet->data = enc->packet_data.data();
	packet->size = enc->packet_data.size();
	packet->pts = enc->packet->pts;
	packet->dts = enc->packet->dts;
	packet->type = OBS_ENCODER_AUDIO;
	packet->timebase_num = 1;
	packet->timebase_den = enc->context->sample_rate;
	av_packet_unref(enc->packet);
	*received = true;
	return true;
}

bool aac_extra_data(void *data, uint8_t **extra_data, size_t *size)
{
	// The context keeps ownership, so the pointer is good until destroy.
	auto *enc = static_cast<AacEncoder *>(data);
	*extra_data = enc->context->extradata;
	*size = static_cast<size_t>(enc->context->extradata_size);
	return enc->context->extradata_size > 0;
}

size_t aac_frame_size(void *data)
{
	return static_cast<size_t>(static_cast<AacEncoder *>(data)->context->frame_size);
}

void aac_audio_info(void *, struct audio_convert_info *info)
{
	// Matches AV_SAMPLE_FMT_FLTP, so encode can copy plane by plane without conversion.
	info->format = AUDIO_FORMAT_FLOAT_PLANAR;
}

} // namespace

void register_aac_encoder()
{
	struct obs_encoder_info info = {};
	info.id = kAacEncoderId;
	info.type = OBS_ENCODER_AUDIO;
	info.codec = "aac";
	info.get_name = [](void *) -> const char * { return "Test AAC"; };
	info.create = aac_create;
	info.destroy = aac_destroy;
	info.encode = aac_encode;
	info.get_frame_size = aac_frame_size;
	info.get_defaults = [](obs_data_t *settings) {
		obs_data_set_default_int(settings, "bitrate", 128);
	};
	info.get_extra_data = aac_extra_data;
	info.get_audio_info = aac_audio_info;
	obs_register_encoder(&info);
}

} // namespace quarn::host
