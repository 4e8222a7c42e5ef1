// How far a recorded test pattern's picture and sound lie apart: the
// pattern's sync mark turns white in the same instant of the clock as the
// tone begins a beep (host/test_pattern.h), so every second the recording
// holds one mark onset in its pictures and one beep onset in its sound.
// Each picture onset is matched with the nearest beep; the offset is the
// picture's time minus the beep's (positive: the picture comes late).
//
// A picture onset is measured only where the pictures around it are
// consecutive frames of the pattern (their frame numbers step by one): a
// frame that libobs skipped for encoder lag, or the output dropped, would
// move the onset by a frame and say nothing about the time line.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quarn::stream {

struct SyncCheck {
	int marks = 0;      // onsets matched and measured
	int unmeasured = 0; // picture onsets next to a skipped or repeated frame
	double first_offset_ms = 0, last_offset_ms = 0;
	double min_offset_ms = 0, max_offset_ms = 0;
	// How the offset moved over the run: the last minus the first.
	double drift_ms() const { return last_offset_ms - first_offset_ms; }
	// The largest distance between picture and sound.
	double max_apart_ms() const;
};

class SyncMarks {
public:
	// `width` and `height` of the pictures; a picture's luma plane, in
	// presentation order, with its time.
	void picture(double pts_ms, const uint8_t *y, int linesize, int width, int height);
	// Decoded sound (mono) starting at `start_ms`, in time order.
	void sound(double start_ms, const std::vector<float> &samples, int sample_rate);

	// Empty when nothing could be matched.
	std::optional<SyncCheck> result() const;

private:
	struct Onset {
		double ms;
		bool measured;
	};
	std::vector<Onset> m_picture_onsets;
	std::vector<double> m_sound_onsets;
	bool m_seen_picture = false, m_last_lit = false;
	uint64_t m_last_number = 0;
	double m_quiet_ms = 0;
};

} // namespace quarn::stream
