/*
 * Composes each frame by copying rows out of tiles that the constructor computes once, at offsets
 * worked out from the frame index, so a given index and mark state give the same picture. Luma and
 * chroma are painted in separate passes that recompute the same scroll, noise offset and square,
 * which is what keeps them aligned. Later layers cover earlier ones: background rows, noise,
 * square, and in luma the code row. The reader finds that row through the same geometry function
 * as the drawing, so a change there moves both together.
 */
#include "host/test_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

constexpr uint8_t kBlack = 16, kWhite = 235, kGrey = 128;

// A small fixed hash: the texture is the same on every run and machine.
uint32_t hash(uint32_t x, uint32_t y)
{
	uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
	h ^= h >> 15;
	h *= 0x2C1B3C6Du;
	h ^= h >> 12;
	return h;
}

// A position that runs from 0 to `range` and back, `step` per frame.
uint32_t bounce(uint64_t index, uint32_t step, uint32_t range)
{
	// A zero range would make the remainder below divide by zero.
	if (range == 0)
		return 0;
	// A triangle wave with a period of twice the range. With range 10 and step 4, indices 0 to 5
	// give 0, 4, 8, 8, 4, 0: t = 12 folds back to 20 - 12 = 8. The result is rounded down to even
	// so that half of it is a whole chroma sample.
	uint64_t t = (index * step) % (2ull * range);
	return static_cast<uint32_t>(t < range ? t : 2ull * range - t) & ~1u;
}

// The moving square: side and top-left corner.
struct Square {
	uint32_t side, x, y;
};

// Luma and chroma both call this, so the square covers the same area in each. With a width of 1280
// and bars_end 480 the side is 120, x runs up to 1160 and y up to 360.
Square square_at(uint64_t index, uint32_t width, uint32_t bars_end)
{
	Square s;
	s.side = std::max(2u, (bars_end / 4) & ~1u);
	s.x = bounce(index, 4, width - s.side);
	s.y = bounce(index, 2, bars_end - s.side);
	return s;
}

} // namespace

// For 1280x720 the block is 24 pixels, 53 fit across, and bits is capped at 24; the code starts at
// (24, 672) and the mark at x = 24 + 25 * 24 = 624. At 64x64 the block is 4 and 16 fit, which
// leaves 11 bits.
PatternCode pattern_code(uint32_t width, uint32_t height)
{
	PatternCode c;
	c.block = std::max(4u, height / 30) & ~1u;
	// A block of margin, the bits, a block of gap, the mark (two blocks)
	// and a block of margin.
	uint32_t room = width / c.block;
	// The five blocks taken off are the two margins, the gap and the two of the mark. A picture
	// too narrow for them gets zero bits instead of a wrapped subtraction.
	c.bits = std::min(24u, room > 5 ? room - 5 : 0u);
	c.x = c.block;
	c.y = height - 2 * c.block;
	c.mark_x = c.x + (c.bits + 1) * c.block;
	return c;
}

