// The packet intake and frame dropping: what is queued, what is dropped and
// what congestion is reported, packet by packet.
#include "queue_fixture.h"

#include "blog_capture.h"

namespace {

auto *env = quarn::host::install_host_environment({});

using quarn::test::QueueTest;

constexpr int64_t ms = 1000;

TEST_F(QueueTest, FewerThanFivePacketsNeverCountAsCongestion)
{
	video(0, 3, true);
	video(100 * ms, 0);
	video(5000 * ms, 0);
	audio(5000 * ms);
	stream_->congestion = 0.7f;
	video(6000 * ms, 0); // its check sees four queued packets
	EXPECT_EQ(queued().size(), 5u);
	EXPECT_EQ(stream_->frames_dropped, 0);
	EXPECT_FLOAT_EQ(rtmp_stream_congestion(stream_), 0.0f);
}

TEST_F(QueueTest, KeyframesAndAudioAloneLeaveCongestionAsItWas)
{
	for (int i = 0; i < 6; i++) {
		video(i * 1000 * ms, 3, true);
		audio(i * 1000 * ms);
	}
	stream_->congestion = 0.42f;
	video(7000 * ms, 3, true);
	EXPECT_EQ(stream_->frames_dropped, 0);
	EXPECT_EQ(queued_video(), 7u);
	EXPECT_FLOAT_EQ(stream_->congestion, 0.42f);
}

struct ThresholdCase {
	int64_t newest_dts;
	float congestion;
	int dropped;
	int floor;
};

class DropThreshold : public QueueTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(DropThreshold, DisposableFramesGoOnlyBeyondTheThreshold)
{
	const ThresholdCase &c = GetParam();
	video(0, 3, true);
	video(100 * ms, 2);
	video(200 * ms, 0);
	video(300 * ms, 1);
	audio(300 * ms);
	video(c.newest_dts, 2);
	// A disposable arrival: queued at floor 0, refused at floor 2.
	video(c.newest_dts + 10 * ms, 0);

