/*
 * Renders one I420 frame of the pattern from its arguments alone, so the same index and size give
 * the same picture. The bars and ramp are drawn first, and with motion the square is painted over
 * them. Chroma is written once per 2x2 block of pixels, at the block's top left one.
 */
#include "host/test_pattern.h"

namespace quarn::host {
namespace {

struct Yuv {
	uint8_t y, u, v;
};

// 75 % colour bars in BT.709 limited range.
constexpr Yuv kBars[8] = {
	{180, 128, 128}, {168, 44, 136}, {145, 147, 44}, {133, 63, 52},
	{63, 193, 204},  {51, 109, 212}, {28, 212, 120}, {16, 128, 128},
};

} // namespace

I420Picture render_test_pattern(uint64_t index, uint32_t width, uint32_t height, bool motion)
{
	I420Picture pic;
	pic.width = width;
	pic.height = height;
	pic.y.resize(static_cast<size_t>(width) * height);
	pic.u.resize(static_cast<size_t>(width / 2) * (height / 2));
	pic.v.resize(pic.u.size());

	uint32_t bars_end = height * 2 / 3;
	for (uint32_t row = 0; row < height; row++) {
		for (uint32_t col = 0; col < width; col++) {
			Yuv c;
			if (row < bars_end) {
				// At width 320 each bar is 40 columns wide: column 39 gives bar 0, column 40 bar 1
				// and column 319 bar 7.
				c = kBars[col * 8 / width];
			} else {
				// Runs from 16 in the first column to 235 in the last, the limited luma range.
				c = {static_cast<uint8_t>(16 + col * 219 / (width - 1)), 128, 128};
			}
			pic.y[static_cast<size_t>(row) * width + col] = c.y;
			if ((row & 1) == 0 && (col & 1) == 0) {
				size_t chroma =
					static_cast<size_t>(row / 2) * (width / 2) + col / 2;
				pic.u[chroma] = c.u;
				pic.v[chroma] = c.v;
			}
		}
	}

	if (motion) {
		// Side and position are rounded down to even so that the square covers whole chroma
		// blocks. At height 240 the side is 40 and y is (160 - 40) / 2 = 60.
		uint32_t side = (height / 6) & ~1u;
		uint32_t span = width - side;
		// Moves 4 pixels a frame: at 320x240 the span is 280, so the square is back at the left
		// after 70 frames.
		uint32_t x = span ? static_cast<uint32_t>((index * 4) % span) & ~1u : 0;
		uint32_t y = (bars_end - side) / 2 & ~1u;
		for (uint32_t row = y; row < y + side; row++) {
			for (uint32_t col = x; col < x + side; col++) {
				pic.y[static_cast<size_t>(row) * width + col] = 235;
				if ((row & 1) == 0 && (col & 1) == 0) {
					size_t chroma = static_cast<size_t>(row / 2) * (width / 2) +
							col / 2;
					pic.u[chroma] = 128;
					pic.v[chroma] = 128;
				}
			}
		}
	}
	return pic;
}

} // namespace quarn::host
