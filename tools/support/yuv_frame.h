// An 8-bit 4:2:0 picture in three tight planes (I420), as decoded or as a
// reference to compare with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn::support {

struct YuvFrame {
	int width = 0;
	int height = 0;
	int64_t pts = 0;
	std::vector<uint8_t> y; // width * height
	std::vector<uint8_t> u; // chroma_width() * chroma_height()
	std::vector<uint8_t> v;

	int chroma_width() const { return (width + 1) / 2; }
	int chroma_height() const { return (height + 1) / 2; }

	// A black frame of this size.
	static YuvFrame blank(int width, int height);
	// The picture as NV12 (the Y plane, then U and V interleaved).
	std::vector<uint8_t> nv12() const;
};

// The moving test pattern of the committed HEVC fixture: frame `index` of a
// sequence that pans a gradient and moves a bright block and a dark bar, so
// that consecutive frames differ everywhere and motion search has work.
YuvFrame make_moving_pattern(int width, int height, int index);

} // namespace quarn::support
