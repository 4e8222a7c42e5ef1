#include "media_file_source.h"

#include <obs-module.h>
#include <util/platform.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace quarn::stream {
namespace {

std::string av_error_text(int code)
{
	char text[AV_ERROR_MAX_STRING_SIZE] = {};
	av_strerror(code, text, sizeof(text));
	return text;
}

// Decodes the first video stream of a file frame by frame and starts over at
// its end; every frame gets a media time that keeps growing across loops.
class LoopingVideoReader {
public:
	~LoopingVideoReader() { close(); }

	std::string open(const std::string &path)
	{
		int rc = avformat_open_input(&m_format, path.c_str(), nullptr, nullptr);
		if (rc < 0)
			return "cannot open: " + av_error_text(rc);
		rc = avformat_find_stream_info(m_format, nullptr);
		if (rc < 0)
			return "cannot read the stream info: " + av_error_text(rc);
		const AVCodec *codec = nullptr;
		m_stream = av_find_best_stream(m_format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
		if (m_stream < 0 || !codec)
			return "no video stream that libavcodec can decode";
		AVStream *stream = m_format->streams[m_stream];
		m_codec = avcodec_alloc_context3(codec);
		if (!m_codec)
			return "out of memory";
		avcodec_parameters_to_context(m_codec, stream->codecpar);
		rc = avcodec_open2(m_codec, codec, nullptr);
		if (rc < 0)
			return "cannot open the decoder: " + av_error_text(rc);
		m_time_base = av_q2d(stream->time_base);
		AVRational rate = stream->avg_frame_rate.num ? stream->avg_frame_rate : stream->r_frame_rate;
		m_frame_duration = rate.num > 0 && rate.den > 0 ? av_q2d(av_inv_q(rate)) : 1.0 / 30.0;
		m_packet = av_packet_alloc();
		m_frame = av_frame_alloc();
		return m_packet && m_frame ? "" : "out of memory";
	}

	void close()
	{
		av_frame_free(&m_frame);
		av_packet_free(&m_packet);
		avcodec_free_context(&m_codec);
		avformat_close_input(&m_format);
	}

	// The next frame, with its media time in seconds. Null with `error` set
	// when the file cannot be read (or holds no frame at all).
	const AVFrame *next(double *media_time, std::string *error)
	{
		for (int attempts = 0; attempts < 100000; attempts++) {
			int rc = avcodec_receive_frame(m_codec, m_frame);
			if (rc == 0) {
				*media_time = stamp(m_frame);
				m_frames_this_loop++;
				return m_frame;
			}
			if (rc == AVERROR_EOF) {
				if (m_frames_this_loop == 0) {
					*error = "the file holds no decodable video frame";
					return nullptr;
				}
				if (!restart(error))
					return nullptr;
				continue;
			}
			if (rc != AVERROR(EAGAIN)) {
				*error = "decoding failed: " + av_error_text(rc);
				return nullptr;
			}
			if (!feed(error))
				return nullptr;
		}
		*error = "the decoder gives no frames";
		return nullptr;
	}

private:
	bool feed(std::string *error)
	{
		for (;;) {
			int rc = av_read_frame(m_format, m_packet);
			if (rc == AVERROR_EOF) {
				avcodec_send_packet(m_codec, nullptr); // drain
				return true;
			}
			if (rc < 0) {
				*error = "reading failed: " + av_error_text(rc);
				return false;
			}
			bool ours = m_packet->stream_index == m_stream;
			if (ours)
				rc = avcodec_send_packet(m_codec, m_packet);
			av_packet_unref(m_packet);
			if (ours) {
				if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA) {
					*error = "decoding failed: " + av_error_text(rc);
					return false;
				}
				return true;
			}
		}
	}

	bool restart(std::string *error)
	{
		m_loop_offset = m_last_time + m_frame_duration;
		m_first_pts = AV_NOPTS_VALUE;
		m_frames_this_loop = 0;
		int rc = av_seek_frame(m_format, m_stream, 0, AVSEEK_FLAG_BACKWARD);
		if (rc < 0)
			rc = avformat_seek_file(m_format, -1, INT64_MIN, 0, INT64_MAX, 0);
		if (rc < 0) {
			*error = "cannot seek back to the start: " + av_error_text(rc);
			return false;
		}
		avcodec_flush_buffers(m_codec);
		return true;
	}

