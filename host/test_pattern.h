// The moving test pattern: drawn straight into a frame's planes (I420 or
// NV12) by the test-pattern source and by the streamer's memory frame path,
// and as a plain picture for tests that compute what an encoder was given.
//
// The picture, from the top: eight 75 % colour bars scrolling to the left
// with a white square bouncing over them and, to the right, a checkerboard
// whose cells are noise that changes every frame (detail that no motion
// predicts, which costs an encoder what real content does); a band of fine
// texture scrolling upwards; a luma ramp holding a row of black and white
// blocks, the frame number in binary, and after a gap the sync mark, a
// block that is white while the mark is lit. The mark
// follows the clock (sync_mark_lit), as the tone's beeps do, so a recording
// shows how far its picture and its sound lie apart. A still pattern
// (motion false) is the bars, the texture and the ramp only, the same in
// every frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quarn::host {

// The planes of one frame to draw into.
struct FramePlanes {
	enum class Layout {
		I420, // Y, U, V
		NV12  // Y, interleaved UV
	};
	Layout layout = Layout::I420;
	uint8_t *data[3] = {};
	uint32_t linesize[3] = {};
};

// True in the first half of every second of `clock_ns` (os_gettime_ns):
// the pattern's mark is white and the tone beeps then.
inline bool sync_mark_lit(uint64_t clock_ns)
{
	return clock_ns % 1000000000ULL < 500000000ULL;
}

class TestPattern {
public:
	// Width and height must be even and at least 64.
	TestPattern(uint32_t width, uint32_t height, bool motion);

	// Draws picture `index` (the frame number since the start), with the
	// sync mark lit or dark.
	void draw(uint64_t index, bool mark_lit, const FramePlanes &out) const;

	uint32_t width() const { return m_width; }
	uint32_t height() const { return m_height; }

private:
	void draw_luma(uint64_t index, bool mark_lit, uint8_t *y, uint32_t linesize) const;
	void draw_chroma(uint64_t index, const FramePlanes &out) const;
	// The noise cells into one plane: `sub` 1 for luma, 2 for chroma;
	// with `second`, interleaved with it (NV12's chroma).
	void draw_noise(uint64_t index, uint8_t *plane, uint32_t linesize, const uint8_t *tile,
			uint32_t tile_w, uint32_t sub, uint32_t bytes,
			const uint8_t *second = nullptr) const;

	uint32_t m_width, m_height;
	bool m_motion;
	uint32_t m_bars_end, m_band_end;
	// Bars twice over, so that a scrolled row is one copy: luma, and
	// chroma as U, V and interleaved UV.
	std::vector<uint8_t> m_bars_y, m_bars_u, m_bars_v, m_bars_uv;
	// The texture tile, m_band_period rows of it (chroma at half height),
	// which the band scrolls through.
	std::vector<uint8_t> m_band_y, m_band_u, m_band_v, m_band_uv;
	uint32_t m_band_period = 0;
	std::vector<uint8_t> m_ramp_y;
	// The noise checkerboard: where it lies, its cell size, and a tile of
	// noise twice its size each way that every frame reads at an offset
	// of its own.
	uint32_t m_noise_x = 0, m_noise_y = 0, m_noise_w = 0, m_noise_h = 0, m_cell = 0;
	std::vector<uint8_t> m_noise_y_tile, m_noise_u, m_noise_v;
};

// Where the frame number and the mark sit, for drawing and for reading.
struct PatternCode {
	uint32_t block = 0; // block side in pixels
	uint32_t bits = 0;  // bits of the frame number
	uint32_t x = 0, y = 0;
	uint32_t mark_x = 0; // the mark, two blocks wide
};
PatternCode pattern_code(uint32_t width, uint32_t height);

// What a (decoded) moving pattern's picture shows: its frame number modulo
// 2^bits and whether its mark is lit, read from the luma plane. Empty when
// a block is neither clearly black nor clearly white.
struct PatternMarks {
	uint64_t frame_number = 0;
	bool mark_lit = false;
};
std::optional<PatternMarks> read_pattern_marks(const uint8_t *y, uint32_t linesize,
					       uint32_t width, uint32_t height);

struct I420Picture {
	uint32_t width = 0, height = 0;
	std::vector<uint8_t> y, u, v; // strides: width, width / 2, width / 2
};

// Picture `index` of the pattern as a tightly packed I420 picture.
I420Picture render_test_pattern(uint64_t index, uint32_t width, uint32_t height, bool motion,
				bool mark_lit = false);

} // namespace quarn::host
