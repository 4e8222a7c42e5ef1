// The packet intake and frame dropping: what is queued, what is dropped and
// what congestion is reported, packet by packet.
#include "queue_fixture.h"

#include "send_path.h"
#include "tests/support/blog_capture.h"

namespace {

auto *env = quarn::test::install_host_environment({});

using quarn::test::QueueTest;

constexpr int64_t ms = 1000;

TEST_F(QueueTest, FewerThanFivePacketsNeverCountAsCongestion)
{
	congestion_then_empty(490 * ms);
	ASSERT_FLOAT_EQ(congestion(), 0.7f);
	video(0, 3, true);
	video(100 * ms, 0);
	video(5000 * ms, 0);
	audio(5000 * ms);
	video(6000 * ms, 0); // its check sees four queued packets
	EXPECT_EQ(queued().size(), 5u);
	EXPECT_EQ(frames_dropped(), 0);
	EXPECT_FLOAT_EQ(rtmp_stream_congestion(m_stream), 0.0f);
}

TEST_F(QueueTest, KeyframesAndAudioAloneLeaveCongestionAsItWas)
{
	// Non-key frames in front measure 294 ms of queued video (0.42 of the
	// threshold); once they were sent only keyframes and audio remain.
	video(0, 3, true);
	for (int64_t t : {1, 2, 3})
		video(t, 2);
	video(100 * ms, 3, true);
	audio(100 * ms);
	video(200 * ms, 3, true);
	audio(200 * ms);
	video(294 * ms + 1, 3, true);
	video(294 * ms + 2, 3, true);
	take(4);
	ASSERT_FLOAT_EQ(congestion(), 0.42f);
	video(7000 * ms, 3, true);
	EXPECT_EQ(frames_dropped(), 0);
	EXPECT_EQ(queued_video(), 5u);
	EXPECT_FLOAT_EQ(congestion(), 0.42f);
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

	EXPECT_FLOAT_EQ(congestion(), c.congestion);
	EXPECT_EQ(frames_dropped(), c.dropped);
	EXPECT_EQ(priority_floor(), c.floor);
	EXPECT_FLOAT_EQ(rtmp_stream_congestion(m_stream), c.floor > 0 ? 1.0f : c.congestion);
}

INSTANTIATE_TEST_SUITE_P(
	Spans, DropThreshold,
	::testing::Values(
		// Queued video spanning exactly the threshold: congestion 1, no drop.
		ThresholdCase{800 * ms, 1.0f, 0, 0},
		// One microsecond more: priorities 0 and 1 go, the floor is 2, and
		// the disposable arrival is refused too.
		ThresholdCase{800 * ms + 1, 700001.0f / 700000.0f, 3, 2}));

// Bytes already written but not yet sent are lag the queue does not hold:
// without dynamic bitrate the span the passes measure takes them in, at the
// stream's bitrate. Under dynamic bitrate the lowering answers the lag and
// the passes look at the queue alone.
struct BacklogCase {
	uint32_t unsent_bytes;
	bool dynamic_bitrate;
	float congestion;
	int dropped;
};

class SendBacklog : public QueueTest, public ::testing::WithParamInterface<BacklogCase> {};

TEST_P(SendBacklog, CountsTowardTheMeasuredSpan)
{
	const BacklogCase &c = GetParam();
	__atomic_store_n(&m_stream->send_path.ops, &plain_send_path, __ATOMIC_RELEASE);
	send_backlog_begin(m_stream, 8000); // 1000 bytes a millisecond
	__atomic_store_n(&m_stream->send_path.kernel_unsent, c.unsent_bytes, __ATOMIC_RELAXED);
	dynamic_bitrate_begin(&m_stream->dbr, c.dynamic_bitrate, 7840, 160);

	video(0, 3, true);
	video(100 * ms, 2);
	video(200 * ms, 0);
	video(300 * ms, 1);
	audio(300 * ms);
	video(700 * ms, 2); // 600 ms of queued video from the first non-keyframe
	video(710 * ms, 0);

	EXPECT_FLOAT_EQ(congestion(), c.congestion);
	EXPECT_EQ(frames_dropped(), c.dropped);
}

INSTANTIATE_TEST_SUITE_P(
	Backlogs, SendBacklog,
	::testing::Values(BacklogCase{0, false, 600.0f / 700.0f, 0},
			  // 100 ms unsent: the span reaches the threshold exactly.
			  BacklogCase{100000, false, 1.0f, 0},
			  // One byte more passes it: priorities 0 and 1 go, and the
			  // disposable arrival is refused.
			  BacklogCase{100001, false, 700001.0f / 700000.0f, 3},
			  BacklogCase{400000, true, 600.0f / 700.0f, 0}));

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
	EXPECT_EQ(frames_dropped(), 0);
	video(1050 * ms, 2);
	EXPECT_EQ(priority_floor(), 3);
	EXPECT_EQ(queued_video(), 1u) << "only the keyframe stays";
	int dropped = frames_dropped();
	EXPECT_EQ(dropped, 12); // eleven queued frames and the arrival