	double stamp(const AVFrame *frame)
	{
		int64_t pts = frame->best_effort_timestamp;
		double t;
		if (pts == AV_NOPTS_VALUE) {
			t = m_frames_this_loop == 0 ? m_loop_offset : m_last_time + m_frame_duration;
		} else {
			if (m_first_pts == AV_NOPTS_VALUE)
				m_first_pts = pts;
			t = m_loop_offset + static_cast<double>(pts - m_first_pts) * m_time_base;
		}
		// Frames never go back in time, whatever the file's stamps say.
		if (m_frames_this_loop > 0 || m_loop_offset > 0)
			t = std::max(t, m_last_time + 0.001);
		m_last_time = t;
		return t;
	}

	AVFormatContext *m_format = nullptr;
	AVCodecContext *m_codec = nullptr;
	AVPacket *m_packet = nullptr;
	AVFrame *m_frame = nullptr;
	int m_stream = -1;
	double m_time_base = 0;
	double m_frame_duration = 1.0 / 30.0;
	int64_t m_first_pts = AV_NOPTS_VALUE;
	double m_loop_offset = 0;
	double m_last_time = 0;
	int64_t m_frames_this_loop = 0;
};

struct MediaFileSource {
	obs_source_t *source = nullptr;
	std::string path;
	std::atomic<bool> running{false};
	std::thread thread;
};

void play_loop(MediaFileSource *ms)
{
	LoopingVideoReader reader;
	std::string error = reader.open(ms->path);
	if (!error.empty()) {
		blog(LOG_ERROR, "[media file] %s: %s", ms->path.c_str(), error.c_str());
		return;
	}

	struct obs_video_info ovi;
	obs_get_video_info(&ovi);
	const int width = static_cast<int>(ovi.base_width & ~1u);
	const int height = static_cast<int>(ovi.base_height & ~1u);
	std::vector<uint8_t> y(static_cast<size_t>(width) * height);
	std::vector<uint8_t> u(y.size() / 4), v(y.size() / 4);

	struct obs_source_frame2 out = {};
	out.width = static_cast<uint32_t>(width);
	out.height = static_cast<uint32_t>(height);
	out.format = VIDEO_FORMAT_I420;
	out.range = VIDEO_RANGE_PARTIAL;
	video_format_get_parameters_for_format(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, VIDEO_FORMAT_I420,
					       out.color_matrix, out.color_range_min,
					       out.color_range_max);
	out.data[0] = y.data();
	out.data[1] = u.data();
	out.data[2] = v.data();
	out.linesize[0] = static_cast<uint32_t>(width);
	out.linesize[1] = out.linesize[2] = static_cast<uint32_t>(width / 2);

	SwsContext *scaler = nullptr;
	const uint64_t start_ns = os_gettime_ns();
	while (ms->running) {
		double media_time = 0;
		const AVFrame *frame = reader.next(&media_time, &error);
		if (!frame) {
			blog(LOG_ERROR, "[media file] %s: %s", ms->path.c_str(), error.c_str());
			break;
		}
		scaler = sws_getCachedContext(scaler, frame->width, frame->height,
					      static_cast<AVPixelFormat>(frame->format), width, height,
					      AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
		if (!scaler) {
			blog(LOG_ERROR, "[media file] %s: cannot convert its pixel format",
			     ms->path.c_str());
			break;
		}
		uint8_t *planes[3] = {y.data(), u.data(), v.data()};
		int strides[3] = {width, width / 2, width / 2};
		sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);

		// Sleep in short steps so that a destroy never waits long, even
		// when the file's time stamps jump.
		uint64_t when = start_ns + static_cast<uint64_t>(media_time * 1e9);
		for (uint64_t now = os_gettime_ns(); ms->running && now < when; now = os_gettime_ns())
			os_sleepto_ns(std::min<uint64_t>(when, now + 50000000ULL));
		out.timestamp = when;
		obs_source_output_video2(ms->source, &out);
	}
	sws_freeContext(scaler);
}

void *media_file_create(obs_data_t *settings, obs_source_t *source)
{
	auto *ms = new MediaFileSource;
	ms->source = source;
	ms->path = obs_data_get_string(settings, "path");
	ms->running = true;
	ms->thread = std::thread(play_loop, ms);
	return ms;
}

void media_file_destroy(void *data)
{
	auto *ms = static_cast<MediaFileSource *>(data);
	ms->running = false;
	ms->thread.join();
	delete ms;
}

} // namespace

void register_media_file_source()
{
	struct obs_source_info info = {};
	info.id = kMediaFileSourceId;
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
	info.get_name = [](void *) -> const char * { return "Media file (looped)"; };
	info.create = media_file_create;
	info.destroy = media_file_destroy;
	obs_register_source(&info);
}

std::string probe_media_file(const std::string &path)
{
	LoopingVideoReader reader;
	std::string error = reader.open(path);
	if (!error.empty())
		return error;
	double media_time = 0;
	if (!reader.next(&media_time, &error))
		return error;
	return "";
}

} // namespace quarn::stream
