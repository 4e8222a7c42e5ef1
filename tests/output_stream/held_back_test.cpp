// The send thread tells the kernel that more follows only while packets
// wait behind the one it writes, and once nothing follows after all, what
// such a write left held back goes out: a packet's last, partial segment
// must never wait for a next write that may be a frame away. Packets go
// straight into the output's intake (or, where the test needs several
// queued at once, into its queue as the intake queues them), each once the
// connection is idle (every byte acknowledged): a hinted write smaller than
// a segment is then held by the kernel until something pushes it (the
// namespace's retransmission time-out, after which the kernel's probe timer
// would send it by itself, is raised past the test's waits). Once the
// output is done with the packets, its socket must hold nothing unsent.
// The output streams video alone, so that no audio packet comes along to
// push what was held. Inside a network namespace of the test's own whose
// loopback has an Ethernet MTU, through the throttling proxy, to nginx;
// the recording must decode.
#include "tests/support/stream_fixture.h"

#include "tests/support/decodes_completely.h"
#include "tests/support/encoder_packets.h"
#include "tests/support/linked_output.h"
#include "tests/support/netns.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cstring>

#include <util/threading.h>

namespace {

const std::string netns_error = [] {
	std::string error = quarn::test::enter_private_netns();
	return error.empty() ? quarn::test::raise_loopback_rto_min(30) : error;
}();
auto *env = quarn::test::install_host_environment({});

constexpr const char *kLinkedOutputId = "quarn_test_linked_rtmp_output";
namespace support = quarn::support;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Polls `done` every 0.1 ms for up to `limit`.
template <typename Done> bool wait_for(Done &&done, std::chrono::milliseconds limit = 5s)
{
	auto deadline = Clock::now() + limit;
	while (!done()) {
		if (Clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	return true;
}

int socket_queue(int fd, unsigned long request)
{
	int n = -1;
	return ioctl(fd, request, &n) == 0 ? n : -1;
}

const support::HevcFixture &fx()
{
	return quarn::test::hevc_fixture();
}

// A video packet of the given bytes at dts (in frames of the fixture).
encoder_packet video_packet(const std::vector<uint8_t> &data, int64_t pts, int64_t dts, bool key,
			    int priority)
{
	encoder_packet p = quarn::test::make_packet(OBS_ENCODER_VIDEO,
						    dts * 1000000 * fx().fps_den / fx().fps_num,
						    key, priority, data.size());
	if (!data.empty())
		std::memcpy(p.data, data.data(), data.size());
	p.timebase_num = fx().fps_den;
	p.timebase_den = fx().fps_num;
	p.pts = pts;
	p.dts = dts;
	p.sys_dts_usec = 0;
	return p;
}

encoder_packet fixture_packet(size_t index)
{
	const auto &p = fx().packets[index];
	return video_packet(p.data, p.pts, p.dts, p.keyframe, p.priority);
}

class HeldBack : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!netns_error.empty())
			GTEST_SKIP() << netns_error;
		quarn::test::register_linked_output(kLinkedOutputId, "RTMP output (linked)", "hevc",
						    false);
	}

	void start(const std::string &key, const char *packaging = "codec12")
	{
		m_key = key;
		m_nginx = std::make_unique<support::NginxRtmp>();
		m_proxy = std::make_unique<support::ThrottleProxy>(
			support::ThrottleProxyOptions{.upstream_port = m_nginx->port()});
		auto script = std::make_shared<quarn::test::EncoderScript>();
		script->extra_data = fx().extradata; // no packets: the test delivers them
		quarn::test::set_encoder_script(key, script);
		obs_data_t *video = obs_data_create();
		obs_data_set_string(video, "script", key.c_str());
		obs_data_set_int(video, "bitrate", 2500);
		obs_data_t *output = obs_data_create();
		obs_data_set_string(output, "video_packaging", packaging);
		quarn::host::RigConfig config;
		config.output_id = kLinkedOutputId;
		config.video_encoder_id = quarn::test::kScriptedEncoderId;
		config.video_settings = video;
		config.output_settings = output;
		config.audio_tracks = 0;
		config.url = "rtmp://127.0.0.1:" + std::to_string(m_proxy->port()) + "/live";
		config.key = key;
		config.pattern_source = false;
		config.tone_source = false;
		bool started = m_rig.create(config) && m_rig.start() && m_rig.wait_started(15000);
		obs_data_release(video);
		obs_data_release(output);
		ASSERT_TRUE(started) << m_rig.error() << " " << m_rig.last_error();
		m_stream = quarn::test::linked_record(m_rig.output());
		m_fd = m_stream->session.sock_buf.socket;
	}