	video(1100 * ms, 2);
	video(1200 * ms, 1);
	EXPECT_EQ(frames_dropped(), dropped + 2);
	video(1300 * ms, 3, true);
	EXPECT_EQ(priority_floor(), 0);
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
	ASSERT_GT(frames_dropped(), 0);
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
	EXPECT_EQ(frames_dropped(), 10);
	EXPECT_EQ(queued_video(), 1u);
	EXPECT_GE(priority_floor(), 2);

	video(1100 * ms, 0);
	EXPECT_EQ(frames_dropped(), 11);
	video(1200 * ms, 0, true);
	EXPECT_EQ(priority_floor(), 0);
	video(1300 * ms, 0);
	EXPECT_EQ(frames_dropped(), 11);
	EXPECT_EQ(queued_video(), 3u);
}

// The host counts every video packet it hands over as a frame of the
// output; one that comes after the session ended is counted as never sent:
// after a stop as discarded at the stop, after a loss as unsent at the loss.
TEST_F(QueueTest, InactiveOrDisconnectedOutputsIgnorePacketsAndCountTheVideo)
{
	os_atomic_set_bool(&m_stream->is_active, false);
	video(0, 3, true);
	video(33, 1, false);
	audio(0);
	EXPECT_TRUE(queued().empty());
	EXPECT_EQ(m_stream->report.video_frames_discarded_at_stop, 2);
	EXPECT_EQ(m_stream->report.video_frames_unsent_at_loss, 0);

	os_atomic_set_bool(&m_stream->is_active, true);
	os_atomic_set_bool(&m_stream->is_disconnected, true);
	audio(0);
	video(66, 1, false);
	EXPECT_TRUE(queued().empty());
	EXPECT_EQ(m_stream->report.video_frames_discarded_at_stop, 2);
	EXPECT_EQ(m_stream->report.video_frames_unsent_at_loss, 1);
	EXPECT_EQ(m_stream->report.video_frames_sent, 0);
}

// A first video packet whose time base has no meaning (0, or below 0) sets
// the stream's offset to 0 rather than dividing by it or running the
// offset backwards.
TEST_F(QueueTest, FirstVideoWithoutAValidTimeBaseSetsOffsetZero)
{
	for (int32_t den : {0, -1, -1000}) {
		SCOPED_TRACE(den);
		m_stream->first_video_seen = false;
		m_stream->dts_offset_ms = 12345;
		encoder_packet p = quarn::test::make_packet(OBS_ENCODER_VIDEO, 2500 * ms, true, 3);
		p.timebase_den = den;
		p.dts = 2500;
		deliver(p);
		EXPECT_TRUE(m_stream->first_video_seen);
		EXPECT_EQ(m_stream->dts_offset_ms, 0);
		take(1);
	}
}

TEST_F(QueueTest, EmptyPacketReportsAnEncoderFailure)
{
	rtmp_stream_encoded_packet(m_stream, nullptr);
	EXPECT_TRUE(os_atomic_load_bool(&m_stream->has_encode_error));
	EXPECT_TRUE(os_sem_wait(m_stream->send_semaphore) == 0) << "the send thread is woken";
	EXPECT_TRUE(queued().empty());
}

TEST_F(QueueTest, FirstVideoSetsTheDtsOffsetAndEachPacketPostsOnce)
{
	audio(1000 * ms);
	EXPECT_FALSE(m_stream->first_video_seen);
	video(2500 * ms, 3, true);
	video(2600 * ms, 2);
	EXPECT_TRUE(m_stream->first_video_seen);
	EXPECT_EQ(m_stream->dts_offset_ms, 2500);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(os_sem_wait(m_stream->send_semaphore), 0);

	encoder_packet taken;
	ASSERT_TRUE(packet_queue_take(&m_stream->packet_queue, &taken));
	EXPECT_EQ(taken.type, OBS_ENCODER_AUDIO);
	obs_encoder_packet_release(&taken);
}