// Does the costly work up front; drawing is const and only reads these tiles. Edges and sizes are
// rounded to even because chroma has half the resolution: a height of 720 puts the end of the bars
// at 480 and of the band at 600.
TestPattern::TestPattern(uint32_t width, uint32_t height, bool motion)
    : m_width(width & ~1u), m_height(height & ~1u), m_motion(motion)
{
	const uint32_t w = m_width, cw = w / 2;
	m_bars_end = (m_height * 2 / 3) & ~1u;
	m_band_end = m_bars_end + ((m_height / 6) & ~1u);

	m_bars_y.resize(2 * w);
	m_bars_u.resize(2 * cw);
	m_bars_v.resize(2 * cw);
	m_bars_uv.resize(2 * w);
	for (uint32_t col = 0; col < 2 * w; col++) {
		// Maps a column to one of eight equal bars; at width 1280, column 159 is still bar 0 and
		// column 1279 is bar 7.
		const Yuv &c = kBars[(col % w) * 8 / w];
		m_bars_y[col] = c.y;
		if ((col & 1) == 0) {
			m_bars_u[col / 2] = c.u;
			m_bars_v[col / 2] = c.v;
			m_bars_uv[col] = c.u;
			m_bars_uv[col + 1] = c.v;
		}
	}

	// The texture: smooth noise on a 4-pixel grid with fine grain on top,
	// in mid greys, over slowly changing colour. Twice the band's height,
	// so that the scroll takes a while to repeat.
	const uint32_t band = m_band_end - m_bars_end;
	// The minimum of 2 keeps the remainders by the period, and by half of it for chroma, from
	// dividing by zero.
	m_band_period = std::max(2u, 2 * band);
	m_band_y.resize(static_cast<size_t>(w) * m_band_period);
	m_band_u.resize(static_cast<size_t>(cw) * (m_band_period / 2));
	m_band_v.resize(m_band_u.size());
	m_band_uv.resize(static_cast<size_t>(w) * (m_band_period / 2));
	auto grid = [](uint32_t gx, uint32_t gy) {
		return static_cast<double>(hash(gx, gy) & 0xff);
	};
	for (uint32_t row = 0; row < m_band_period; row++) {
		for (uint32_t col = 0; col < w; col++) {
			// Periodic in the tile's height, so that the scroll wraps
			// without a seam.
			uint32_t gx = col / 4, gy = row / 4, cells = std::max(1u, m_band_period / 4);
			// Bilinear interpolation between the four hashed grid corners around the pixel. Only
			// the rows wrap, since the band never scrolls sideways: with a period of 240 there are
			// 60 cells, and the last one blends back into cell 0.
			double fx = (col % 4) / 4.0, fy = (row % 4) / 4.0;
			double top = grid(gx, gy % cells) * (1 - fx) + grid(gx + 1, gy % cells) * fx;
			double bottom = grid(gx, (gy + 1) % cells) * (1 - fx) +
					grid(gx + 1, (gy + 1) % cells) * fx;
			double smooth = top * (1 - fy) + bottom * fy;
			double grain = static_cast<double>(hash(col, row + 7919) & 0x1f) - 16;
			// Smooth noise contributes 0 to 153 and grain -16 to 15, so luma falls between 32 and
			// 216.
			double luma = 48 + smooth * 0.6 + grain;
			m_band_y[static_cast<size_t>(row) * w + col] =
				static_cast<uint8_t>(std::clamp(luma, 16.0, 235.0));
		}
	}
	for (uint32_t row = 0; row < m_band_period / 2; row++) {
		for (uint32_t col = 0; col < cw; col++) {
			double phase = 2 * M_PI * col / cw;
			// One full turn over the chroma period, so the colour also wraps without a seam. U and
			// V stay within 88 to 167 and need no clamp.
			double drift = 2 * M_PI * row / (m_band_period / 2);
			auto u = static_cast<uint8_t>(128 + 36 * std::sin(phase + drift) +
						      static_cast<double>(hash(col, row) & 7) - 4);
			auto v = static_cast<uint8_t>(128 + 36 * std::cos(2 * phase - drift) +
						      static_cast<double>(hash(row, col) & 7) - 4);
			m_band_u[static_cast<size_t>(row) * cw + col] = u;
			m_band_v[static_cast<size_t>(row) * cw + col] = v;
			m_band_uv[static_cast<size_t>(row) * w + 2 * col] = u;
			m_band_uv[static_cast<size_t>(row) * w + 2 * col + 1] = v;
		}
	}

	m_cell = std::max(4u, (m_height / 24) & ~1u);
	// The noise area spans 10/16 to 15/16 of the width and 1/2 to 5/6 of the bars' height; at
	// 1280x720 that is 400x160 at (800, 240). Its width and height must not be zero, because
	// draw_noise takes remainders by them; a 64x64 picture still has 20x14.
	m_noise_x = (w * 10 / 16) & ~1u;
	m_noise_w = ((w * 15 / 16) & ~1u) - m_noise_x;
	m_noise_y = (m_bars_end / 2) & ~1u;
	m_noise_h = ((m_bars_end * 5 / 6) & ~1u) - m_noise_y;
	const uint32_t tile_w = 2 * m_noise_w, tile_h = 2 * m_noise_h;
	m_noise_y_tile.resize(static_cast<size_t>(tile_w) * tile_h);
	m_noise_u.resize(static_cast<size_t>(tile_w / 2) * (tile_h / 2));
	m_noise_v.resize(m_noise_u.size());
	for (size_t i = 0; i < m_noise_y_tile.size(); i++)
		m_noise_y_tile[i] = static_cast<uint8_t>(104 + hash(uint32_t(i), 104729) % 48);
	for (size_t i = 0; i < m_noise_u.size(); i++) {
		m_noise_u[i] = static_cast<uint8_t>(112 + hash(uint32_t(i), 1299709) % 32);
		m_noise_v[i] = static_cast<uint8_t>(112 + hash(uint32_t(i), 15485863) % 32);
	}

	m_ramp_y.resize(w);
	// Dividing by w - 1 makes the last column reach exactly 16 + 219 = 235.
	for (uint32_t col = 0; col < w; col++)
		m_ramp_y[col] = static_cast<uint8_t>(16 + col * 219 / (w - 1));
}

