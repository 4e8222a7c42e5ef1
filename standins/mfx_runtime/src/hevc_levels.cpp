/*
 * Keeps a fixed table of HEVC level limits and answers from it what a level code allows, whether a
 * stream fits a level, and which level is the lowest that holds it. The search runs the same fit
 * check as a single-level query, so the two cannot disagree. Returned pointers refer to static
 * data, so callers never free them.
 */
#include "hevc_levels.h"

#include <iterator>

namespace quarn::mfxrt {
namespace {

// Must stay in ascending level order: LowestFittingHevcLevel returns the first row that fits.
constexpr HevcLevelLimits kLevels[] = {
	{10, 36864, 552960, 128, 0},
	{20, 122880, 3686400, 1500, 0},
	{21, 245760, 7372800, 3000, 0},
	{30, 552960, 16588800, 6000, 0},
	{31, 983040, 33177600, 10000, 0},
	{40, 2228224, 66846720, 12000, 30000},
	{41, 2228224, 133693440, 20000, 50000},
	{50, 8912896, 267386880, 25000, 100000},
	{51, 8912896, 534773760, 40000, 160000},
	{52, 8912896, 1069547520, 60000, 240000},
	{60, 35651584, 1069547520, 60000, 240000},
	{61, 35651584, 2139095040, 120000, 480000},
	{62, 35651584, 4278190080, 240000, 800000},
};

} // namespace

const HevcLevelLimits *FindHevcLevel(uint16_t level)
{
	// The tier flag sits above the low byte: 0x133 becomes 0x33, which is level code 51.
	level &= 0xFF;
	for (const HevcLevelLimits &limits : kLevels) {
		if (limits.level == level)
			return &limits;
	}
	return nullptr;
}

bool HevcLevelFits(const HevcLevelLimits &limits, bool high_tier, uint32_t width, uint32_t height,
		   uint32_t fps_num, uint32_t fps_den, uint32_t kbps)
{
	uint64_t picture = uint64_t(width) * height;
	if (picture > limits.max_luma_picture_size)
		return false;
	// Cross-multiplying avoids a rounded division: 1920x1080 at 60/1 needs 124416000 samples per
	// second, too many for level 40 but within 41. A zero numerator or denominator skips this
	// check.
	if (fps_num && fps_den && picture * fps_num > limits.max_luma_sample_rate * fps_den)
		return false;
	// Levels below 40 have no high-tier limit, so a high-tier request there is held to the main
	// one.
	uint32_t max_kbps =
		high_tier && limits.max_kbps_high ? limits.max_kbps_high : limits.max_kbps_main;
	return kbps <= max_kbps;
}

uint16_t LowestFittingHevcLevel(uint16_t from, bool high_tier, uint32_t width, uint32_t height,
				uint32_t fps_num, uint32_t fps_den, uint32_t kbps)
{
	for (const HevcLevelLimits &limits : kLevels) {
		if (limits.level < (from & 0xFF))
			continue;
		if (HevcLevelFits(limits, high_tier, width, height, fps_num, fps_den, kbps))
			return limits.level;
	}
	return 0;
}

} // namespace quarn::mfxrt
