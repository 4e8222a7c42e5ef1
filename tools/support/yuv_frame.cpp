/*
 * Builds pictures for tests: a black frame, a synthetic moving frame, and an interleaved copy of a
 * frame. The moving pattern starts from the blank frame, so plane sizes are set in one place and
 * round up for odd dimensions. Its pixels depend on nothing but size and index, so the same call
 * gives the same picture again.
 */
#include "tools/support/yuv_frame.h"

namespace quarn::support {

YuvFrame YuvFrame::blank(int width, int height)
{
	YuvFrame f;
	f.width = width;
	f.height = height;
	// 16 is black and 128 is neutral chroma in limited-range video.
	f.y.assign(static_cast<size_t>(width) * height, 16);
	const size_t chroma = static_cast<size_t>(f.chroma_width()) * f.chroma_height();
	f.u.assign(chroma, 128);
	f.v.assign(chroma, 128);
	return f;
}

std::vector<uint8_t> YuvFrame::nv12() const
{
	std::vector<uint8_t> out(y);
	out.reserve(y.size() + u.size() * 2);
	for (size_t i = 0; i < u.size(); ++i) {
		out.push_back(u[i]);
		out.push_back(v[i]);
	}
	return out;
}

YuvFrame make_moving_pattern(int width, int height, int index)
{
	YuvFrame f = YuvFrame::blank(width, height);
	const int block = height / 4;
	// The width must exceed height / 4, or this remainder has no valid divisor.
	const int bx = (index * 4) % (width - block);
	// The block jumps every 8 frames: at height 64 its top is row 19 for index 0 and row 29 for
	// index 8.
	const int by = (height - block) / 2 + ((index / 8) % 2 ? block / 3 : -block / 3);
	const int bar = (index * 3) % height;
	for (int row = 0; row < height; ++row) {
		for (int col = 0; col < width; ++col) {
			int value = 16 + ((col + row + index * 2) * 219 / (width + height)) % 220;
			if (col >= bx && col < bx + block && row >= by && row < by + block)
				value = 235;
			else if (row >= bar && row < bar + 6)
				value = 32;
			f.y[static_cast<size_t>(row) * width + col] = static_cast<uint8_t>(value);
		}
	}
	const int cw = f.chroma_width();
	for (int row = 0; row < f.chroma_height(); ++row) {
		for (int col = 0; col < cw; ++col) {
			const size_t i = static_cast<size_t>(row) * cw + col;
			f.u[i] = static_cast<uint8_t>(64 + (col * 128 / cw + index) % 128);
			f.v[i] = static_cast<uint8_t>(
				64 + (row * 128 / f.chroma_height() + 2 * index) % 128);
		}
	}
	return f;
}

} // namespace quarn::support
