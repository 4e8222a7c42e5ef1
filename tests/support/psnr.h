// Peak signal-to-noise ratio of 8-bit pictures, for checking that decoded
// video matches what was encoded.
#pragma once

#include "tools/support/yuv_frame.h"

#include <cstdint>
#include <vector>

namespace quarn::support {

// PSNR in dB of two planes of equal size (peak 255); +infinity when they
// are equal. Throws std::invalid_argument on a size mismatch.
double psnr_plane(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b);

struct Psnr {
	double y = 0;
	double u = 0;
	double v = 0;
	double all = 0; // over every sample of the three planes
};

// Throws std::invalid_argument when the frames differ in size.
Psnr psnr(const YuvFrame &a, const YuvFrame &b);

} // namespace quarn::support
