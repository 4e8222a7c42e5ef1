// Dynamic bitrate arithmetic on a record whose video encoder claims the
// capability: the measured rate, lowering, the raise steps and the undo.
// Time is moved by setting the planned raise time into the past, so the
// 30 s waits take no real time.
#include "queue_fixture.h"

#include "blog_capture.h"
#include "dynamic_bitrate.h"

namespace {

using quarn::test::QueueTest;

constexpr int64_t ms = 1000;

class DynamicBitrate : public QueueTest {
protected:
	void SetUp() override
	{
		QueueTest::SetUp();
		stream_->dyn_bitrate_enabled = true;
		stream_->dbr_configured_kbps = 6000;
		stream_->dbr_current_kbps = 6000;
		stream_->dbr_step_kbps = 600;
		stream_->audio_bitrate_kbps = 160;
	}

	// Queues five packets whose video spans 250 ms behind the oldest non-key
	// frame, then one more arrival, whose check sees that span.
	void congest()
	{
		video(0, 3, true);
		for (int64_t t : {10, 20, 30, 260, 270})
			video(t * ms, 2);
		next_dts_ = 280 * ms;
	}

	// One more video packet, with the planned raise already due.
	void raise_due()
	{
		stream_->dbr_raise_deadline_ns = 1;
		video(next_dts_, 3, true);
		next_dts_ += 10 * ms;
	}

	// The "bitrate" the video encoder's settings now hold (the encoder is
	// not running here, so only its settings change).
	int64_t encoder_bitrate()
	{
		obs_data_t *settings = obs_encoder_get_settings(rig_.video_encoder());
		int64_t bitrate = obs_data_get_int(settings, "bitrate");
		obs_data_release(settings);
		return bitrate;
	}

