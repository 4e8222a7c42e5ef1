// One I420 picture in memory, tightly packed, and the libobs frame of it:
// what a source that draws or converts its pictures itself hands libobs.
#pragma once

#include "host/test_pattern.h"

#include <obs.h>

#include <cstdint>
#include <vector>

namespace quarn::host {

class I420Buffer {
public:
	I420Buffer(uint32_t width, uint32_t height);

	uint32_t width() const { return m_width; }
	uint32_t height() const { return m_height; }
	const FramePlanes &planes() const { return m_planes; }
	// The frame for obs_source_output_video2: BT.709, limited range.
	obs_source_frame2 source_frame(uint64_t timestamp_ns) const;

private:
	uint32_t m_width, m_height;
	std::vector<uint8_t> m_pixels;
	FramePlanes m_planes;
};

} // namespace quarn::host
