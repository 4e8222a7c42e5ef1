// The moving test pattern of the test-pattern source, as a pure function so
// that tests can compute the picture an encoder was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn::host {

struct I420Picture {
	uint32_t width = 0, height = 0;
	std::vector<uint8_t> y, u, v; // strides: width, width / 2, width / 2
};

// Frame `index` of the pattern: eight colour bars over the top two thirds, a
// luma ramp below, and (with motion) a white square crossing the picture.
// Width and height must be even.
I420Picture render_test_pattern(uint64_t index, uint32_t width, uint32_t height, bool motion);

} // namespace quarn::host
