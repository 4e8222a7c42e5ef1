/*
 * Decoded pictures go from push into a queue under the mutex; fill takes out those that are due
 * under the same mutex. It converts after releasing the lock, so a slow conversion does not hold
 * up push. A black frame stands in when there is no picture yet or the conversion fails.
 */
#include "input_frames.h"

#include <cstring>

namespace quarn::stream {

using quarn::host::FramePlanes;

void fill_black(const FramePlanes &planes, uint32_t width, uint32_t height)
{
	// Rows are stepped by linesize, which may be larger than the visible width.
	for (uint32_t row = 0; row < height; row++)
		std::memset(planes.data[0] + static_cast<size_t>(row) * planes.linesize[0], 16,
			    width);
	const bool nv12 = planes.layout == FramePlanes::Layout::NV12;
	// NV12 has one chroma plane with both components interleaved: for 1920x1080, 540 rows of 1920
	// bytes, against two planes of 540 rows of 960.
	for (int plane = 1; plane < (nv12 ? 2 : 3); plane++) {
		for (uint32_t row = 0; row < height / 2; row++)
			std::memset(planes.data[plane] +
					    static_cast<size_t>(row) * planes.linesize[plane],
				    128, nv12 ? width : width / 2);
	}
}

InputFrames::InputFrames(uint32_t width, uint32_t height, uint64_t frame_interval_ns)
    : m_width(width), m_height(height), m_half_interval_ns(frame_interval_ns / 2)
{
}

void InputFrames::push(std::shared_ptr<const AVFrame> picture, uint64_t due_ns)
{
	std::lock_guard lock(m_mutex);
	m_queue.push_back({std::move(picture), due_ns});
	// A feed that takes no frames (its encoder stalled) would let decoded
	// pictures pile up; of pictures this old only the last could be shown.
	while (m_queue.size() > kMaxQueued)
		m_queue.pop_front();
}

void InputFrames::fill(const quarn::host::FeedFrame &frame)
{
	std::shared_ptr<const AVFrame> picture;
	{
		std::lock_guard lock(m_mutex);
		// With an interval of 20 ms, a tick at 100 ms takes pictures due up to 110 ms; of several,
		// the last stays current.
		while (!m_queue.empty() &&
		       m_queue.front().due_ns <= frame.timestamp_ns + m_half_interval_ns) {
			m_current = std::move(m_queue.front().picture);
			m_queue.pop_front();
		}
		picture = m_current;
	}
	std::string why;
	if (!picture || !m_converter.convert(*picture, m_width, m_height, frame.planes, &why)) {
		fill_black(frame.planes, m_width, m_height);
		// Having no picture leaves this empty, so black frames before the first picture set no
		// error.
		if (!why.empty()) {
			std::lock_guard lock(m_mutex);
			m_error = why;
		}
	}
}

std::string InputFrames::error() const
{
	std::lock_guard lock(m_mutex);
	return m_error;
}

uint64_t InputFrames::scaled() const
{
	return m_converter.scaled();
}

uint64_t InputFrames::copied() const
{
	return m_converter.copied();
}

} // namespace quarn::stream
