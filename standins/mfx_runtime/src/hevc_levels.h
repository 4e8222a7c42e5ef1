// HEVC level limits (Main and High tier) used to check and raise the level
// an application asks for.
#pragma once

#include <cstdint>

namespace quarn::mfxrt {

struct HevcLevelLimits {
	uint16_t level;                 // the SDK's level code: 10 * level number
	uint64_t max_luma_picture_size; // samples
	uint64_t max_luma_sample_rate;  // samples per second
	uint32_t max_kbps_main;
	uint32_t max_kbps_high; // 0: the level has no high tier
};

// The limits of a level code (tier bit ignored), or null for no such level.
const HevcLevelLimits *FindHevcLevel(uint16_t level);

// Whether a stream of this size, frame rate and bitrate fits the level.
bool HevcLevelFits(const HevcLevelLimits &limits, bool high_tier, uint32_t width, uint32_t height,
		   uint32_t fps_num, uint32_t fps_den, uint32_t kbps);

// The lowest level code at or above `from` that the stream fits, or 0.
uint16_t LowestFittingHevcLevel(uint16_t from, bool high_tier, uint32_t width, uint32_t height,
				uint32_t fps_num, uint32_t fps_den, uint32_t kbps);

} // namespace quarn::mfxrt
