/*
 * Sums squared sample differences per plane and converts the sums to decibels. Keeping sums
 * separate from the conversion lets the overall figure weight planes by their sample counts, which
 * averaging the three decibel values would not.
 */
#include "tests/support/psnr.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace quarn::support {

namespace {

double squared_error(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
	if (a.size() != b.size())
		throw std::invalid_argument("psnr: planes differ in size");
	double sum = 0;
	for (size_t i = 0; i < a.size(); ++i) {
		const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
		sum += d * d;
	}
	return sum;
}

double to_db(double sum, size_t samples)
{
	if (samples == 0)
		throw std::invalid_argument("psnr: empty planes");
	// Equal planes would otherwise divide by zero below.
	if (sum == 0)
		return std::numeric_limits<double>::infinity();
	// Two samples that differ by 1 and 3 give a sum of 10, a mean of 5 and about 41.1 dB.
	const double mse = sum / static_cast<double>(samples);
	return 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace

double psnr_plane(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
	return to_db(squared_error(a, b), a.size());
}

Psnr psnr(const YuvFrame &a, const YuvFrame &b)
{
	if (a.width != b.width || a.height != b.height)
		throw std::invalid_argument("psnr: frames differ in size");
	const double sy = squared_error(a.y, b.y), su = squared_error(a.u, b.u),
		     sv = squared_error(a.v, b.v);
	Psnr p;
	p.y = to_db(sy, a.y.size());
	p.u = to_db(su, a.u.size());
	p.v = to_db(sv, a.v.size());
	p.all = to_db(sy + su + sv, a.y.size() + a.u.size() + a.v.size());
	return p;
}

} // namespace quarn::support
