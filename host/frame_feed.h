// A libobs video output whose frames the host fills itself, for encoders
// that take frames from memory: nothing is drawn and nothing read back.
//
// The feed opens the output (video_output_open) at a size, rate and pixel
// format, and once started runs a clock thread that, at every frame time,
// locks the output's next frame, has the filler write the picture into its
// planes and hands it on to the connected encoders (which encode on the
// output's own thread). Frame times are the clock's (os_gettime_ns, the
// clock libobs stamps audio with), so pictures and sound stay together. A
// tick that comes late covers the frames it missed (libobs repeats the
// picture), and when the encoders have not taken the frames before, libobs
// skips the new one and counts it (video_output_get_skipped_frames): the
// stream's time line never slips.
#pragma once

#include "host/test_pattern.h"

#include <media-io/video-io.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace quarn::host {

struct FrameFeedConfig {
	uint32_t width = 320, height = 240;
	uint32_t fps_num = 30, fps_den = 1;
	video_format format = VIDEO_FORMAT_NV12; // NV12 or I420
	video_colorspace colorspace = VIDEO_CS_709;
	video_range_type range = VIDEO_RANGE_PARTIAL;
	// Frames libobs holds for the encoders before it skips one.
	size_t cache_size = 4;
};

// One frame to fill: its planes, its number (0, 1, … as the clock ticks,
// counting the frames a late tick covered) and its time.
struct FeedFrame {
	FramePlanes planes;
	uint64_t index = 0;
	uint64_t timestamp_ns = 0;
};

class FrameFeed {
public:
	using Filler = std::function<void(const FeedFrame &frame)>;

	FrameFeed() = default;
	FrameFeed(const FrameFeed &) = delete;
	FrameFeed &operator=(const FrameFeed &) = delete;
	~FrameFeed();

	// Opens the video output; false with error() when libobs refuses.
	bool open(const FrameFeedConfig &config);
	// Starts the clock; `fill` runs on its thread for every frame.
	void start(Filler fill);
	// Stops the clock (the output stays open for its encoders).
	void stop();
	// Stops the clock and the output's video thread, once no encoder needs
	// frames any more. An encoder slower than real time has a backlog in
	// libobs (the last frame, repeated for every tick it missed) that
	// grows as long as the clock runs, and the video thread hands it over
	// frame after frame without letting go of its lock on the encoders:
	// disconnecting one would wait for the whole backlog. Halted, the
	// thread ends after the frame it is on and the backlog is dropped. The
	// output stays open until close().
	void halt();
	// Stops and closes the output; encoders must be disconnected first.
	void close();

	video_t *video() const { return m_video; }
	const FrameFeedConfig &config() const { return m_config; }
	const std::string &error() const { return m_error; }
	// Frames filled so far.
	uint64_t frames_filled() const { return m_filled.load(); }

private:
	void run();

	FrameFeedConfig m_config;
	std::string m_error;
	video_t *m_video = nullptr;
	Filler m_fill;
	std::thread m_thread;
	std::atomic<bool> m_running{false};
	std::atomic<uint64_t> m_filled{0};
};

// The frame layout of a feed's format.
FramePlanes::Layout layout_of(video_format format);

} // namespace quarn::host
