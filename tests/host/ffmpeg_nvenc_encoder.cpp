// The host's FFmpeg NVENC encoder, HEVC through libavcodec's "libx265".
#include "ffmpeg_nvenc_encoder.h"

#include <obs-avc.h>
#include <obs-hevc.h>
#include <obs-module.h>
#include <util/dstr.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace quarn::host {
namespace {

// One encoder instance. packet_data and header own the bytes whose pointers go to libobs:
// packet_data holds until the next packet replaces it, header until the instance is destroyed. The
// frame and packet objects are reused from call to call.
struct FfmpegNvenc {
	obs_encoder_t *encoder = nullptr;
	AVCodecContext *context = nullptr;
	AVFrame *frame = nullptr;
	AVPacket *packet = nullptr;
	std::vector<uint8_t> packet_data;
	std::vector<uint8_t> header;
	uint32_t width = 0, height = 0;
};

// Raised only once a create has passed its last failure point, and not lowered on destroy, so it
// counts successful creations rather than live instances.
std::atomic<int> instances_created{0};

// The VPS, SPS and PPS units of libx265's global header (it may carry an
// SEI as well), start codes included.
std::vector<uint8_t> parameter_sets(const uint8_t *data, size_t size)
{
	std::vector<uint8_t> sets;
	const uint8_t *end = data + size;
	const uint8_t *nal = obs_avc_find_startcode(data, end);
	while (nal < end) {
		// Searching from nal + 3 steps past the current start code; from nal it would find the
		// same one again and the loop would not end.
		const uint8_t *next = obs_avc_find_startcode(nal + 3, end);
		size_t code = nal[2] == 1 ? 3 : 4;
		// A start code with nothing behind it has no header byte to read. The type is in bits 1 to
		// 6 of that byte: 0x40 gives 32 (VPS), 0x42 gives 33 (SPS), 0x44 gives 34 (PPS), while an
		// SEI at 0x4E gives 39 and is dropped.
		if ((size_t)(next - nal) > code) {
			int type = (nal[code] >> 1) & 0x3f;
			if (type >= 32 && type <= 34)
				sets.insert(sets.end(), nal, next);
		}
		nal = next;
	}
	return sets;
}

const char *ffmpeg_nvenc_name(void *)
{
	return "FFmpeg NVENC HEVC (libx265)";
}

// Also cleans up after a create that failed halfway: the FFmpeg free functions accept members that
// are still null.
void ffmpeg_nvenc_destroy(void *data)
{
	auto *enc = static_cast<FfmpegNvenc *>(data);
	av_packet_free(&enc->packet);
	av_frame_free(&enc->frame);
	avcodec_free_context(&enc->context);
	delete enc;
}

void ffmpeg_nvenc_defaults(obs_data_t *settings)
{
	// Bitrates are in kilobits per second; create multiplies them by 1000. max_bitrate counts only
	// for VBR, cqp only for CQP, and keyint_sec 0 selects the fixed keyframe interval.
	obs_data_set_default_int(settings, "bitrate", 2500);
	obs_data_set_default_int(settings, "max_bitrate", 5000);
	obs_data_set_default_int(settings, "keyint_sec", 0);
	obs_data_set_default_int(settings, "cqp", 20);
	obs_data_set_default_string(settings, "rate_control", "CBR");
	obs_data_set_default_int(settings, "bf", 2);
}

// The x265 options for a constant-quality rate control, or "" when the
// settings ask for a bitrate.
std::string quality_params(obs_data_t *settings)
{
	const char *rc = obs_data_get_string(settings, "rate_control");
	// The names are compared without regard to case. CQP with the default of 20 gives "qp=20";
	// CBR, VBR or an unknown name falls through to the empty string, which create takes as bitrate
	// mode.
	if (astrcmpi(rc, "lossless") == 0)
		return "lossless=1";
	if (astrcmpi(rc, "CQP") == 0)
		return "qp=" + std::to_string(obs_data_get_int(settings, "cqp"));
	return "";
}

void *ffmpeg_nvenc_create(obs_data_t *settings, obs_encoder_t *encoder)
{
	const AVCodec *codec = avcodec_find_encoder_by_name("libx265");
	video_t *video = obs_encoder_video(encoder);
	if (!codec || !video)
		return nullptr;
	const video_output_info *voi = video_output_get_info(video);

	auto *enc = new FfmpegNvenc;
	enc->encoder = encoder;
	enc->width = obs_encoder_get_width(encoder);
	enc->height = obs_encoder_get_height(encoder);

	AVCodecContext *ctx = avcodec_alloc_context3(codec);
	enc->context = ctx;
	ctx->width = (int)enc->width;
	ctx->height = (int)enc->height;
	ctx->pix_fmt = AV_PIX_FMT_YUV420P;
	// Timestamps stay in the host's frame units.
	ctx->time_base = AVRational{(int)voi->fps_den, (int)voi->fps_num};
	ctx->framerate = AVRational{(int)voi->fps_num, (int)voi->fps_den};
	int64_t keyint_sec = obs_data_get_int(settings, "keyint_sec");
	// Seconds become frames, rounded down: 2 s at 30000/1001 fps is 59.94 and gives 59. The
	// product is computed in 64 bits before the cast.
	ctx->gop_size = keyint_sec > 0 ? (int)(keyint_sec * voi->fps_num / voi->fps_den) : 250;
	ctx->max_b_frames = (int)obs_data_get_int(settings, "bf");
	ctx->color_range = voi->range == VIDEO_RANGE_FULL ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
	ctx->colorspace = voi->colorspace == VIDEO_CS_709 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
	// Global header: the parameter sets go into the extra data.
	ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

	std::string params = quality_params(settings);
	// Only bitrate mode sets these rates; with a quality option they keep libavcodec's defaults.
	// The peak equals the average except for VBR, and the buffer holds one second at the peak: CBR
	// at 2500 gives 2,500,000 for the three of them.
	if (params.empty()) {
		const char *rc = obs_data_get_string(settings, "rate_control");
		int64_t bitrate = obs_data_get_int(settings, "bitrate") * 1000;
		bool vbr = astrcmpi(rc, "VBR") == 0;
		ctx->bit_rate = bitrate;
		ctx->rc_max_rate = vbr ? obs_data_get_int(settings, "max_bitrate") * 1000 : bitrate;
		ctx->rc_buffer_size = (int)ctx->rc_max_rate;
	}
	av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
	// The private option holds one string, so the log level is joined to the quality option with a
	// colon, as in "qp=20:log-level=error". It must be set before avcodec_open2, which hands it to
	// x265.
	params = params.empty() ? "log-level=error" : params + ":log-level=error";
	av_opt_set(ctx->priv_data, "x265-params", params.c_str(), 0);

	if (avcodec_open2(ctx, codec, nullptr) < 0) {
		blog(LOG_ERROR, "[ffmpeg_nvenc] avcodec_open2 failed");
		ffmpeg_nvenc_destroy(enc);
		return nullptr;
	}

	// The extra data exists only once the codec is open. The filtered copy is kept, so later
	// requests don't touch the context.
	enc->header = parameter_sets(ctx->extradata, (size_t)ctx->extradata_size);
	enc->frame = av_frame_alloc();
	enc->frame->format = AV_PIX_FMT_YUV420P;
	enc->frame->width = ctx->width;
	enc->frame->height = ctx->height;
	enc->packet = av_packet_alloc();
	if (av_frame_get_buffer(enc->frame, 0) < 0 || !enc->packet) {
		ffmpeg_nvenc_destroy(enc);
		return nullptr;
	}
	instances_created++;
	return enc;
}

// Copies an NV12 frame into the planar picture libx265 takes.
void fill_frame(FfmpegNvenc *enc, const encoder_frame *frame)
{
	AVFrame *f = enc->frame;
	// Copied row by row because the line sizes of the two frames may differ and may include
	// padding.
	for (uint32_t y = 0; y < enc->height; y++)
		std::memcpy(f->data[0] + (size_t)y * f->linesize[0],
			    frame->data[0] + (size_t)y * frame->linesize[0], enc->width);
	// Chroma has half the width and height, with U and V interleaved in one plane: a 320x240
	// picture has 120 rows of 160 pairs, split here into two planes.
	for (uint32_t y = 0; y < enc->height / 2; y++) {
		const uint8_t *uv = frame->data[1] + (size_t)y * frame->linesize[1];
		uint8_t *u = f->data[1] + (size_t)y * f->linesize[1];
		uint8_t *v = f->data[2] + (size_t)y * f->linesize[2];
		for (uint32_t x = 0; x < enc->width / 2; x++) {
			u[x] = uv[2 * x];
			v[x] = uv[2 * x + 1];
		}
	}
}

// False means an error. True with *received left false means that the frame was taken but no
// packet is ready yet.
bool ffmpeg_nvenc_encode(void *data, encoder_frame *frame, encoder_packet *packet,
			 bool *received)
{
	auto *enc = static_cast<FfmpegNvenc *>(data);
	*received = false;
	// libavcodec may still hold a reference to the picture sent last time, for B-frames for
	// example. This moves the frame to a new buffer in that case; without it, fill_frame would
	// overwrite a picture waiting to be encoded.
	if (av_frame_make_writable(enc->frame) < 0)
		return false;
	fill_frame(enc, frame);
	enc->frame->pts = frame->pts;
	if (avcodec_send_frame(enc->context, enc->frame) < 0)
		return false;

	int r = avcodec_receive_packet(enc->context, enc->packet);
	// The encoder wants more input before it can give a packet, as it does at the start with
	// B-frames, so this isn't a failure.
	if (r == AVERROR(EAGAIN))
		return true;
	if (r < 0)
		return false;

	// libobs reads the data after this function has returned, when the AVPacket is already
	// unreferenced, so the bytes are copied into the instance.
	enc->packet_data.assign(enc->packet->data, enc->packet->data + enc->packet->size);
	packet->data = enc->packet_data.data();
	packet->size = enc->packet_data.size();
	packet->type = OBS_ENCODER_VIDEO;
	packet->pts = enc->packet->pts;
	packet->dts = enc->packet->dts;
	packet->keyframe = (enc->packet->flags & AV_PKT_FLAG_KEY) != 0;
	// Parses the NAL units in the packet, so data and size must be set before it.
	packet->priority = obs_parse_hevc_packet_priority(packet);
	packet->drop_priority = packet->priority;
	av_packet_unref(enc->packet);
	*received = true;
	return true;
}

bool ffmpeg_nvenc_extra_data(void *data, uint8_t **extra_data, size_t *size)
{
	auto *enc = static_cast<FfmpegNvenc *>(data);
	// Reports failure if libx265 gave no parameter sets. Otherwise the caller gets a pointer into
	// header, which the instance still owns.
	if (enc->header.empty())
		return false;
	*extra_data = enc->header.data();
	*size = enc->header.size();
	return true;
}

void ffmpeg_nvenc_video_info(void *, video_scale_info *info)
{
	// Requests NV12 whatever the host's output format is, because fill_frame reads a luma plane
	// and one interleaved chroma plane.
	info->format = VIDEO_FORMAT_NV12;
}

} // namespace

int ffmpeg_nvenc_instances_created()
{
	return instances_created.load();
}

// Needs a started libobs, and must run before an encoder is created under this id.
void register_ffmpeg_nvenc_encoder()
{
	obs_encoder_info info = {};
	info.id = kFfmpegNvencEncoderId;
	info.type = OBS_ENCODER_VIDEO;
	info.codec = "h264";
	info.get_name = ffmpeg_nvenc_name;
	info.create = ffmpeg_nvenc_create;
	info.destroy = ffmpeg_nvenc_destroy;
	info.encode = ffmpeg_nvenc_encode;
	info.get_defaults = ffmpeg_nvenc_defaults;
	info.get_extra_data = ffmpeg_nvenc_extra_data;
	info.get_video_info = ffmpeg_nvenc_video_info;
	obs_register_encoder(&info);
}

} // namespace quarn::host
