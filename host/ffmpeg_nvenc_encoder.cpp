// The host's FFmpeg NVENC encoder, HEVC through libx265. It keeps the rate
// control the NVENC module's settings ask for: constant bitrate with a
// one-second buffer, padded with filler data where the picture needs fewer,
// VBR within its peak, constant quantiser and lossless; and it changes the
// bitrate while encoding when the output asks (x265's reconfiguration).
#include "host/ffmpeg_nvenc_encoder.h"

#include <obs-hevc.h>
#include <obs-module.h>
#include <util/dstr.h>

#include <x265.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace quarn::host {
namespace {

enum class RateMode {
	Cbr,
	Vbr,
	Cqp,
	Lossless
};

struct RateControl {
	RateMode mode = RateMode::Cbr;
	int bitrate_kbps = 0;
	int max_kbps = 0;
	int qp = 0;
};

RateControl rate_control_of(obs_data_t *settings)
{
	RateControl rc;
	const char *name = obs_data_get_string(settings, "rate_control");
	if (astrcmpi(name, "lossless") == 0)
		rc.mode = RateMode::Lossless;
	else if (astrcmpi(name, "CQP") == 0)
		rc.mode = RateMode::Cqp;
	else if (astrcmpi(name, "VBR") == 0)
		rc.mode = RateMode::Vbr;
	rc.bitrate_kbps = (int)std::max<int64_t>(obs_data_get_int(settings, "bitrate"), 1);
	rc.max_kbps =
		(int)std::max<int64_t>(obs_data_get_int(settings, "max_bitrate"), rc.bitrate_kbps);
	rc.qp = (int)obs_data_get_int(settings, "cqp");
	return rc;
}

bool follows_bitrate(RateMode mode)
{
	return mode == RateMode::Cbr || mode == RateMode::Vbr;
}

// The rate-control fields of x265's parameters for `rc`. CBR: the bitrate is
// also the peak, the buffer holds one second, and x265's strict CBR adds
// filler data where a picture needs fewer bits (a still picture still costs
// the rate the link was sized for); VBR: the peak and its one-second buffer
// come from "max_bitrate".
void apply_rate_control(x265_param *param, const RateControl &rc)
{
	param->bLossless = 0;
	switch (rc.mode) {
	case RateMode::Lossless:
		param->rc.rateControlMode = X265_RC_CQP;
		param->bLossless = 1;
		break;
	case RateMode::Cqp:
		param->rc.rateControlMode = X265_RC_CQP;
		param->rc.qp = rc.qp;
		break;
	case RateMode::Cbr:
	case RateMode::Vbr: {
		int peak = rc.mode == RateMode::Cbr ? rc.bitrate_kbps : rc.max_kbps;
		param->rc.rateControlMode = X265_RC_ABR;
		param->rc.bitrate = rc.bitrate_kbps;
		param->rc.vbvMaxBitrate = peak;
		param->rc.vbvBufferSize = peak;
		param->rc.bStrictCbr = rc.mode == RateMode::Cbr;
		break;
	}
	}
}

// What fixes an instance's stream apart from its rate control.
struct StreamFormat {
	uint32_t width = 0, height = 0;
	uint32_t fps_num = 0, fps_den = 0;
	int keyint = 250;
	int bframes = 0;
	bool full_range = false;
	int color = 6;  // BT.601; 1 for BT.709
	int level = 41; // kept when the bitrate changes (see level_for)
};

struct Packet {
	std::vector<uint8_t> data;
	int64_t pts = 0, dts = 0;
	bool keyframe = false;
};

struct FfmpegNvenc {
	obs_encoder_t *encoder = nullptr;
	StreamFormat format;
	RateControl rc;
	x265_param *param = nullptr;
	x265_encoder *x265 = nullptr;
	x265_picture *picture = nullptr;
	// The frames libobs delivers: I420 when its video is I420, else NV12
	// (see ffmpeg_nvenc_video_info).
	video_format frame_format = VIDEO_FORMAT_NV12;
	std::vector<uint8_t> planes; // for NV12 frames, I420: Y, then U, then V
	// Encoded pictures not yet handed to the host, oldest first: after a
	// re-open they hold the pictures the old encoder still had in flight.
	std::deque<Packet> pending;
	std::vector<uint8_t> packet_data; // the packet handed out last
	std::vector<uint8_t> header;
	// Parameter sets to put before the next keyframe when a re-opened
	// encoder's differ from the extra data the output sent.
	std::vector<uint8_t> inband_header;
	int64_t last_dts = INT64_MIN;
	// update may come from another thread than encode.
	std::mutex lock;
};

std::atomic<int> instances_created{0};

bool takes_as_is(video_format format)
{
	return format == VIDEO_FORMAT_I420 || format == VIDEO_FORMAT_NV12;
}

const char *ffmpeg_nvenc_name(void *)
{
	return "FFmpeg NVENC HEVC (libx265)";
}

void close_x265(FfmpegNvenc *enc)
{
	if (enc->x265)
		x265_encoder_close(enc->x265);
	if (enc->param)
		x265_param_free(enc->param);
	enc->x265 = nullptr;
	enc->param = nullptr;
}

void ffmpeg_nvenc_destroy(void *data)
{
	auto *enc = static_cast<FfmpegNvenc *>(data);
	close_x265(enc);
	if (enc->picture)
		x265_picture_free(enc->picture);
	delete enc;
}

void ffmpeg_nvenc_defaults(obs_data_t *settings)
{
	obs_data_set_default_int(settings, "bitrate", 2500);
	obs_data_set_default_int(settings, "max_bitrate", 5000);
	obs_data_set_default_int(settings, "keyint_sec", 0);
	obs_data_set_default_int(settings, "cqp", 20);
	obs_data_set_default_string(settings, "rate_control", "CBR");
	obs_data_set_default_int(settings, "bf", 2);
}

// The VPS, SPS and PPS of the encoder's headers, start codes included.
std::vector<uint8_t> parameter_sets(x265_encoder *x265)
{
	x265_nal *nals = nullptr;
	uint32_t count = 0;
	std::vector<uint8_t> sets;
	if (x265_encoder_headers(x265, &nals, &count) < 0)
		return sets;
	for (uint32_t i = 0; i < count; i++) {
		if (nals[i].type >= 32 && nals[i].type <= 34)
			sets.insert(sets.end(), nals[i].payload,
				    nals[i].payload + nals[i].sizeBytes);
	}
	return sets;
}

// The level follows the picture size and the rate the stream starts with,
// and stays when the bitrate changes, so that a re-opened encoder writes
// the same parameter sets (4.1 up to 1080p and 20 Mbit/s, 5.1 up to 2160p and
// 40 Mbit/s, else 6.2).
int level_for(const StreamFormat &f, const RateControl &rc)
{
	uint64_t luma = uint64_t(f.width) * f.height;
	int peak = std::max(rc.bitrate_kbps, rc.max_kbps);
	if (luma <= 2228224 && peak <= 20000)
		return 41;
	if (luma <= 8912896 && peak <= 40000)
		return 51;
	return 62;
}

bool open_x265(FfmpegNvenc *enc)
{
	const StreamFormat &f = enc->format;
	x265_param *p = x265_param_alloc();
	enc->param = p;
	if (!p || x265_param_default_preset(p, "ultrafast", nullptr) < 0)
		return false;
	p->logLevel = X265_LOG_ERROR;
	p->sourceWidth = (int)f.width;
	p->sourceHeight = (int)f.height;
	p->internalCsp = X265_CSP_I420;
	p->fpsNum = f.fps_num;
	p->fpsDenom = f.fps_den;
	p->keyframeMax = f.keyint;
	// Every keyframe is an IDR picture a viewer can join at.
	p->bOpenGOP = 0;
	p->bframes = f.bframes;
	// The parameter sets go into the extra data, not before each keyframe.
	p->bRepeatHeaders = 0;
	p->bAnnexB = 1;
	p->levelIdc = f.level;
	p->vui.bEnableVideoSignalTypePresentFlag = 1;
	p->vui.bEnableVideoFullRangeFlag = f.full_range;
	p->vui.bEnableColorDescriptionPresentFlag = 1;
	p->vui.colorPrimaries = p->vui.transferCharacteristics = p->vui.matrixCoeffs = f.color;
	apply_rate_control(p, enc->rc);
	enc->x265 = x265_encoder_open(p);
	if (!enc->x265) {
		blog(LOG_ERROR, "[ffmpeg_nvenc] x265_encoder_open failed");
		return false;
	}
	return true;
}

// Queues the picture x265 gave out.
void collect(FfmpegNvenc *enc, const x265_nal *nals, uint32_t count, const x265_picture &out)
{
	Packet packet;
	packet.keyframe = IS_X265_TYPE_I(out.sliceType);
	if (packet.keyframe && !enc->inband_header.empty()) {
		packet.data = std::move(enc->inband_header);
		enc->inband_header.clear();
	}
	for (uint32_t i = 0; i < count; i++)
		packet.data.insert(packet.data.end(), nals[i].payload,
				   nals[i].payload + nals[i].sizeBytes);
	packet.pts = out.pts;
	packet.dts = out.dts;
	enc->pending.push_back(std::move(packet));
}

void *ffmpeg_nvenc_create(obs_data_t *settings, obs_encoder_t *encoder)
{
	video_t *video = obs_encoder_video(encoder);
	if (!video)
		return nullptr;
	const video_output_info *voi = video_output_get_info(video);

	auto *enc = new FfmpegNvenc;
	enc->encoder = encoder;
	StreamFormat &f = enc->format;
	f.width = obs_encoder_get_width(encoder);
	f.height = obs_encoder_get_height(encoder);
	f.fps_num = voi->fps_num;
	f.fps_den = voi->fps_den;
	int64_t keyint_sec = obs_data_get_int(settings, "keyint_sec");
	f.keyint = keyint_sec > 0 ? (int)(keyint_sec * voi->fps_num / voi->fps_den) : 250;
	f.bframes = (int)std::clamp<int64_t>(obs_data_get_int(settings, "bf"), 0, 16);
	f.full_range = voi->range == VIDEO_RANGE_FULL;
	f.color = voi->colorspace == VIDEO_CS_709 ? 1 : 6;
	enc->rc = rate_control_of(settings);
	f.level = level_for(f, enc->rc);
	if (!open_x265(enc)) {
		ffmpeg_nvenc_destroy(enc);
		return nullptr;
	}
	enc->header = parameter_sets(enc->x265);

	enc->picture = x265_picture_alloc();
	x265_picture_init(enc->param, enc->picture);
	enc->frame_format = takes_as_is(voi->format) ? voi->format : VIDEO_FORMAT_NV12;
	if (enc->frame_format == VIDEO_FORMAT_NV12)
		enc->planes.resize((size_t)f.width * f.height * 3 / 2);
	instances_created++;
	return enc;
}

// A new bitrate (or peak) takes effect with the next picture. libx265 3.5
// accepts a rate-control reconfiguration but keeps encoding at the old rate,
// so the encoder is drained (its pictures stay queued for the host, none is
// lost) and opened again with the new rate, starting with an IDR picture.
// The other settings are fixed for the life of the instance; answering false
// would end the stream, so a change that cannot be made is only logged.
bool ffmpeg_nvenc_update(void *data, obs_data_t *settings)
{
	auto *enc = static_cast<FfmpegNvenc *>(data);
	std::lock_guard guard(enc->lock);
	RateControl rc = rate_control_of(settings);
	if (rc.mode != enc->rc.mode) {
		blog(LOG_WARNING, "[ffmpeg_nvenc] the rate control cannot change while encoding");
		return true;
	}
	if (!follows_bitrate(rc.mode) ||
	    (rc.bitrate_kbps == enc->rc.bitrate_kbps && rc.max_kbps == enc->rc.max_kbps))
		return true;

	x265_nal *nals = nullptr;
	uint32_t count = 0;
	x265_picture out;
	x265_picture_init(enc->param, &out);
	while (x265_encoder_encode(enc->x265, &nals, &count, nullptr, &out) > 0)
		collect(enc, nals, count, out);
	close_x265(enc);
	enc->rc = rc;
	if (!open_x265(enc))
		return false;
	std::vector<uint8_t> sets = parameter_sets(enc->x265);
	if (sets != enc->header)
		enc->inband_header = std::move(sets);
	return true;
}

// Points the picture libx265 takes at the frame: an I420 frame is taken as
// it is (libx265 copies it into its own buffers); the chroma of an NV12
// frame is split into the instance's planes first.
void fill_picture(FfmpegNvenc *enc, const encoder_frame *frame)
{
	x265_picture *pic = enc->picture;
	const StreamFormat &f = enc->format;
	if (enc->frame_format == VIDEO_FORMAT_I420) {
		for (int i = 0; i < 3; i++) {
			pic->planes[i] = frame->data[i];
			pic->stride[i] = (int)frame->linesize[i];
		}
		return;
	}
	auto *y = enc->planes.data();
	auto *u = y + (size_t)f.width * f.height;
	auto *v = u + (size_t)(f.width / 2) * (f.height / 2);
	pic->planes[0] = y;
	pic->planes[1] = u;
	pic->planes[2] = v;
	pic->stride[0] = (int)f.width;
	pic->stride[1] = pic->stride[2] = (int)(f.width / 2);
	for (uint32_t row = 0; row < f.height; row++)
		std::memcpy(y + (size_t)row * pic->stride[0],
			    frame->data[0] + (size_t)row * frame->linesize[0], f.width);
	for (uint32_t row = 0; row < f.height / 2; row++) {
		const uint8_t *uv = frame->data[1] + (size_t)row * frame->linesize[1];
		uint8_t *u_row = u + (size_t)row * pic->stride[1];
		uint8_t *v_row = v + (size_t)row * pic->stride[2];
		for (uint32_t x = 0; x < f.width / 2; x++) {
			u_row[x] = uv[2 * x];
			v_row[x] = uv[2 * x + 1];
		}
	}
}

bool ffmpeg_nvenc_encode(void *data, encoder_frame *frame, encoder_packet *packet, bool *received)
{
	auto *enc = static_cast<FfmpegNvenc *>(data);
	std::lock_guard guard(enc->lock);
	*received = false;
	if (!enc->x265) // a re-open after a bitrate change failed
		return false;
	fill_picture(enc, frame);
	enc->picture->pts = frame->pts;

	x265_nal *nals = nullptr;
	uint32_t count = 0;
	x265_picture out;
	x265_picture_init(enc->param, &out);
	int pictures = x265_encoder_encode(enc->x265, &nals, &count, enc->picture, &out);
	if (pictures < 0)
		return false;
	if (pictures > 0 && count > 0)
		collect(enc, nals, count, out);
	if (enc->pending.empty())
		return true;

	Packet &next = enc->pending.front();
	enc->packet_data = std::move(next.data);
	packet->data = enc->packet_data.data();
	packet->size = enc->packet_data.size();
	packet->type = OBS_ENCODER_VIDEO;
	packet->pts = next.pts;
	// A re-opened encoder's first decode times start over from its first
	// picture; they never go back behind what was already handed out.
	packet->dts = std::max(next.dts, enc->last_dts == INT64_MIN ? next.dts : enc->last_dts + 1);
	packet->dts = std::min(packet->dts, packet->pts);
	enc->last_dts = packet->dts;
	packet->keyframe = next.keyframe;
	packet->priority = obs_parse_hevc_packet_priority(packet);
	packet->drop_priority = packet->priority;
	enc->pending.pop_front();
	*received = true;
	return true;
}

bool ffmpeg_nvenc_extra_data(void *data, uint8_t **extra_data, size_t *size)
{
	auto *enc = static_cast<FfmpegNvenc *>(data);
	if (enc->header.empty())
		return false;
	*extra_data = enc->header.data();
	*size = enc->header.size();
	return true;
}

// NV12, as NVENC takes it, or I420 as it is when the video is I420:
// libx265 encodes planar pictures, so I420 frames need no conversion.
void ffmpeg_nvenc_video_info(void *, video_scale_info *info)
{
	if (!takes_as_is(info->format))
		info->format = VIDEO_FORMAT_NV12;
}

} // namespace

int ffmpeg_nvenc_instances_created()
{
	return instances_created.load();
}

void register_ffmpeg_nvenc_encoder()
{
	obs_encoder_info info = {};
	info.id = kFfmpegNvencEncoderId;
	info.type = OBS_ENCODER_VIDEO;
	info.codec = "hevc";
	info.get_name = ffmpeg_nvenc_name;
	info.create = ffmpeg_nvenc_create;
	info.destroy = ffmpeg_nvenc_destroy;
	info.encode = ffmpeg_nvenc_encode;
	info.update = ffmpeg_nvenc_update;
	info.get_defaults = ffmpeg_nvenc_defaults;
	info.get_extra_data = ffmpeg_nvenc_extra_data;
	info.get_video_info = ffmpeg_nvenc_video_info;
	info.caps = OBS_ENCODER_CAP_DYN_BITRATE;
	obs_register_encoder(&info);
}

} // namespace quarn::host