	EXPECT_FLOAT_EQ(stream_->congestion, c.congestion);
	EXPECT_EQ(stream_->frames_dropped, c.dropped);
	EXPECT_EQ(stream_->priority_floor, c.floor);
	EXPECT_FLOAT_EQ(rtmp_stream_congestion(stream_), c.floor > 0 ? 1.0f : c.congestion);
}

INSTANTIATE_TEST_SUITE_P(
	Spans, DropThreshold,
	::testing::Values(
		// Queued video spanning exactly the threshold: congestion 1, no drop.
		ThresholdCase{800 * ms, 1.0f, 0, 0},
		// One microsecond more: priorities 0 and 1 go, the floor is 2, and
		// the disposable arrival is refused too.
		ThresholdCase{800 * ms + 1, 700001.0f / 700000.0f, 3, 2}));

TEST_F(QueueTest, PframePassKeepsOnlyKeyframesUntilTheNextOne)
{
	video(0, 3, true);
	for (int i = 1; i <= 10; i++) {
		video(i * 100 * ms, 2);
		audio(i * 100 * ms);
	}
	// The newest queued frame now lies 900 ms + 1 us after the oldest
	// non-key frame (100 ms): beyond the P-frame threshold, so the next
	// arrival triggers the P-frame pass.
	video(1000 * ms + 1, 2);
	EXPECT_EQ(stream_->frames_dropped, 0);
	video(1050 * ms, 2);
	EXPECT_EQ(stream_->priority_floor, 3);
	EXPECT_EQ(queued_video(), 1u) << "only the keyframe stays";
	int dropped = stream_->frames_dropped;
	EXPECT_EQ(dropped, 12); // eleven queued frames and the arrival

	video(1100 * ms, 2);
	video(1200 * ms, 1);
	EXPECT_EQ(stream_->frames_dropped, dropped + 2);
	video(1300 * ms, 3, true);
	EXPECT_EQ(stream_->priority_floor, 0);
	video(1400 * ms, 2);
	EXPECT_EQ(queued_video(), 3u);
}

TEST_F(QueueTest, AudioSurvivesEveryPassInOrder)
{
	video(0, 3, true);
	for (int i = 1; i <= 12; i++) {
		video(i * 100 * ms, i % 3);
		audio(i * 100 * ms + 1);
	}
	ASSERT_GT(stream_->frames_dropped, 0);
	std::vector<int64_t> audio_times;
	for (auto &[type, dts] : queued()) {
		if (type == OBS_ENCODER_AUDIO)
			audio_times.push_back(dts);
	}
	ASSERT_EQ(audio_times.size(), 12u);
	for (int i = 0; i < 12; i++)
		EXPECT_EQ(audio_times[i], (i + 1) * 100 * ms + 1);
}

// Encoders that deliver no priorities at all: a keyframe counts as the
// highest priority, so video comes back at the next keyframe instead of
// staying refused for the rest of the connection.
TEST_F(QueueTest, VideoWithoutPrioritiesResumesAtTheNextKeyframe)
{
	video(0, 0, true);
	for (int i = 1; i <= 10; i++)
		video(i * 100 * ms, 0);
	// The tenth arrival saw 800 ms of queued video: every non-key frame went,
	// itself included; the keyframe stays.
	EXPECT_EQ(stream_->frames_dropped, 10);
	EXPECT_EQ(queued_video(), 1u);
	EXPECT_GE(stream_->priority_floor, 2);

	video(1100 * ms, 0);
	EXPECT_EQ(stream_->frames_dropped, 11);
	video(1200 * ms, 0, true);
	EXPECT_EQ(stream_->priority_floor, 0);
	video(1300 * ms, 0);
	EXPECT_EQ(stream_->frames_dropped, 11);
	EXPECT_EQ(queued_video(), 3u);
}

TEST_F(QueueTest, InactiveOrDisconnectedOutputsIgnorePackets)
{
	os_atomic_set_bool(&stream_->is_active, false);
	video(0, 3, true);
	EXPECT_TRUE(queued().empty());

	os_atomic_set_bool(&stream_->is_active, true);
	os_atomic_set_bool(&stream_->is_disconnected, true);
	audio(0);
	EXPECT_TRUE(queued().empty());
}

TEST_F(QueueTest, EmptyPacketReportsAnEncoderFailure)
{
	rtmp_stream_encoded_packet(stream_, nullptr);
	EXPECT_TRUE(os_atomic_load_bool(&stream_->has_encode_error));
	EXPECT_TRUE(os_sem_wait(stream_->send_semaphore) == 0) << "the send thread is woken";
	EXPECT_TRUE(queued().empty());
}

TEST_F(QueueTest, FirstVideoSetsTheDtsOffsetAndEachPacketPostsOnce)
{
	audio(1000 * ms);
	EXPECT_FALSE(stream_->first_video_seen);
	video(2500 * ms, 3, true);
	video(2600 * ms, 2);
	EXPECT_TRUE(stream_->first_video_seen);
	EXPECT_EQ(stream_->dts_offset_ms, 2500);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(os_sem_wait(stream_->send_semaphore), 0);

	encoder_packet taken;
	ASSERT_TRUE(take_queued_packet(stream_, &taken));
	EXPECT_EQ(taken.type, OBS_ENCODER_AUDIO);
	obs_encoder_packet_release(&taken);
}

TEST_F(QueueTest, ReleasingTheQueueLogsTheCount)
{
	quarn::test::BlogCapture log;
	video(0, 3, true);
	audio(0);
	release_queued_packets(stream_);
	EXPECT_TRUE(queued().empty());
	EXPECT_TRUE(log.contains("Freeing 2 remaining packets")) << log.all();
	release_queued_packets(stream_);
	EXPECT_EQ(log.count("remaining packets"), 1);
}

} // namespace