TEST_F(QueueTest, ReleasingTheQueueLogsTheCount)
{
	quarn::test::BlogCapture log;
	video(0, 3, true);
	audio(0);
	release_queued_packets(m_stream);
	EXPECT_TRUE(queued().empty());
	EXPECT_TRUE(log.contains("Freeing 2 remaining packets")) << log.all();
	release_queued_packets(m_stream);
	EXPECT_EQ(log.count("remaining packets"), 1);
}

// A video packet holding one picture slice of the given NAL unit type, as
// an Annex-B access unit.
encoder_packet hevc_picture(int64_t dts_usec, int nal_type, int drop_priority)
{
	bool irap = nal_type >= 16 && nal_type <= 23;
	encoder_packet p =
		quarn::test::make_packet(OBS_ENCODER_VIDEO, dts_usec, irap, drop_priority, 40);
	const uint8_t start[] = {0, 0, 0, 1, uint8_t(nal_type << 1), 1};
	std::memcpy(p.data, start, sizeof(start));
	return p;
}

class LeadingPictures : public QueueTest {
protected:
	void picture(int64_t dts_usec, int nal_type, int drop_priority)
	{
		deliver(hevc_picture(dts_usec, nal_type, drop_priority));
	}
	// A P-frame pass: the queue holds more than 900 ms of video.
	void pframe_pass()
	{
		picture(0, 19, 3);
		for (int i = 1; i <= 11; i++)
			picture(i * 100 * ms, 1, 2);
		picture(1150 * ms, 1, 2);
		ASSERT_EQ(priority_floor(), 3);
	}
};

constexpr int kTrailR = 1, kRadlN = 6, kRaslN = 8, kRaslR = 9, kBlaWLp = 16, kIdrWRadl = 19,
	      kCra = 21;

TEST_F(LeadingPictures, AfterAPframePassTheRaslPicturesOfTheCraResumedAtGo)
{
	pframe_pass();
	int dropped = frames_dropped();
	picture(1200 * ms, kCra, 3);
	EXPECT_EQ(priority_floor(), 0);
	// Its leading pictures refer to pictures before it, which are gone.
	picture(1210 * ms, kRaslR, 2);
	picture(1220 * ms, kRaslN, 0);
	EXPECT_EQ(frames_dropped(), dropped + 2);
	// The first trailing picture ends it; nothing after is judged so.
	picture(1230 * ms, kTrailR, 2);
	picture(1240 * ms, kRaslN, 0);
	EXPECT_EQ(frames_dropped(), dropped + 2);
	EXPECT_EQ(queued_video(), 4u) << "the kept IDR, the CRA and two after it";
}

TEST_F(LeadingPictures, ABlaPictureWithLeadingPicturesIsTreatedAlike)
{
	pframe_pass();
	int dropped = frames_dropped();
	picture(1200 * ms, kBlaWLp, 3);
	picture(1210 * ms, kRaslN, 0);
	picture(1220 * ms, kTrailR, 2);
	EXPECT_EQ(frames_dropped(), dropped + 1);
}

TEST_F(LeadingPictures, IdrPicturesAndPicturesDecodableFromThemStay)
{
	pframe_pass();
	int dropped = frames_dropped();
	picture(1200 * ms, kIdrWRadl, 3);
	picture(1210 * ms, kRadlN, 0);
	picture(1220 * ms, kTrailR, 2);
	EXPECT_EQ(frames_dropped(), dropped);
}

TEST_F(LeadingPictures, WithoutAPframePassLeadingPicturesStay)
{
	// Nothing was dropped before this CRA picture: its leading pictures
	// find their references.
	picture(0, kIdrWRadl, 3);
	picture(100 * ms, kTrailR, 2);
	picture(200 * ms, kCra, 3);
	picture(210 * ms, kRaslN, 0);
	EXPECT_EQ(frames_dropped(), 0);
}

TEST_F(LeadingPictures, AfterABframePassLeadingPicturesStay)
{
	// A B-frame pass drops only pictures nothing refers to.
	picture(0, kIdrWRadl, 3);
	picture(100 * ms, kTrailR, 2);
	for (int64_t dts : {200, 300, 400, 500, 600, 700, 800, 810})
		picture(dts * ms, 0, 0);
	picture(820 * ms, 0, 0);
	ASSERT_EQ(priority_floor(), 2);
	int dropped = frames_dropped();
	picture(830 * ms, kCra, 3);
	picture(840 * ms, kRaslR, 2);
	EXPECT_EQ(frames_dropped(), dropped);
}

} // namespace