	// Every packet is out by now; the packets carry no system time for a
	// graceful stop to end at. The recording's frames, in order.
	std::vector<support::FlvTag> finish()
	{
		m_rig.stop(true);
		EXPECT_TRUE(m_rig.wait_stopped(10000));
		m_rig.release();
		EXPECT_TRUE(m_nginx->stop());
		return quarn::test::video_frames(
			support::parse_flv(m_nginx->read_recording(m_key)));
	}

	long frames_sent() { return os_atomic_load_long(&m_stream->report.video_frames_sent); }
	int unsent() { return socket_queue(m_fd, SIOCOUTQNSD); }

	void wait_idle()
	{
		ASSERT_TRUE(wait_for([&] { return socket_queue(m_fd, SIOCOUTQ) == 0; }))
			<< "the connection never went idle";
	}

	// Delivers a packet through the intake, as the host does.
	void deliver(encoder_packet packet)
	{
		rtmp_stream_encoded_packet(m_stream, &packet);
		obs_encoder_packet_release(&packet);
	}

	// Delivers the fixture's first `count` packets, each once the
	// connection is idle and the one before was sent.
	void deliver_alone(size_t count)
	{
		for (size_t i = 0; i < count; i++) {
			ASSERT_NO_FATAL_FAILURE(wait_idle());
			const long before = frames_sent();
			deliver(fixture_packet(i));
			ASSERT_TRUE(wait_for([&] { return frames_sent() > before; }))
				<< "packet " << i << " was never sent";
		}
	}

	// Queues the packets in one go, each as the intake queues it (its own
	// reference, the congestion checks first), so that the send thread
	// takes the first with the others already waiting behind it; then
	// wakes the send thread `wakes` times, as the intake does once per
	// packet it queued.
	void queue_together(std::vector<encoder_packet> packets, size_t wakes)
	{
		packet_queue_lock(&m_stream->packet_queue);
		for (auto &p : packets) {
			encoder_packet ref;
			obs_encoder_packet_ref(&ref, &p);
			if (!packet_queue_add_locked(&m_stream->packet_queue, &ref)) {
				ADD_FAILURE() << "a packet was refused";
				obs_encoder_packet_release(&ref);
			}
		}
		packet_queue_unlock(&m_stream->packet_queue);
		for (auto &p : packets)
			obs_encoder_packet_release(&p);
		wake(wakes);
	}

	void wake(size_t times)
	{
		for (size_t i = 0; i < times; i++)
			os_sem_post(m_stream->send_semaphore);
	}

	size_t queued() { return packet_queue_count(&m_stream->packet_queue); }

	quarn::host::StreamRig m_rig;
	std::unique_ptr<support::NginxRtmp> m_nginx;
	std::unique_ptr<support::ThrottleProxy> m_proxy;
	std::string m_key;
	rtmp_stream_output *m_stream = nullptr;
	int m_fd = -1;
};

TEST_F(HeldBack, APacketAloneGoesOutWhole)
{
	ASSERT_NO_FATAL_FAILURE(start("alone"));
	size_t sent = 0;
	for (size_t i = 0; i < fx().packets.size(); i++) {
		ASSERT_NO_FATAL_FAILURE(wait_idle());
		// The count of video frames sent moves once the packet's own
		// bytes are written: the byte count moves already at the
		// stream's headers, which go out in front of the first packet.
		const long before = frames_sent();
		deliver(fixture_packet(i));
		ASSERT_TRUE(wait_for([&] { return frames_sent() > before; }))
			<< "packet " << i << " was never sent";
		EXPECT_EQ(unsent(), 0) << "packet " << i << " ("
				       << fx().packets[i].data.size() << " bytes) was held back";
		sent++;
	}
	EXPECT_EQ(obs_output_get_frames_dropped(m_rig.output()), 0);

	auto frames = finish();
	ASSERT_EQ(frames.size(), sent);
	EXPECT_TRUE(quarn::test::decodes_completely(fx().extradata, frames));
}

// A packet written while another waits behind it, where that other makes
// no tag after all: the first one's tail must not wait for the next write.
struct NoTagCase {
	const char *name;
	const char *packaging;
	std::vector<uint8_t> bytes; // of the packet that makes no tag
};

void PrintTo(const NoTagCase &c, std::ostream *out)
{
	*out << c.name;
}