void TestPattern::draw_luma(uint64_t index, bool mark_lit, uint8_t *y, uint32_t linesize) const
{
	const uint32_t w = m_width;
	const uint64_t moving = m_motion ? index : 0;
	// Always even, since w is even, so chroma can use half of it. It stays below w, so a copy of w
	// bytes ends inside the doubled bars.
	const uint32_t shift = static_cast<uint32_t>((moving * 2) % w);
	const uint32_t scroll = static_cast<uint32_t>((moving * 2) % m_band_period);
	for (uint32_t row = 0; row < m_height; row++) {
		uint8_t *dst = y + static_cast<size_t>(row) * linesize;
		const uint8_t *src;
		if (row < m_bars_end)
			src = m_bars_y.data() + shift;
		else if (row < m_band_end)
			src = m_band_y.data() +
			      static_cast<size_t>((row - m_bars_end + scroll) % m_band_period) * w;
		else
			src = m_ramp_y.data();
		// Copies only the visible width; with a larger linesize the padding is left untouched.
		std::memcpy(dst, src, w);
	}
	if (!m_motion)
		return;

	draw_noise(index, y, linesize, m_noise_y_tile.data(), 2 * m_noise_w, 1, 1);

	// Drawn after the noise, so the square stays whole where it crosses the checkerboard.
	Square sq = square_at(index, w, m_bars_end);
	for (uint32_t row = sq.y; row < sq.y + sq.side; row++)
		std::memset(y + static_cast<size_t>(row) * linesize + sq.x, kWhite, sq.side);

	PatternCode code = pattern_code(w, m_height);
	for (uint32_t row = code.y; row < code.y + code.block; row++) {
		uint8_t *dst = y + static_cast<size_t>(row) * linesize;
		for (uint32_t bit = 0; bit < code.bits; bit++) {
			// The highest bit comes first, on the left; index bits above code.bits are dropped, so
			// the number shown wraps.
			bool one = (index >> (code.bits - 1 - bit)) & 1;
			std::memset(dst + code.x + bit * code.block, one ? kWhite : kBlack,
				    code.block);
		}
		std::memset(dst + code.mark_x, mark_lit ? kWhite : kBlack, 2 * code.block);
	}
}