	int64_t next_dts_ = 0;
};

TEST_F(DynamicBitrate, LowersToTheEstimateThenRaisesBackInTenPercentSteps)
{
	quarn::test::BlogCapture log;
	stream_->dbr_estimate_kbps = 3456;
	congest();
	EXPECT_EQ(stream_->dbr_current_kbps, 3400);
	EXPECT_TRUE(log.contains("bitrate decreased to: 3400")) << log.all();
	EXPECT_EQ(encoder_bitrate(), 3400);
	EXPECT_EQ(stream_->frames_dropped, 0) << "dynamic bitrate never drops";
	EXPECT_GT(stream_->dbr_raise_deadline_ns, os_gettime_ns());

	release_queued_packets(stream_);
	for (int step : {4000, 4600, 5200, 5800})
	{
		raise_due();
		EXPECT_EQ(stream_->dbr_current_kbps, step);
		EXPECT_TRUE(log.contains("bitrate increased to: " + std::to_string(step) + ", waiting"));
		EXPECT_EQ(encoder_bitrate(), step);
	}
	raise_due();
	EXPECT_EQ(stream_->dbr_current_kbps, 6000);
	EXPECT_TRUE(log.contains("bitrate increased to: 6000, done"));
	EXPECT_EQ(stream_->dbr_raise_deadline_ns, 0u);

	EXPECT_EQ(encoder_bitrate(), 6000);
}

struct LowerCase {
	int32_t estimate;
	int32_t previous;
	int32_t expected; // bitrate afterwards
	bool changed;
};

class DynamicLowering : public DynamicBitrate, public ::testing::WithParamInterface<LowerCase> {};

TEST_P(DynamicLowering, FollowsTheEstimateOrUndoesTheLastRaise)
{
	const LowerCase &c = GetParam();
	stream_->dbr_estimate_kbps = c.estimate;
	stream_->dbr_previous_kbps = c.previous;
	pthread_mutex_lock(&stream_->dbr_mutex);
	bool changed = dbr_try_lower(stream_);
	pthread_mutex_unlock(&stream_->dbr_mutex);
	EXPECT_EQ(changed, c.changed);
	EXPECT_EQ(stream_->dbr_current_kbps, c.expected);
	if (changed) {
		EXPECT_EQ(stream_->dbr_previous_kbps, 0);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Cases, DynamicLowering,
	::testing::Values(LowerCase{3456, 0, 3400, true},   // rounded down to 100
			  LowerCase{80, 0, 50, true},       // 0 after rounding, raised to 50
			  LowerCase{6000, 0, 6000, false},  // at the current rate: no change
			  LowerCase{7000, 0, 6000, false},  // above it: no change
			  LowerCase{0, 0, 6000, false},     // no estimate, no previous
			  LowerCase{0, 5400, 5400, true},   // no estimate: undo the raise
			  LowerCase{6500, 5400, 5400, true},
			  LowerCase{0, 6000, 6000, false})); // undo to the same rate

TEST_F(DynamicBitrate, QueuedVideoAfterARaiseReturnsToThePreviousRate)
{
	quarn::test::BlogCapture log;
	stream_->dbr_current_kbps = 3400;
	stream_->dbr_estimate_kbps = 0;
	raise_due();
	ASSERT_EQ(stream_->dbr_current_kbps, 4000);
	ASSERT_EQ(stream_->dbr_previous_kbps, 3400);
	release_queued_packets(stream_);

	congest();
	EXPECT_TRUE(log.contains("going back to prev bitrate"));
	EXPECT_EQ(stream_->dbr_current_kbps, 3400);
	EXPECT_EQ(stream_->dbr_previous_kbps, 0);
	EXPECT_GT(stream_->dbr_raise_deadline_ns, os_gettime_ns()) << "a new raise is planned";
}

TEST_F(DynamicBitrate, NoLoweringWithFewerThanFiveQueued)
{
	stream_->dbr_estimate_kbps = 1000;
	video(0, 3, true);
	video(100 * ms, 2);
	video(2000 * ms, 2);
	video(4000 * ms, 2);
	video(6000 * ms, 2); // four queued when this one arrives
	EXPECT_EQ(stream_->dbr_current_kbps, 6000);
}

TEST_F(DynamicBitrate, MeasuredRateMinusAudio)
{
	const uint64_t start = 5'000'000'000ULL;
	sent_frame_sample first{start, start + 10'000'000, 1'000'000};
	sent_frame_sample second{start + 800'000'000, start + 1'600'000'000, 1'000'000};
	pthread_mutex_lock(&stream_->dbr_mutex);
	record_sent_frame(stream_, &first);
	// 10 ms of sends: too short a span for an estimate.
	EXPECT_EQ(stream_->dbr_estimate_kbps, 0);
	record_sent_frame(stream_, &second);
	pthread_mutex_unlock(&stream_->dbr_mutex);
	// 2 000 000 bytes over 1600 ms: 1 250 000 B/s, 10000 kbit/s, minus 160.
	EXPECT_EQ(stream_->dbr_estimate_kbps, 9840);
	EXPECT_EQ(stream_->dbr_window_bytes, 2'000'000u);
}

TEST_F(DynamicBitrate, WindowDropsItsOldestSampleBeyondTwoSeconds)
{
	const uint64_t start = 1'000'000'000ULL;
	pthread_mutex_lock(&stream_->dbr_mutex);
	for (int i = 0; i < 30; i++) {
		uint64_t t = start + static_cast<uint64_t>(i) * 100'000'000ULL;
		sent_frame_sample s{t, t + 1'000'000, 10'000};
		record_sent_frame(stream_, &s);
	}
	pthread_mutex_unlock(&stream_->dbr_mutex);
	size_t samples = stream_->dbr_window.size / sizeof(sent_frame_sample);
	EXPECT_LE(samples, 21u);
	EXPECT_EQ(stream_->dbr_window_bytes, samples * 10'000u);
	// ~ 10 000 bytes per 100 ms = 800 kbit/s, minus the audio.
	EXPECT_NEAR(stream_->dbr_estimate_kbps, 800 - 160, 50);
}

TEST_F(DynamicBitrate, TinyEstimatesStayAboveTheFloor)
{
	const uint64_t start = 1'000'000'000ULL;
	sent_frame_sample a{start, start + 1'000'000, 100};
	sent_frame_sample b{start + 1'500'000'000ULL, start + 1'600'000'000ULL, 100};
	pthread_mutex_lock(&stream_->dbr_mutex);
	record_sent_frame(stream_, &a);
	record_sent_frame(stream_, &b);
	pthread_mutex_unlock(&stream_->dbr_mutex);
	EXPECT_EQ(stream_->dbr_estimate_kbps, 50);
}

} // namespace
