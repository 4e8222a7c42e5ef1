// Lining up the test pattern's sync marks with the tone's beeps, on made-up
// recordings whose offsets are known: the pictures of a 30 fps pattern and
// the sound of beeps that start at each whole second, moved by a given
// amount.
#include <gtest/gtest.h>

#include "sync_check.h"

#include "host/test_pattern.h"

#include <cmath>
#include <set>
#include <vector>

using quarn::stream::SyncMarks;

namespace {

constexpr uint32_t kWidth = 320, kHeight = 240;
constexpr double kFrameMs = 1000.0 / 30;
constexpr int kRate = 48000;

struct Recording {
	double video_start_ms = 0;    // the first picture's time
	double sound_shift_ms = 0;    // beeps this much after each whole second
	double shift_after_s = 1e9;   // from this second on the beeps move by...
	double later_shift_ms = 0;    // ...this much more
	std::set<int> skipped_frames; // pictures libobs skipped (shown as the one before)
	double seconds = 6;
};

SyncMarks play(const Recording &r)
{
	const quarn::host::TestPattern pattern(kWidth, kHeight, true);
	std::vector<uint8_t> y(kWidth * kHeight), u(y.size() / 4), v(y.size() / 4);
	quarn::host::FramePlanes planes;
	planes.data[0] = y.data();
	planes.data[1] = u.data();
	planes.data[2] = v.data();
	planes.linesize[0] = kWidth;
	planes.linesize[1] = planes.linesize[2] = kWidth / 2;

	SyncMarks marks;
	const int frames = static_cast<int>(r.seconds * 1000 / kFrameMs);
	int shown = 0;
	for (int n = 0; n < frames; n++) {
		if (!r.skipped_frames.count(n))
			shown = n;
		double drawn_at = r.video_start_ms + shown * kFrameMs;
		pattern.draw(static_cast<uint64_t>(shown), std::fmod(drawn_at, 1000.0) < 500.0,
			     planes);
		marks.picture(r.video_start_ms + n * kFrameMs, y.data(), kWidth, kWidth, kHeight);
	}
	std::vector<float> block(1024);
	const int blocks = static_cast<int>(r.seconds * kRate / 1024);
	for (int b = 0; b < blocks; b++) {
		for (int i = 0; i < 1024; i++) {
			double ms = (b * 1024 + i) * 1000.0 / kRate;
			double shift = r.sound_shift_ms + (ms >= r.shift_after_s * 1000 ? r.later_shift_ms : 0);
			double in_second = std::fmod(ms - shift + 1000.0, 1000.0);
			block[i] = in_second < 500 ? 0.25f * float(std::sin(2 * M_PI * 440 * ms / 1000))
						   : 0.0f;
		}
		marks.sound(b * 1024 * 1000.0 / kRate, block, kRate);
	}
	return marks;
}

TEST(SyncCheck, MeasuresTheOffsetOfPictureAgainstSound)
{
	struct Case {
		const char *what;
		Recording recording;
		double first_ms, last_ms; // expected offsets
		int unmeasured;
	} const cases[] = {
		{"together", {}, 0, 0, 0},
		{"sound 50 ms late", {.sound_shift_ms = 50}, -50, -50, 0},
		{"sound 20 ms early", {.sound_shift_ms = -20}, 20, 20, 0},
		{"the sound falls a block behind at 3 s",
		 {.shift_after_s = 3, .later_shift_ms = 21.333},
		 0,
		 -21.333,
		 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto result = play(c.recording).result();
		ASSERT_TRUE(result.has_value());
		// The first beep, at 0, has no silence before it.
		EXPECT_EQ(result->marks, 5);
		EXPECT_EQ(result->unmeasured, c.unmeasured);
		EXPECT_NEAR(result->first_offset_ms, c.first_ms, 0.5);
		EXPECT_NEAR(result->last_offset_ms, c.last_ms, 0.5);
		EXPECT_NEAR(result->drift_ms(), c.last_ms - c.first_ms, 0.5);
		EXPECT_NEAR(result->max_apart_ms(), std::max(std::fabs(c.first_ms), std::fabs(c.last_ms)),
			    0.5);
	}
}

// The mark lands on the first picture at or after the beep: a picture
// grid out of step with the seconds shows it up to a frame late.
TEST(SyncCheck, APictureGridOutOfStepShowsTheMarkUpToAFrameLate)
{
	for (double start : {5.0, 20.0, 33.0}) {
		SCOPED_TRACE(start);
		auto result = play({.video_start_ms = start}).result();
		ASSERT_TRUE(result.has_value());
		EXPECT_GE(result->min_offset_ms, -0.5);
		EXPECT_LE(result->max_offset_ms, kFrameMs);
	}
}

// A picture that libobs skipped next to a mark would move the mark by a
// frame: that mark is left out, the others still count.
TEST(SyncCheck, LeavesOutAMarkNextToASkippedFrame)
{
	auto result = play({.skipped_frames = {60}}).result(); // the mark at 2 s
	ASSERT_TRUE(result.has_value());
	EXPECT_EQ(result->marks, 4);
	EXPECT_EQ(result->unmeasured, 1);
	EXPECT_NEAR(result->max_apart_ms(), 0, 0.5);
}

TEST(SyncCheck, NothingToMatchWithoutBeeps)
{
	SyncMarks marks;
	std::vector<float> silence(1024, 0.0f);
	for (int b = 0; b < 100; b++)
		marks.sound(b * 21.333, silence, kRate);
	EXPECT_FALSE(marks.result().has_value());
}

} // namespace
