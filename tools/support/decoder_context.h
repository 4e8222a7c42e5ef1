// A libavcodec decoder's context with the packet and the frame that pass
// through it, freed together; and the decoder's extra data, padded as
// libavcodec reads it.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cstdint>
#include <cstring>
#include <vector>

namespace quarn::support {

struct DecoderContext {
	AVCodecContext *codec = nullptr;
	AVPacket *packet = nullptr;
	AVFrame *frame = nullptr;

	// False when memory runs out.
	bool allocate(const AVCodec *decoder)
	{
		codec = avcodec_alloc_context3(decoder);
		packet = av_packet_alloc();
		frame = av_frame_alloc();
		return codec && packet && frame;
	}
	// False when memory runs out.
	bool set_extradata(const std::vector<uint8_t> &bytes)
	{
		codec->extradata = static_cast<uint8_t *>(
			av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
		if (!codec->extradata)
			return false;
		std::memcpy(codec->extradata, bytes.data(), bytes.size());
		codec->extradata_size = static_cast<int>(bytes.size());
		return true;
	}
	~DecoderContext()
	{
		av_frame_free(&frame);
		av_packet_free(&packet);
		avcodec_free_context(&codec);
	}
};

} // namespace quarn::support
