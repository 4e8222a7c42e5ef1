// Dynamic bitrate arithmetic on a record whose video encoder claims the
// capability: the measured rate, lowering, the raise steps and the undo.
// The state's clock is a fake one the tests move, so the 30 s waits take no
// real time; the estimate comes from sent-packet samples as the send thread
// records them.
#include "queue_fixture.h"

#include "tests/support/blog_capture.h"
#include "tests/support/small_tcp_pair.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include "dynamic_bitrate.h"
#include "link_estimate.h"
#include "throttled_link_readings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using quarn::test::QueueTest;

constexpr int64_t ms = 1000;
constexpr uint64_t kMsNs = 1'000'000ULL;

uint64_t g_fake_now_ns = 0;
uint64_t fake_clock()
{
	return g_fake_now_ns;
}

class DynamicBitrate : public QueueTest {
protected:
	void SetUp() override
	{
		QueueTest::SetUp();
		g_fake_now_ns = 100'000 * kMsNs;
		m_dbr = &m_stream->dbr;
		dynamic_bitrate_set_clock(m_dbr, fake_clock);
		dynamic_bitrate_begin(m_dbr, true, 6000, 160);
	}

	void TearDown() override
	{
		dynamic_bitrate_set_clock(m_dbr, nullptr);
		QueueTest::TearDown();
	}

	// Sends recorded over one second that make the estimate `estimate_kbps`
	// (audio included in what was sent); 0 records one short send into an
	// empty window, too short a span for any estimate.
	void measure(int32_t estimate_kbps)
	{
		uint64_t now = g_fake_now_ns;
		if (estimate_kbps == 0) {
			ASSERT_EQ(dynamic_bitrate_window_samples(m_dbr), 0u);
			sent_frame_sample s{now, now + kMsNs, 1000};
			record_sent_frame(m_dbr, &s);
			ASSERT_EQ(dynamic_bitrate_estimate_kbps(m_dbr), 0);
			return;
		}
		size_t bytes = static_cast<size_t>(estimate_kbps + 160) * 125;
		sent_frame_sample a{now, now + kMsNs, bytes / 2};
		sent_frame_sample b{now + 500 * kMsNs, now + 1000 * kMsNs, bytes - bytes / 2};
		record_sent_frame(m_dbr, &a);
		record_sent_frame(m_dbr, &b);
		ASSERT_EQ(dynamic_bitrate_estimate_kbps(m_dbr), estimate_kbps);
	}

	// Samples every 20 ms for `ms_long` ms whose delivery rate is `rate`
	// bytes per second, measuring the link or not, with `backlog` bytes
	// written but not yet through the link; the clock moves on. With
	// `acked`, the acknowledged bytes grow at that rate too.
	void feed(uint64_t rate, bool of_link, int ms_long, uint64_t backlog = 0,
		  bool acked = false)
	{
		for (int t = 0; t < ms_long; t += 20) {
			uint64_t now = g_fake_now_ns;
			m_acked += rate / 50;
			sent_frame_sample s{now, now, 1000, acked ? m_acked : 0, rate, of_link, backlog};
			record_sent_frame(m_dbr, &s);
			g_fake_now_ns = now + 20 * kMsNs;
		}
	}