void TestPattern::draw_chroma(uint64_t index, const FramePlanes &out) const
{
	const uint32_t w = m_width, cw = w / 2, ch = m_height / 2;
	const uint64_t moving = m_motion ? index : 0;
	const uint32_t shift = static_cast<uint32_t>((moving * 2) % w);
	const uint32_t period = m_band_period / 2;
	// One chroma row per frame matches the two luma rows that draw_luma scrolls.
	const uint32_t scroll = static_cast<uint32_t>(moving % period);
	const bool nv12 = out.layout == FramePlanes::Layout::NV12;
	for (uint32_t row = 0; row < ch; row++) {
		uint32_t luma_row = row * 2;
		// The row is worked out only inside the band; above it the unsigned subtraction would
		// wrap.
		size_t band_row =
			luma_row >= m_bars_end && luma_row < m_band_end
				? static_cast<size_t>((row - m_bars_end / 2 + scroll) % period)
				: 0;
		// An interleaved row holds cw pairs, so it is w bytes long, and the even shift makes the
		// copy start on a U byte.
		if (nv12) {
			uint8_t *dst = out.data[1] + static_cast<size_t>(row) * out.linesize[1];
			if (luma_row < m_bars_end)
				std::memcpy(dst, m_bars_uv.data() + shift, w);
			else if (luma_row < m_band_end)
				std::memcpy(dst, m_band_uv.data() + band_row * w, w);
			else
				std::memset(dst, kGrey, w);
		} else {
			uint8_t *u = out.data[1] + static_cast<size_t>(row) * out.linesize[1];
			uint8_t *v = out.data[2] + static_cast<size_t>(row) * out.linesize[2];
			if (luma_row < m_bars_end) {
				std::memcpy(u, m_bars_u.data() + shift / 2, cw);
				std::memcpy(v, m_bars_v.data() + shift / 2, cw);
			} else if (luma_row < m_band_end) {
				std::memcpy(u, m_band_u.data() + band_row * cw, cw);
				std::memcpy(v, m_band_v.data() + band_row * cw, cw);
			} else {
				std::memset(u, kGrey, cw);
				std::memset(v, kGrey, cw);
			}
		}
	}
	if (!m_motion)
		return;

	if (nv12) {
		// The chroma tile is half as wide as the luma tile of 2 * m_noise_w, so its row stride is
		// m_noise_w.
		draw_noise(index, out.data[1], out.linesize[1], m_noise_u.data(), m_noise_w, 2, 2,
			   m_noise_v.data());
	} else {
		draw_noise(index, out.data[1], out.linesize[1], m_noise_u.data(), m_noise_w, 2, 1);
		draw_noise(index, out.data[2], out.linesize[2], m_noise_v.data(), m_noise_w, 2, 1);
	}

	// The square is white; the code row lies in the ramp, whose chroma is
	// grey already.
	Square sq = square_at(index, w, m_bars_end);
	for (uint32_t row = sq.y / 2; row < (sq.y + sq.side) / 2; row++) {
		if (nv12) {
			std::memset(out.data[1] + static_cast<size_t>(row) * out.linesize[1] + sq.x,
				    kGrey, sq.side);
		} else {
			std::memset(out.data[1] + static_cast<size_t>(row) * out.linesize[1] +
					    sq.x / 2,
				    kGrey, sq.side / 2);
			std::memset(out.data[2] + static_cast<size_t>(row) * out.linesize[2] +
					    sq.x / 2,
				    kGrey, sq.side / 2);
		}
	}
}

// Copies every other cell of the noise area and leaves the background visible in the rest. The
// offsets stay below the area's size and the tile is twice that size, so reads never leave it.
// Dividing the offsets by `sub` keeps chroma noise in step with luma.
void TestPattern::draw_noise(uint64_t index, uint8_t *plane, uint32_t linesize,
			     const uint8_t *tile, uint32_t tile_w, uint32_t sub, uint32_t bytes,
			     const uint8_t *second) const
{
	// Every frame reads the tile at an offset of its own (even, so that
	// the chroma's offset is whole).
	uint32_t ox = static_cast<uint32_t>(hash(static_cast<uint32_t>(index), 1) % m_noise_w) & ~1u;
	uint32_t oy = static_cast<uint32_t>(hash(static_cast<uint32_t>(index), 2) % m_noise_h) & ~1u;
	ox /= sub;
	oy /= sub;
	const uint32_t x0 = m_noise_x / sub, y0 = m_noise_y / sub;
	const uint32_t nw = m_noise_w / sub, nh = m_noise_h / sub, cell = m_cell / sub;
	for (uint32_t r = 0; r < nh; r++) {
		const uint8_t *src = tile + static_cast<size_t>(oy + r) * tile_w + ox;
		const uint8_t *src2 = second ? second + static_cast<size_t>(oy + r) * tile_w + ox : nullptr;
		uint8_t *dst = plane + static_cast<size_t>(y0 + r) * linesize + x0 * bytes;
		for (uint32_t c = 0; c < nw; c += cell) {
			if (((r / cell) + (c / cell)) % 2)
				continue;
			// Clips the last cell: an area 400 wide with cells of 30 ends in one of 10.
			uint32_t span = std::min(cell, nw - c);
			if (!second) {
				std::memcpy(dst + c * bytes, src + c, span * bytes);
				continue;
			}
			for (uint32_t i = 0; i < span; i++) {
				dst[(c + i) * 2] = src[c + i];
				dst[(c + i) * 2 + 1] = src2[c + i];
			}
		}
	}
}