class HeldBackNoTag : public HeldBack, public ::testing::WithParamInterface<NoTagCase> {};

TEST_P(HeldBackNoTag, NothingIsHeldWhenTheNextPacketMakesNoTag)
{
	const NoTagCase &c = GetParam();
	const bool enhanced = std::string(c.packaging) == "enhanced";
	ASSERT_NO_FATAL_FAILURE(start(std::string("notag-") + c.name, c.packaging));
	const size_t written = 4;
	ASSERT_NO_FATAL_FAILURE(deliver_alone(written - 1));
	ASSERT_NO_FATAL_FAILURE(wait_idle());
	const long before = frames_sent();
	const auto &last = fx().packets[written - 1];
	std::vector<encoder_packet> pair;
	pair.push_back(fixture_packet(written - 1));
	pair.push_back(video_packet(c.bytes, last.pts + 1, last.dts + 1, false, 2));
	queue_together(std::move(pair), 2);
	ASSERT_TRUE(wait_for([&] { return frames_sent() >= before + 2; }))
		<< "the packets were never taken";
	EXPECT_TRUE(wait_for([&] { return unsent() == 0; }))
		<< unsent() << " bytes of the packet before are held back";

	auto frames = finish();
	ASSERT_EQ(frames.size(), enhanced ? 0u : written)
		<< "nginx records codec-12 video only";
	if (!enhanced) {
		EXPECT_TRUE(quarn::test::decodes_completely(fx().extradata, frames));
	}
}

INSTANTIATE_TEST_SUITE_P(
	Packets, HeldBackNoTag,
	::testing::Values(NoTagCase{"empty", "codec12", {}},
			  // One byte too many for the tag's 24-bit size field.
			  NoTagCase{"oversized", "codec12", std::vector<uint8_t>(0xFFFFFF - 4, 0)},
			  NoTagCase{"enhanced_empty", "enhanced", {}},
			  // Bytes without a start code hold no NAL unit to carry.
			  NoTagCase{"enhanced_without_units", "enhanced", {0x26, 0x01, 0xAA, 0xBB}}),
	[](const ::testing::TestParamInfo<NoTagCase> &p) { return std::string(p.param.name); });

// A packet written while others wait behind it, where a drop pass then
// takes every waiting packet away before the send thread comes back for
// them: the thread finds the queue empty, and what it held back must go.
// The send thread is woken for the packets behind only once they are gone
// (the intake wakes it once per packet it queued, a moment after queueing):
// until then it waits, with the first packet's tail held by the kernel.
TEST_F(HeldBack, NothingIsHeldWhenADropPassEmptiesTheQueue)
{
	ASSERT_NO_FATAL_FAILURE(start("drop"));
	const size_t written = 4;
	ASSERT_NO_FATAL_FAILURE(deliver_alone(written - 1));
	ASSERT_NO_FATAL_FAILURE(wait_idle());
	const long before = frames_sent();
	const auto &last = fx().packets[written - 1];
	const auto &filler = fx().packets[written].data;
	// Five frames behind it, the last 1.3 s after the first: as they are
	// queued, no check sees a span past a threshold (the fifth is checked
	// against the four before it); the next video packet's check, once the
	// first went, sees 1.3 s: past the P-frame threshold (900 ms).
	std::vector<encoder_packet> packets;
	packets.push_back(fixture_packet(written - 1));
	for (int64_t step : {1, 2, 3, 4, 40})
		packets.push_back(
			video_packet(filler, last.pts + step, last.dts + step, false, 2));
	const size_t behind = packets.size() - 1;
	queue_together(std::move(packets), 1);
	ASSERT_TRUE(wait_for([&] { return frames_sent() > before && queued() == behind; }))
		<< "the first packet was never taken";
	ASSERT_GT(unsent(), 0)
		<< "the first packet went out without the hint: the situation did not arise";

	// The next frame's checks drop every frame that waits, and refuse it.
	deliver(video_packet(filler, last.pts + 41, last.dts + 41, false, 2));
	ASSERT_EQ(queued(), 0u);
	EXPECT_EQ(obs_output_get_frames_dropped(m_rig.output()), int(behind) + 1);
	wake(behind);
	EXPECT_TRUE(wait_for([&] { return unsent() == 0; }))
		<< unsent() << " bytes of the last packet written are held back";

	auto frames = finish();
	ASSERT_EQ(frames.size(), written);
	EXPECT_TRUE(quarn::test::decodes_completely(fx().extradata, frames));
}

} // namespace
