/*
 * Paces a libobs video output with a clock thread and lets the caller's function paint each frame
 * it manages to lock. open creates the output and start launches run; stop, halt and close each
 * join the thread before they touch anything else. That thread reads m_video, m_config and m_fill
 * without a lock, so these may change only while it is not running.
 */
#include "host/frame_feed.h"

#include <media-io/video-frame.h>
#include <util/platform.h>
#include <util/threading.h>

namespace quarn::host {

FramePlanes::Layout layout_of(video_format format)
{
	return format == VIDEO_FORMAT_NV12 ? FramePlanes::Layout::NV12 : FramePlanes::Layout::I420;
}

FrameFeed::~FrameFeed()
{
	close();
}

bool FrameFeed::open(const FrameFeedConfig &config)
{
	close();
	m_config = config;
	if (config.format != VIDEO_FORMAT_NV12 && config.format != VIDEO_FORMAT_I420) {
		m_error = "the frame feed fills NV12 or I420 frames only";
		return false;
	}
	if (config.fps_num == 0 || config.fps_den == 0) {
		m_error = "the frame feed needs a frame rate";
		return false;
	}
	struct video_output_info info = {};
	info.name = "frame feed";
	info.format = config.format;
	info.fps_num = config.fps_num;
	info.fps_den = config.fps_den;
	info.width = config.width;
	info.height = config.height;
	info.cache_size = config.cache_size;
	info.colorspace = config.colorspace;
	info.range = config.range;
	int rc = video_output_open(&m_video, &info);
	if (rc != VIDEO_OUTPUT_SUCCESS) {
		m_video = nullptr;
		m_error = "video_output_open failed: " + std::to_string(rc);
		return false;
	}
	return true;
}

void FrameFeed::start(Filler fill)
{
	if (!m_video || m_running)
		return;
	m_fill = std::move(fill);
	m_running = true;
	m_thread = std::thread(&FrameFeed::run, this);
}

// The loop reads the flag once per pass, so the join can last until the current sleep and fill are
// over. The filler must not call this: the thread would join itself.
void FrameFeed::stop()
{
	m_running = false;
	if (m_thread.joinable())
		m_thread.join();
}

void FrameFeed::halt()
{
	stop();
	if (m_video && !video_output_stopped(m_video))
		video_output_stop(m_video);
}

void FrameFeed::close()
{
	stop();
	if (m_video) {
		video_output_close(m_video);
		m_video = nullptr;
	}
}

void FrameFeed::run()
{
	os_set_thread_name("quarn: frame feed");
	// 128 bits, because k * den * 1000000000 outgrows 64: at 30000/1001 after about 18 million
	// frames, roughly a week.
	const unsigned __int128 num = m_config.fps_num, den = m_config.fps_den;
	const uint64_t start = os_gettime_ns();
	// Exact frame times: the k-th is k frame intervals after the start,
	// never a sum of rounded intervals.
	auto time_of = [&](uint64_t k) {
		return start + static_cast<uint64_t>(k * den * 1000000000u / num);
	};
	auto frames_by = [&](uint64_t now) {
		return static_cast<uint64_t>((now - start) * num / (den * 1000000000u));
	};
	const FramePlanes::Layout layout = layout_of(m_config.format);

	for (uint64_t k = 0; m_running;) {
		const uint64_t due = time_of(k);
		os_sleepto_ns(due);
		// A late tick stands for every frame whose time has come.
		uint64_t last = frames_by(os_gettime_ns());
		// Both conversions round down: at 30 fps frame 1 is due at 33333333 ns, which frames_by
		// turns into 0, so a punctual tick falls back to 1. With k = 3 and 200 ms gone, last is 6
		// and the tick covers 4 frames.
		int count = static_cast<int>(last >= k ? last - k + 1 : 1);
		struct video_frame frame;
		if (video_output_lock_frame(m_video, &frame, count, due)) {
			FeedFrame f;
			f.planes.layout = layout;
			for (int i = 0; i < 3; i++) {
				f.planes.data[i] = frame.data[i];
				f.planes.linesize[i] = frame.linesize[i];
			}
			f.index = k;
			f.timestamp_ns = due;
			m_fill(f);
			video_output_unlock_frame(m_video);
			m_filled++;
		}
		// Advances even when no frame could be locked, so index and time stay in step.
		k += static_cast<uint64_t>(count);
	}
}

} // namespace quarn::host
