#include "sync_check.h"

#include "host/test_pattern.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn::stream {
namespace {

// The beep's amplitude is 0.25: a sample above this is sound; silence
// decodes to well below it. A beep begins after at least this much
// silence.
constexpr float kSoundLevel = 0.05f;
constexpr double kSilenceBeforeBeepMs = 100;
// A picture onset and a beep further apart than this are not a pair.
constexpr double kPairWindowMs = 400;

} // namespace

double SyncCheck::max_apart_ms() const
{
	return std::max(std::fabs(min_offset_ms), std::fabs(max_offset_ms));
}

void SyncMarks::picture(double pts_ms, const uint8_t *y, int linesize, int width, int height)
{
	auto marks = quarn::host::read_pattern_marks(y, static_cast<uint32_t>(linesize),
						     static_cast<uint32_t>(width),
						     static_cast<uint32_t>(height));
	if (!marks) {
		// Unreadable: the next onset cannot be trusted.
		m_seen_picture = false;
		return;
	}
	const uint32_t bits = quarn::host::pattern_code(static_cast<uint32_t>(width) & ~1u,
						      static_cast<uint32_t>(height) & ~1u)
				      .bits;
	const uint64_t mask = (uint64_t(1) << bits) - 1;
	if (m_seen_picture && marks->mark_lit && !m_last_lit) {
		bool consecutive = ((m_last_number + 1) & mask) == marks->frame_number;
		m_picture_onsets.push_back({pts_ms, consecutive});
	}
	m_seen_picture = true;
	m_last_lit = marks->mark_lit;
	m_last_number = marks->frame_number;
}

void SyncMarks::sound(double start_ms, const std::vector<float> &samples, int sample_rate)
{
	const double step_ms = 1000.0 / sample_rate;
	for (size_t i = 0; i < samples.size(); i++) {
		if (std::fabs(samples[i]) < kSoundLevel) {
			m_quiet_ms += step_ms;
			continue;
		}
		if (m_quiet_ms >= kSilenceBeforeBeepMs)
			m_sound_onsets.push_back(start_ms + static_cast<double>(i) * step_ms);
		m_quiet_ms = 0;
	}
}

std::optional<SyncCheck> SyncMarks::result() const
{
	SyncCheck check;
	bool any = false;
	for (const Onset &onset : m_picture_onsets) {
		double best = std::numeric_limits<double>::infinity();
		for (double beep : m_sound_onsets) {
			if (std::fabs(onset.ms - beep) < std::fabs(best))
				best = onset.ms - beep;
		}
		if (std::fabs(best) > kPairWindowMs)
			continue;
		if (!onset.measured) {
			check.unmeasured++;
			continue;
		}
		if (!any) {
			check.first_offset_ms = check.min_offset_ms = check.max_offset_ms = best;
			any = true;
		}
		check.last_offset_ms = best;
		check.min_offset_ms = std::min(check.min_offset_ms, best);
		check.max_offset_ms = std::max(check.max_offset_ms, best);
		check.marks++;
	}
	if (!any)
		return std::nullopt;
	return check;
}

} // namespace quarn::stream