	// A stream below the link's rate until `until_ns`: what it sends does
	// not measure the link, but a keyframe every 2 s fills the link for
	// 150 ms at `link_rate` (0: the link is never filled).
	void stream_until(uint64_t until_ns, uint64_t link_rate)
	{
		while (g_fake_now_ns + 2'000 * kMsNs <= until_ns) {
			if (link_rate)
				feed(link_rate, true, 150, 0, true);
			feed(100'000, false, link_rate ? 1850 : 2000, 0, true);
		}
		feed(100'000, false, static_cast<int>((until_ns - g_fake_now_ns) / kMsNs), 0, true);
	}

	// A video packet arrives now.
	void arrive()
	{
		video(m_next_dts, 3, true);
		m_next_dts += 10 * ms;
	}

	// Queues five packets whose video spans 250 ms behind the oldest non-key
	// frame, then one more arrival, whose check sees that span.
	void congest()
	{
		video(0, 3, true);
		for (int64_t t : {10, 20, 30, 260, 270})
			video(t * ms, 2);
		m_next_dts = 280 * ms;
	}

	// The planned raise falls due, and one more video packet arrives.
	void raise_due()
	{
		uint64_t deadline = dynamic_bitrate_raise_deadline_ns(m_dbr);
		ASSERT_NE(deadline, 0u) << "a raise is planned";
		g_fake_now_ns = deadline;
		video(m_next_dts, 3, true);
		m_next_dts += 10 * ms;
	}

	// The "bitrate" the video encoder's settings now hold (the encoder is
	// not running here, so only its settings change).
	int64_t encoder_bitrate()
	{
		obs_data_t *settings = obs_encoder_get_settings(m_rig.video_encoder());
		int64_t bitrate = obs_data_get_int(settings, "bitrate");
		obs_data_release(settings);
		return bitrate;
	}

	int32_t current() { return dynamic_bitrate_current_kbps(m_dbr); }

	dynamic_bitrate *m_dbr = nullptr;
	int64_t m_next_dts = 0;
	uint64_t m_acked = 1;
};

TEST_F(DynamicBitrate, LowersToTheLinkLessTheDrainThenRaisesBackInTenPercentSteps)
{
	quarn::test::BlogCapture log;
	measure(3456);
	congest();
	// What the link carries, 3456 + 160 kbit/s, less 3 % so that its queue
	// empties: 3347, a multiple of 10: 3340. Less what the 250 ms of queued
	// video made at 6160 kbit/s take to drain in 5 s: 308 kbit/s.
	EXPECT_EQ(current(), 3030);
	EXPECT_TRUE(log.contains("bitrate decreased to: 3030")) << log.all();
	EXPECT_EQ(encoder_bitrate(), 3030);
	EXPECT_EQ(frames_dropped(), 0) << "dynamic bitrate never drops";
	uint64_t raise_at = g_fake_now_ns + 30'000 * kMsNs;
	EXPECT_EQ(dynamic_bitrate_raise_deadline_ns(m_dbr), raise_at);

	// Drained: back up to what the link carries; the raise keeps its time.
	release_queued_packets(m_stream);
	video(m_next_dts, 3, true);
	m_next_dts += 10 * ms;
	EXPECT_EQ(current(), 3340);
	EXPECT_TRUE(log.contains("bitrate revised to: 3340")) << log.all();
	EXPECT_EQ(encoder_bitrate(), 3340);
	EXPECT_EQ(dynamic_bitrate_raise_deadline_ns(m_dbr), raise_at);

	for (int step : {3940, 4540, 5140, 5740}) {
		g_fake_now_ns = dynamic_bitrate_raise_deadline_ns(m_dbr) - 1;
		video(m_next_dts, 3, true);
		EXPECT_EQ(current(), step - 600) << "not before the 30 s are up";
		raise_due();
		EXPECT_EQ(current(), step);
		EXPECT_TRUE(log.contains("bitrate increased to: " + std::to_string(step) +
					 ", waiting"));
		EXPECT_EQ(encoder_bitrate(), step);
	}
	raise_due();
	EXPECT_EQ(current(), 6000);
	EXPECT_TRUE(log.contains("bitrate increased to: 6000, done"));
	EXPECT_EQ(dynamic_bitrate_raise_deadline_ns(m_dbr), 0u);

	EXPECT_EQ(encoder_bitrate(), 6000);
}

struct LowerCase {
	int32_t previous; // lowered to this, then raised once; 0 = no raise
	int32_t estimate;
	int32_t expected; // bitrate afterwards
	bool changed;
};

// The estimate whose fit (97 % of it and the 160 kbit/s of audio, less the
// audio, to a multiple of 10) is `kbps`.
int32_t estimate_fitting(int32_t kbps)
{
	return ((kbps + 160) * 100 + 96) / 97 - 160;
}

class DynamicLowering : public DynamicBitrate, public ::testing::WithParamInterface<LowerCase> {};

TEST_P(DynamicLowering, FollowsTheEstimateOrUndoesTheLastRaise)
{
	const LowerCase &c = GetParam();
	if (c.previous) {
		measure(estimate_fitting(c.previous));
		ASSERT_TRUE(dbr_try_lower(m_dbr));
		ASSERT_EQ(current(), c.previous);
		g_fake_now_ns = dynamic_bitrate_raise_deadline_ns(m_dbr);
		dbr_try_raise(m_dbr);
		ASSERT_EQ(dynamic_bitrate_previous_kbps(m_dbr), c.previous);
	}
	int32_t before = current();
	measure(c.estimate);
	bool changed = dbr_try_lower(m_dbr);
	EXPECT_EQ(changed, c.changed);
	EXPECT_EQ(current(), changed ? c.expected : before);
	if (changed) {
		EXPECT_EQ(dynamic_bitrate_previous_kbps(m_dbr), 0);
	}
}

// Nothing queued when these lower: no drain.
INSTANTIATE_TEST_SUITE_P(
	Cases, DynamicLowering,
	::testing::Values(LowerCase{0, 3456, 3340, true},  // 97 % of the link, to a multiple of 10
			  LowerCase{0, 80, 70, true},      // 72, rounded down
			  LowerCase{0, 52, 50, true},      // 45 after rounding, raised to 50
			  LowerCase{0, 6000, 6000, false}, // at the current rate: no change
			  LowerCase{0, 7000, 6000, false}, // above it: no change
			  LowerCase{0, 0, 6000, false},    // no estimate, no previous
			  LowerCase{5400, 0, 5400, true},  // no estimate: undo the raise
			  LowerCase{5400, 6500, 5400, true}));

TEST_F(DynamicBitrate, QueuedVideoAfterARaiseReturnsToThePreviousRateAndBacksOff)
{
	quarn::test::BlogCapture log;
	measure(3580);
	ASSERT_TRUE(dbr_try_lower(m_dbr));
	ASSERT_EQ(current(), 3460);
	measure(0);
	raise_due();
	ASSERT_EQ(current(), 4060);
	ASSERT_EQ(dynamic_bitrate_previous_kbps(m_dbr), 3460);
	release_queued_packets(m_stream);

	congest();
	EXPECT_TRUE(log.contains("going back to prev bitrate"));
	EXPECT_EQ(current(), 3460);
	EXPECT_EQ(dynamic_bitrate_previous_kbps(m_dbr), 0);
	// The link did not take the raise: the next one waits twice as long.
	EXPECT_EQ(dynamic_bitrate_raise_deadline_ns(m_dbr), g_fake_now_ns + 60'000 * kMsNs)
		<< "a new raise is planned";

	// After that raise, the waits are the usual 30 s again.
	release_queued_packets(m_stream);
	raise_due();
	EXPECT_EQ(current(), 4060);
	EXPECT_EQ(dynamic_bitrate_raise_deadline_ns(m_dbr), g_fake_now_ns + 30'000 * kMsNs);
}

TEST_F(DynamicBitrate, NoLoweringWithFewerThanFiveQueued)
{
	measure(1000);
	video(0, 3, true);
	video(100 * ms, 2);
	video(2000 * ms, 2);
	video(4000 * ms, 2);
	video(6000 * ms, 2); // four queued when this one arrives
	EXPECT_EQ(current(), 6000);
}

TEST_F(DynamicBitrate, MeasuredRateMinusAudio)
{
	const uint64_t start = 5'000'000'000ULL;
	sent_frame_sample first{start, start + 10'000'000, 1'000'000};
	sent_frame_sample second{start + 800'000'000, start + 1'600'000'000, 1'000'000};
	record_sent_frame(m_dbr, &first);
	// 10 ms of sends: too short a span for an estimate.
	EXPECT_EQ(dynamic_bitrate_estimate_kbps(m_dbr), 0);
	record_sent_frame(m_dbr, &second);
	// 2 000 000 bytes over 1600 ms: 1 250 000 B/s, 10000 kbit/s, minus 160.
	EXPECT_EQ(dynamic_bitrate_estimate_kbps(m_dbr), 9840);
	EXPECT_EQ(dynamic_bitrate_window_bytes(m_dbr), 2'000'000u);
}

TEST_F(DynamicBitrate, WindowDropsItsOldestSampleBeyondTwoSeconds)
{
	const uint64_t start = 1'000'000'000ULL;
	for (int i = 0; i < 30; i++) {
		uint64_t t = start + static_cast<uint64_t>(i) * 100'000'000ULL;
		sent_frame_sample s{t, t + 1'000'000, 10'000};
		record_sent_frame(m_dbr, &s);
	}
	size_t samples = dynamic_bitrate_window_samples(m_dbr);
	EXPECT_LE(samples, 21u);
	EXPECT_EQ(dynamic_bitrate_window_bytes(m_dbr), samples * 10'000u);
	// ~ 10 000 bytes per 100 ms = 800 kbit/s, minus the audio.
	EXPECT_NEAR(dynamic_bitrate_estimate_kbps(m_dbr), 800 - 160, 50);
}

// What the server acknowledged is the link's rate, whatever the sizes of the
// packets written say (the system's buffers take in more than the link
// carries while they fill).
TEST_F(DynamicBitrate, AcknowledgedBytesMakeTheEstimateWhereKnown)
{
	const uint64_t start = 1'000'000'000ULL;
	// 500 000 bytes written within 1 s, of which the link carried 200 000:
	// 1600 kbit/s, less 160 for the audio.
	sent_frame_sample a{start, start + kMsNs, 250'000, 10'000};
	sent_frame_sample b{start + 999 * kMsNs, start + 1001 * kMsNs, 250'000, 210'000};
	record_sent_frame(m_dbr, &a);
	record_sent_frame(m_dbr, &b);
	EXPECT_EQ(dynamic_bitrate_estimate_kbps(m_dbr), 1440);

	// Where one end does not know (a new connection's count, or a system
	// that does not count), the sizes make it: 4000 kbit/s less 160.
	dynamic_bitrate_begin(m_dbr, true, 6000, 160);
	sent_frame_sample c{start, start + kMsNs, 250'000, 0};
	sent_frame_sample d{start + 999 * kMsNs, start + 1000 * kMsNs, 250'000, 210'000};
	record_sent_frame(m_dbr, &c);
	record_sent_frame(m_dbr, &d);
	EXPECT_EQ(dynamic_bitrate_estimate_kbps(m_dbr), 3840);
}

// The link's rate from the connection's TCP state. Where the system counts
// the bytes acknowledged, they make it, over the link's current busy run
// within the last two seconds: its own delivery-rate measurements, which
// read high, do not count, and while a timed-out retransmission is waited
// for the count stalls and then jumps, which does not count either. Without
// that count the median of its measurements that measured the link over the
// two seconds makes it. Times the stream sends less than the link takes say
// nothing of the link, and end the run: a link that falls from a rate the
// stream did not fill is measured from the fall on.
// `unread`: busy, but no reading is taken (the socket loop reads only
// after a send, and a retransmission waited for sends nothing).
enum class Link { idle, busy, recovering, unread };

struct Span {
	uint64_t rate; // bytes per second delivered
	Link link;
	int ms;
	// The peer's acknowledgements come in bunches this far apart (0: at
	// every reading), as from a peer whose window opens now and then.
	int bunch_ms = 0;
};

struct RateCase {
	const char *name;
	bool acked_known;
	std::vector<Span> spans;
	int32_t estimate;
};

void PrintTo(const RateCase &c, std::ostream *os)
{
	*os << c.name;
}

class LinkRate : public DynamicBitrate, public ::testing::WithParamInterface<RateCase> {};

TEST_P(LinkRate, ComesFromWhatTheBusyLinkCarried)
{
	const RateCase &c = GetParam();
	uint64_t delivered = 1000, acked = 1000;
	int step = 0;
	for (const Span &span : c.spans) {
		for (int t = 0; t < span.ms; t += 20, step++) {
			uint64_t now = g_fake_now_ns;
			delivered += span.rate / 50;
			if (span.bunch_ms == 0 || (t + 20) % span.bunch_ms == 0)
				acked = delivered;
			// With the count known, the system's own measurement reads
			// high, every other one very high.
			uint64_t measured = c.acked_known ? span.rate * (step % 2 ? 3 : 6) / 2
							  : span.rate;
			sent_frame_sample s{now, now, 1000, c.acked_known ? acked : 0, measured,
					    span.link == Link::busy};
			s.recovering = span.link == Link::recovering;
			if (span.link != Link::unread)
				record_sent_frame(m_dbr, &s);
			g_fake_now_ns = now + 20 * kMsNs;
		}
	}
	EXPECT_EQ(dynamic_bitrate_estimate_kbps(m_dbr), c.estimate);
}

// 200 000 B/s = 1600 kbit/s, less 160 for the audio: 1440.
INSTANTIATE_TEST_SUITE_P(
	Cases, LinkRate,
	::testing::Values(
		RateCase{"acked_link", true, {{200'000, Link::busy, 1000}}, 1440},
		RateCase{"acked_recovery",
			 true,
			 {{200'000, Link::busy, 500}, {0, Link::recovering, 280}, {1'400'000, Link::recovering, 20},
			  {200'000, Link::busy, 300}},
			 1440},
		// Busy for 100 ms of the two seconds only: too little to tell.
		RateCase{"acked_briefly_busy", true, {{90'000, Link::idle, 1900}, {200'000, Link::busy, 100}}, 0},
		RateCase{"acked_fall", true, {{400'000, Link::busy, 1000}, {150'000, Link::busy, 2100}}, 1040},
		// A link that fell from a rate the stream did not fill: only what
		// it carried since counts, 60 000 B/s, not the second before.
		RateCase{"acked_fall_from_idle", true, {{180'000, Link::idle, 1000}, {60'000, Link::busy, 600}},
			 320},
		// A reading that finds the link not busy for a moment (taken as
		// acknowledgements opened the window) does not end the run.
		RateCase{"acked_not_busy_a_moment",
			 true,
			 {{60'000, Link::busy, 300}, {60'000, Link::idle, 60}, {60'000, Link::busy, 300}},
			 320},
		// A link that fell, acknowledged in bunches every 300 ms: from
		// bunch to bunch (30 000 bytes over 600 ms), where the run's newest
		// 500 ms, with two bunches in it, would say 60 000 B/s, and the run
		// from its first reading (which waits for the first bunch) 45 000
		// bytes over 880 ms.
		RateCase{"acked_fall_in_bunches",
			 true,
			 {{140'000, Link::idle, 1000}, {50'000, Link::busy, 900, 300}},
			 240},
		// ... and the newest reading waits for the next bunch: that wait
		// does not count until the bunch that ends it is in.
		RateCase{"acked_fall_waiting_for_a_bunch",
			 true,
			 {{140'000, Link::idle, 1000}, {50'000, Link::busy, 1100, 300}},
			 240},
		// Retransmissions waited for between two readings: the pauses,
		// and the rises that end them, do not count, where from bunch to
		// bunch would say 300 of 600 ms carried nothing.
		RateCase{"acked_pauses_unread",
			 true,
			 {{200'000, Link::busy, 600},
			  {0, Link::unread, 300},
			  {200'000, Link::busy, 300},
			  {0, Link::unread, 300},
			  {200'000, Link::busy, 100}},
			 1440},
		// A link that fell and loses data all the time: what the system
		// measures while recovering is all there is.
		RateCase{"measured_always_recovering", false, {{150'000, Link::recovering, 1000}}, 1040},
		RateCase{"measured_link", false, {{200'000, Link::busy, 1000}}, 1440},
		RateCase{"measured_recovery",
			 false,
			 {{200'000, Link::busy, 400}, {30'000, Link::recovering, 200}, {200'000, Link::busy, 400}},
			 1440},
		RateCase{"measured_app_limited", false, {{90'000, Link::idle, 1500}}, 0},
		RateCase{"measured_ack_bursts", false, {{200'000, Link::busy, 800}, {900'000, Link::busy, 150}},
			 1440},
		RateCase{"measured_fall", false, {{400'000, Link::busy, 1000}, {150'000, Link::busy, 1100}}, 1040},
		RateCase{"measured_gone_quiet", false, {{200'000, Link::busy, 500}, {90'000, Link::idle, 2500}},
			 0}),
	[](const ::testing::TestParamInfo<RateCase> &case_info) { return case_info.param.name; });

// Readings recorded behind a link that fell to 50 000 B/s (the throttling
// proxy's closed window lets the acknowledgements through in bunches): every
// rate the filter tells from them is within a tenth of what the link carried
// after the fall, neither the faster time before it nor a bunch more or less
// than its time, and it tells one before the output lowered its bitrate.
struct RecordedFall {
	const char *name;
	const throttled_link::RecordedReading *readings;
	size_t count;
};

void PrintTo(const RecordedFall &c, std::ostream *os)
{
	*os << c.name;
}

class LinkRateAfterAFall : public ::testing::TestWithParam<RecordedFall> {};

TEST_P(LinkRateAfterAFall, IsWhatTheLinkCarriesSince)
{
	const RecordedFall &c = GetParam();
	link_rate_filter filter;
	link_rate_reset(&filter);
	const uint64_t start_ns = 5'000'000'000ULL;
	const uint64_t truth = throttled_link::kRateAfterFall;
	uint64_t rate = 0;
	for (size_t i = 0; i < c.count; i++) {
		const throttled_link::RecordedReading &r = c.readings[i];
		uint64_t at_ns = start_ns + uint64_t(r.at_us) * 1000;
		// 0 acknowledged bytes would read as unknown.
		link_rate_add(&filter, at_ns, r.delivery_rate, 1'000'000 + uint64_t(r.acked), r.of_link,
			      r.recovering);
		rate = link_rate_since(&filter, at_ns, LINK_RATE_WINDOW_NS);
		if (rate != 0) {
			EXPECT_GE(rate, truth * 9 / 10) << "at reading " << i << ", " << r.at_us << " us";
			EXPECT_LE(rate, truth * 11 / 10) << "at reading " << i << ", " << r.at_us << " us";
		}
	}
	EXPECT_NE(rate, 0u) << "no rate by the time the bitrate was lowered";
}

#define RECORDED_FALL(readings) \
	RecordedFall \
	{ \
		#readings, throttled_link::readings, std::size(throttled_link::readings) \
	}
INSTANTIATE_TEST_SUITE_P(Recorded, LinkRateAfterAFall,
			 ::testing::Values(RECORDED_FALL(kFewBunches), RECORDED_FALL(kRunRestarted),
					   RECORDED_FALL(kProbeAnswered)),
			 [](const ::testing::TestParamInfo<RecordedFall> &fall) {
				 return std::string(fall.param.name + 1);
			 });
#undef RECORDED_FALL

// A lowering takes what waits for the link out of what it carries, at most
// a tenth; once that is gone the bitrate goes back to what the link carries.
// Raises go no further than the link was last seen to carry, and are not
// made while the link has no room; a link seen faster takes them, and one
// the stream no longer fills gets the whole step.
TEST_F(DynamicBitrate, DrainsThenFillsTheLinkAndRaisesOnlyWhereItHasRoom)
{
	quarn::test::BlogCapture log;
	feed(200'000, true, 1000, 60'000);
	congest();
	// 1600 kbit/s less 3 % less the audio: 1392, 1390; 308 kbit/s would
	// drain the queue in 5 s, the tenth of 1390 is the most.
	ASSERT_EQ(current(), 1250) << log.all();
	release_queued_packets(m_stream);

	video(m_next_dts, 3, true);
	m_next_dts += 10 * ms;
	EXPECT_EQ(current(), 1250) << "60 000 bytes still on their way";
	feed(200'000, true, 100, 5'000);
	video(m_next_dts, 3, true);
	m_next_dts += 10 * ms;
	EXPECT_EQ(current(), 1390);
	EXPECT_TRUE(log.contains("bitrate revised to: 1390")) << log.all();

	// Keyframes fill the link now and then, too briefly for the estimate's
	// two seconds but often enough for ten: it is seen full at 1600.
	uint64_t deadline = dynamic_bitrate_raise_deadline_ns(m_dbr);
	stream_until(deadline, 200'000);
	arrive();
	EXPECT_EQ(dynamic_bitrate_estimate_kbps(m_dbr), 0) << "no link rate of late";
	EXPECT_EQ(current(), 1390) << "no room on the link";
	EXPECT_FALSE(log.contains("bitrate increased"));
	uint64_t retry = dynamic_bitrate_raise_deadline_ns(m_dbr);
	EXPECT_EQ(retry, g_fake_now_ns + 5'000 * kMsNs);

	// The link got faster, 2400 kbit/s: 2160 would fit it, the step of a
	// tenth of 6000 is less.
	stream_until(retry + 10'000 * kMsNs, 300'000);
	arrive();
	EXPECT_EQ(current(), 1990);
	EXPECT_TRUE(log.contains("bitrate increased to: 1990, waiting"));

	// 2590 would not fit a link last seen at 2400 ...
	stream_until(dynamic_bitrate_raise_deadline_ns(m_dbr), 300'000);
	arrive();
	EXPECT_EQ(current(), 2160);
	// ... but a link the stream no longer fills keeps no rate: the whole
	// step.
	stream_until(dynamic_bitrate_raise_deadline_ns(m_dbr), 0);
	arrive();
	EXPECT_EQ(current(), 2760);
}

// The first estimate of a congested link may come from a connection still
// finding its pace. While the queue drains the link is kept full: what it
// carries then is what the bitrate goes back up to.
TEST_F(DynamicBitrate, ARevisionFollowsWhatTheLinkCarriedWhileTheQueueDrained)
{
	quarn::test::BlogCapture log;
	feed(150'000, true, 1000, 0, true);
	congest();
	// 1200 kbit/s less 3 %, less the audio (1000), less the most a drain
	// takes.
	ASSERT_EQ(current(), 900);
	release_queued_packets(m_stream);
	feed(200'000, true, 1000, 60'000, true);
	arrive();
	EXPECT_EQ(current(), 900) << "still draining";
	feed(200'000, true, 100, 5'000, true);
	arrive();
	EXPECT_EQ(current(), 1390);
	EXPECT_TRUE(log.contains("bitrate revised to: 1390")) << log.all();
}

// A stream over a link that falls to a fraction of the configured bitrate
// for a minute and then comes back, time moved by the fake clock. The
// encoder follows a new bitrate only after a delay; the send thread writes
// while the system's buffers (the unsent bytes and the link's own queue,
// 350 ms of the link's rate) have room; the link carries at its rate and
// the server acknowledges what arrived. The system measures the delivery
// rate (or, as some systems, does not), and the link may lose data now and
// then: while it recovers, the acknowledgements stall and the delivery rate
// shows the recovery, not the link. The lag of a frame is its arrival less
// its decode time.
struct LinkCase {
	int link_kbps;
	int encoder_delay_ms;
	bool delivery_rate;
	bool losses;
};

void PrintTo(const LinkCase &c, std::ostream *os)
{
	*os << c.link_kbps << " kbit/s, encoder delay " << c.encoder_delay_ms << " ms, "
	    << (c.delivery_rate ? "delivery rate" : "acknowledged bytes")
	    << (c.losses ? ", losses" : "");
}

class DynamicBitrateOnALink : public DynamicBitrate,
			      public ::testing::WithParamInterface<LinkCase> {};

TEST_P(DynamicBitrateOnALink, SettlesJustBelowTheLinkKeepsTheLagBoundedAndClimbsBack)
{
	const LinkCase &c = GetParam();
	constexpr int kConfigured = 2500;
	constexpr uint64_t kTickNs = 10 * kMsNs;
	constexpr uint64_t kRestoreNs = 60'000 * kMsNs;
	constexpr uint64_t kEndNs = 330'000 * kMsNs;
	// A loss every 7 s, whose recovery takes 400 ms.
	constexpr uint64_t kLossEveryNs = 7'000 * kMsNs;
	constexpr uint64_t kRecoveryNs = 400 * kMsNs;
	const uint64_t start = g_fake_now_ns;
	dynamic_bitrate_begin(m_dbr, true, kConfigured, 0);
	apply_encoder_bitrate(m_dbr);
	quarn::test::BlogCapture log;

	struct InFlight {
		int64_t dts_usec;
		uint64_t last_byte; // the frame's last byte in the connection
	};
	std::deque<InFlight> in_flight;
	std::deque<std::pair<uint64_t, int64_t>> bitrate_history{{0, kConfigured}};
	// Both counts start at 1: a connection has acknowledged bytes before any
	// packet (the handshake), and 0 means unknown.
	uint64_t written = 1, delivered = 1, acked = 1, acked_at_10s = 0, acked_at_restore = 0;
	double link_bytes_per_tick = c.link_kbps * 125.0 / 100.0;
	double credit = 0;
	size_t kernel_capacity = static_cast<size_t>(c.link_kbps * 125.0 * 0.35);
	uint64_t delivery_rate = 0;
	bool rate_of_link = false, recovering_now = false;
	int64_t frame = 0;
	double max_lag_s = 0;
	int32_t settled = 0;
	int changes_after_10s = 0;
	uint64_t back_at_ns = 0;

	for (uint64_t t = 0; t < kEndNs; t += kTickNs) {
		g_fake_now_ns = start + t;
		if (t == kRestoreNs) {
			settled = current();
			acked_at_restore = acked;
			link_bytes_per_tick = 100'000 * 125.0 / 100.0;
			kernel_capacity = 4 << 20;
		}
		if (t == 10'000 * kMsNs)
			acked_at_10s = acked;
		bool recovering = c.losses && t < kRestoreNs && t % kLossEveryNs < kRecoveryNs;

		// The encoder: 30 frames a second at the bitrate it was given
		// encoder_delay_ms ago, a keyframe every 2 s, eight times the
		// size of the frames between (67 shares in 60 frames).
		while (static_cast<uint64_t>(frame) * 1'000'000'000ULL / 30 <= t) {
			uint64_t effective_at =
				t > c.encoder_delay_ms * kMsNs ? t - c.encoder_delay_ms * kMsNs : 0;
			while (bitrate_history.size() > 1 &&
			       bitrate_history[1].first <= effective_at)
				bitrate_history.pop_front();
			bool key = frame % 60 == 0;
			size_t size = static_cast<size_t>(bitrate_history.front().second) * 125 *
				      2 / 67 * (key ? 8 : 1);
			deliver(quarn::test::make_packet(OBS_ENCODER_VIDEO, frame * 1'000'000 / 30,
							 key, key ? 3 : 2, size));
			int64_t now_bitrate = encoder_bitrate();
			if (now_bitrate != bitrate_history.back().second) {
				bitrate_history.emplace_back(t, now_bitrate);
				if (t >= 10'000 * kMsNs && t < kRestoreNs)
					changes_after_10s++;
			}
			frame++;
		}

		// The send thread.
		encoder_packet p;
		while (written - acked < kernel_capacity &&
		       packet_queue_take(&m_stream->packet_queue, &p)) {
			written += p.size;
			in_flight.push_back({p.dts_usec, written});
			sent_frame_sample sample{g_fake_now_ns, g_fake_now_ns, p.size, acked};
			if (c.delivery_rate) {
				sample.delivery_rate = delivery_rate;
				sample.rate_of_link = rate_of_link;
			}
			sample.backlog_bytes = written - acked;
			sample.recovering = c.delivery_rate && recovering_now;
			record_sent_frame(m_dbr, &sample);
			obs_encoder_packet_release(&p);
		}

		// The link, and the server's acknowledgements: stalled while a
		// loss is recovered, then all at once.
		credit += link_bytes_per_tick;
		uint64_t carried =
			std::min<uint64_t>(static_cast<uint64_t>(credit), written - delivered);
		credit = std::min(credit - static_cast<double>(carried), link_bytes_per_tick);
		delivered += carried;
		bool busy = written > delivered;
		if (!recovering)
			acked = delivered;
		// The system's latest measurement: a fraction of the link's rate
		// while recovering, what was sent while the link was not kept
		// busy, and while it was, a fifth more than the link's rate (each
		// spans little more than a round trip, and acknowledgements in
		// bunches make them read high): the acknowledged bytes tell.
		if (recovering)
			delivery_rate = static_cast<uint64_t>(link_bytes_per_tick * 100 * 0.3);
		else if (carried)
			delivery_rate = busy ? static_cast<uint64_t>(link_bytes_per_tick * 120)
					     : carried * 100;
		rate_of_link = busy && !recovering;
		recovering_now = busy && recovering;

		while (!in_flight.empty() && in_flight.front().last_byte <= delivered) {
			double lag =
				static_cast<double>(t) / 1e9 - in_flight.front().dts_usec / 1e6;
			if (t >= 10'000 * kMsNs && t < kRestoreNs)
				max_lag_s = std::max(max_lag_s, lag);
			in_flight.pop_front();
		}

		if (t > kRestoreNs && !back_at_ns && current() == kConfigured)
			back_at_ns = t;
	}

	double mean_kbps = static_cast<double>(acked_at_restore - acked_at_10s) * 8 / 50'000;
	SCOPED_TRACE(::testing::PrintToString(c) + ": settled at " + std::to_string(settled) +
		     ", mean " + std::to_string(mean_kbps) + " kbit/s, lag max " +
		     std::to_string(max_lag_s) + " s, " + std::to_string(changes_after_10s) +
		     " changes after 10 s");
	EXPECT_LT(settled, c.link_kbps) << "settled below the link";
	if (c.delivery_rate) {
		// Within the margin of the link, however the acknowledgements
		// stall, and without hunting.
		EXPECT_LE(max_lag_s, 1.0) << "lag after the first 10 s";
		EXPECT_GE(settled, c.link_kbps * 95 / 100) << "but just below";
		EXPECT_GE(mean_kbps, c.link_kbps * 0.94) << "the link stays busy";
		EXPECT_LE(changes_after_10s, 3) << log.all();
	} else {
		EXPECT_LE(max_lag_s, 2.0) << "lag after the first 10 s";
		EXPECT_GE(settled, c.link_kbps * 8 / 10) << "but not far below";
		EXPECT_GE(mean_kbps, c.link_kbps * 0.9) << "the link stays busy";
	}
	// Back at the configured rate: the first raise at most twice the wait
	// after the last lowering, then a tenth of the configured rate every
	// 30 s.
	int steps = (kConfigured - settled + kConfigured / 10 - 1) / (kConfigured / 10);
	ASSERT_NE(back_at_ns, 0u) << "never back at the configured rate";
	EXPECT_LE(back_at_ns - kRestoreNs, (60'000 + (steps - 1) * 30'000 + 1000) * kMsNs);
}

INSTANTIATE_TEST_SUITE_P(Links, DynamicBitrateOnALink,
			 ::testing::Values(LinkCase{1500, 0, false, false},
					   LinkCase{1500, 500, false, false},
					   LinkCase{1500, 1500, false, false},
					   LinkCase{1000, 500, false, false},
					   LinkCase{1500, 0, true, false},
					   LinkCase{1500, 500, true, false},
					   LinkCase{1500, 1500, true, false},
					   LinkCase{1000, 500, true, false},
					   LinkCase{1500, 500, true, true},
					   LinkCase{1000, 500, true, true}));

// The connection's acknowledged bytes are what the peer took, not what the
// system's send buffer took in: a peer that does not read holds them back.
// The system also measures the rate its data was delivered at.
TEST_F(DynamicBitrate, TheLinkSampleIsWhatThePeerTook)
{
	sent_frame_sample sample{};
	EXPECT_FALSE(link_read_sample(m_stream, &sample)) << "no connection, nothing known";
	EXPECT_EQ(sample.acked_bytes, 0u);

	int fds[2];
	ASSERT_TRUE(quarn::test::small_tcp_pair(fds, 4096, 0));
	int writer = fds[0], reader = fds[1];
	fcntl(writer, F_SETFL, O_NONBLOCK);

	std::vector<char> block(16384, 'x');
	uint64_t written = 0;
	for (;;) {
		ssize_t n = send(writer, block.data(), block.size(), MSG_NOSIGNAL);
		if (n <= 0)
			break;
		written += static_cast<uint64_t>(n);
	}
	ASSERT_GT(written, 0u);

	m_stream->session.sock_buf.socket = writer;
	ASSERT_TRUE(link_read_sample(m_stream, &sample));
	uint64_t held_back = sample.acked_bytes;
	EXPECT_GT(held_back, 0u);
	EXPECT_LT(held_back, written) << "the peer has not taken it all";
	EXPECT_GT(sample.backlog_bytes, 0u) << "written, not through";

	// The peer reads everything; the count follows.
	uint64_t read_total = 0;
	uint64_t acked = held_back;
	auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while ((read_total < written || acked < written) &&
	       std::chrono::steady_clock::now() < give_up) {
		ssize_t n = recv(reader, block.data(), block.size(), MSG_DONTWAIT);
		if (n > 0)
			read_total += static_cast<uint64_t>(n);
		else
			usleep(2000);
		ASSERT_TRUE(link_read_sample(m_stream, &sample));
		acked = sample.acked_bytes;
	}
	EXPECT_EQ(read_total, written);
	// The handshake's SYN counts as one acknowledged byte.
	EXPECT_GE(acked, written);
	EXPECT_LE(acked, written + 1);
	EXPECT_GT(sample.delivery_rate, 0u) << "this kernel measures delivery rates";
	EXPECT_EQ(sample.backlog_bytes, 0u);
	m_stream->session.sock_buf.socket = INVALID_SOCKET;
	close(writer);
	close(reader);
}

TEST_F(DynamicBitrate, TinyEstimatesStayAboveTheFloor)
{
	const uint64_t start = 1'000'000'000ULL;
	sent_frame_sample a{start, start + 1'000'000, 100};
	sent_frame_sample b{start + 1'500'000'000ULL, start + 1'600'000'000ULL, 100};
	record_sent_frame(m_dbr, &a);
	record_sent_frame(m_dbr, &b);
	EXPECT_EQ(dynamic_bitrate_estimate_kbps(m_dbr), 50);
}

} // namespace
