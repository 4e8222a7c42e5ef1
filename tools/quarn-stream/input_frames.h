// The input's pictures on the memory path: the media player queues each
// decoded picture a little ahead of its time, and at every tick of the
// frame feed the picture due then (the last one due by the middle of the
// frame interval) is converted once, straight into the feed's frame. A tick
// with no new picture shows the last one again; before the first, frames
// are black.
#pragma once

#include "host/frame_feed.h"
#include "picture_converter.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace quarn::stream {

class InputFrames {
public:
	InputFrames(uint32_t width, uint32_t height, uint64_t frame_interval_ns);

	// Queues a picture due at `due_ns` (the player's thread).
	void push(std::shared_ptr<const AVFrame> picture, uint64_t due_ns);
	// Fills a frame of the feed (the feed's thread). A picture that cannot
	// be converted leaves the frame black and sets error().
	void fill(const quarn::host::FeedFrame &frame);

	// Why the last conversion failed; empty when none did.
	std::string error() const;
	// Frames converted with libswscale and frames copied as decoded.
	uint64_t scaled() const;
	uint64_t copied() const;

	// Pictures the queue holds at most (two seconds' worth at 60 fps).
	static constexpr size_t kMaxQueued = 120;

private:
	struct Due {
		std::shared_ptr<const AVFrame> picture;
		uint64_t due_ns;
	};

	uint32_t m_width, m_height;
	uint64_t m_half_interval_ns;
	mutable std::mutex m_mutex;
	std::deque<Due> m_queue;
	std::shared_ptr<const AVFrame> m_current;
	PictureConverter m_converter; // the feed's thread only
	std::string m_error;
};

// Paints a frame black (limited range).
void fill_black(const quarn::host::FramePlanes &planes, uint32_t width, uint32_t height);

} // namespace quarn::stream
