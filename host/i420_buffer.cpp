/*
 * Owns the pixels of one I420 picture in a single block and presents them both as separate planes
 * and as a libobs source frame.
 */
#include "host/i420_buffer.h"

namespace quarn::host {

// Odd sizes are rounded down to even, since each chroma sample covers 2x2 pixels: 321x241 becomes
// 320x240, with U at byte 76800, V at 96000 and 115200 bytes in all.
I420Buffer::I420Buffer(uint32_t width, uint32_t height)
    : m_width(width & ~1u), m_height(height & ~1u)
{
	const size_t luma = static_cast<size_t>(m_width) * m_height;
	m_pixels.resize(luma * 3 / 2);
	m_planes.layout = FramePlanes::Layout::I420;
	m_planes.data[0] = m_pixels.data();
	m_planes.data[1] = m_pixels.data() + luma;
	m_planes.data[2] = m_pixels.data() + luma + luma / 4;
	m_planes.linesize[0] = m_width;
	m_planes.linesize[1] = m_planes.linesize[2] = m_width / 2;
}

obs_source_frame2 I420Buffer::source_frame(uint64_t timestamp_ns) const
{
	struct obs_source_frame2 frame = {};
	frame.width = m_width;
	frame.height = m_height;
	frame.format = VIDEO_FORMAT_I420;
	frame.range = VIDEO_RANGE_PARTIAL;
	video_format_get_parameters_for_format(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, VIDEO_FORMAT_I420,
					       frame.color_matrix, frame.color_range_min,
					       frame.color_range_max);
	// Only pointers are handed over, so the frame must not be used after this buffer is gone.
	for (int i = 0; i < 3; i++) {
		frame.data[i] = m_planes.data[i];
		frame.linesize[i] = m_planes.linesize[i];
	}
	frame.timestamp = timestamp_ns;
	return frame;
}

} // namespace quarn::host