void TestPattern::draw(uint64_t index, bool mark_lit, const FramePlanes &out) const
{
	draw_luma(index, mark_lit, out.data[0], out.linesize[0]);
	draw_chroma(index, out);
}

// Width and height must be those the pattern was drawn with, since the block positions are derived
// from them; they are rounded to even as in the constructor.
std::optional<PatternMarks> read_pattern_marks(const uint8_t *y, uint32_t linesize,
					       uint32_t width, uint32_t height)
{
	PatternCode code = pattern_code(width & ~1u, height & ~1u);
	if (code.bits == 0)
		return std::nullopt;
	// The mean of a block's inner half: compression blurs its edges.
	auto level = [&](uint32_t x, uint32_t side) -> std::optional<bool> {
		// A 24-pixel block is averaged over its inner 12x12. Blocks are at least 4 pixels, so at
		// least 2x2 remain and count is never zero.
		uint32_t inset_x = side / 4, inset_y = code.block / 4;
		uint64_t sum = 0, count = 0;
		for (uint32_t row = code.y + inset_y; row < code.y + code.block - inset_y; row++) {
			for (uint32_t col = x + inset_x; col < x + side - inset_x; col++) {
				sum += y[static_cast<size_t>(row) * linesize + col];
				count++;
			}
		}
		double mean = static_cast<double>(sum) / static_cast<double>(count);
		if (mean > 170)
			return true;
		if (mean < 80)
			return false;
		return std::nullopt;
	};
	PatternMarks marks;
	for (uint32_t bit = 0; bit < code.bits; bit++) {
		auto one = level(code.x + bit * code.block, code.block);
		if (!one)
			return std::nullopt;
		// Shifts in the highest bit first, mirroring draw_luma.
		marks.frame_number = marks.frame_number << 1 | (*one ? 1 : 0);
	}
	auto lit = level(code.mark_x, 2 * code.block);
	if (!lit)
		return std::nullopt;
	marks.mark_lit = *lit;
	return marks;
}

// Builds all the tiles anew on each call; to draw many frames, keep one TestPattern instead.
I420Picture render_test_pattern(uint64_t index, uint32_t width, uint32_t height, bool motion,
				bool mark_lit)
{
	TestPattern pattern(width, height, motion);
	I420Picture pic;
	// Sizes come from the pattern, not the arguments, because it rounds odd ones down: 641 becomes
	// 640.
	pic.width = pattern.width();
	pic.height = pattern.height();
	pic.y.resize(static_cast<size_t>(pic.width) * pic.height);
	pic.u.resize(static_cast<size_t>(pic.width / 2) * (pic.height / 2));
	pic.v.resize(pic.u.size());
	FramePlanes planes;
	planes.layout = FramePlanes::Layout::I420;
	planes.data[0] = pic.y.data();
	planes.data[1] = pic.u.data();
	planes.data[2] = pic.v.data();
	planes.linesize[0] = pic.width;
	planes.linesize[1] = planes.linesize[2] = pic.width / 2;
	pattern.draw(index, mark_lit, planes);
	return pic;
}

} // namespace quarn::host
