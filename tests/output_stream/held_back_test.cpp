// The send thread tells the kernel that more follows only while packets
// wait behind the one it writes: a packet that arrives alone goes out whole
// at once, nothing of it held back for a next write that may be a frame
// away. Packets go straight into the output's intake, one at a time, each
// once the connection is idle (every byte acknowledged); once the output
// counts the packet as a sent frame, its socket must hold nothing unsent.
// Inside a network namespace of the test's own whose loopback has an
// Ethernet MTU, through the throttling proxy, to nginx; the recording must
// decode.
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

const std::string netns_error = quarn::test::enter_private_netns();
auto *env = quarn::test::install_host_environment({});

constexpr const char *kLinkedOutputId = "quarn_test_linked_rtmp_output";
namespace support = quarn::support;
using Clock = std::chrono::steady_clock;

// Polls `done` every 0.1 ms for up to 5 s.
template <typename Done> bool wait_for(Done &&done)
{
	auto deadline = Clock::now() + std::chrono::seconds(5);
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

TEST(HeldBack, APacketAloneGoesOutWhole)
{
	if (!netns_error.empty())
		GTEST_SKIP() << netns_error;
	quarn::test::register_linked_output(kLinkedOutputId, "RTMP output (linked)");
	support::NginxRtmp nginx;
	support::ThrottleProxy proxy(support::ThrottleProxyOptions{.upstream_port = nginx.port()});

	const auto &fx = quarn::test::hevc_fixture();
	auto script = std::make_shared<quarn::test::EncoderScript>();
	script->extra_data = fx.extradata; // no packets: the test delivers them
	quarn::test::set_encoder_script("held-back", script);
	obs_data_t *video = obs_data_create();
	obs_data_set_string(video, "script", "held-back");
	obs_data_set_int(video, "bitrate", 2500);
	quarn::host::RigConfig config;
	config.output_id = kLinkedOutputId;
	config.video_encoder_id = quarn::test::kScriptedEncoderId;
	config.video_settings = video;
	config.url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
	config.key = "alone";
	config.pattern_source = false;
	config.tone_source = false;
	quarn::host::StreamRig rig;
	bool started = rig.create(config) && rig.start() && rig.wait_started(15000);
	obs_data_release(video);
	ASSERT_TRUE(started) << rig.error() << " " << rig.last_error();
	rtmp_stream_output *stream = quarn::test::linked_record(rig.output());
	const int fd = stream->session.sock_buf.socket;

	size_t sent = 0;
	for (const auto &p : fx.packets) {
		ASSERT_TRUE(wait_for([&] { return socket_queue(fd, SIOCOUTQ) == 0; }))
			<< "the connection never went idle";
		// The count of video frames sent moves once the packet's own
		// bytes are written: the byte count moves already at the
		// stream's headers, which go out in front of the first packet.
		const long before = os_atomic_load_long(&stream->report.video_frames_sent);

		encoder_packet packet = quarn::test::make_packet(
			OBS_ENCODER_VIDEO, p.dts * 1000000 * fx.fps_den / fx.fps_num, p.keyframe,
			p.priority, p.data.size());
		std::memcpy(packet.data, p.data.data(), packet.size);
		packet.timebase_num = fx.fps_den;
		packet.timebase_den = fx.fps_num;
		packet.encoder = rig.video_encoder();
		packet.pts = p.pts;
		packet.dts = p.dts;
		packet.sys_dts_usec = 0;
		rtmp_stream_encoded_packet(stream, &packet);
		obs_encoder_packet_release(&packet);

		auto frame_sent = [&] {
			return os_atomic_load_long(&stream->report.video_frames_sent) > before;
		};
		ASSERT_TRUE(wait_for(frame_sent)) << "packet " << sent << " was never sent";
		EXPECT_EQ(socket_queue(fd, SIOCOUTQNSD), 0)
			<< "packet " << sent << " (" << p.data.size() << " bytes) was held back";
		sent++;
	}
	EXPECT_EQ(obs_output_get_frames_dropped(rig.output()), 0);
	// Every packet is out; the packets carry no system time for a graceful
	// stop to end at.
	rig.stop(true);
	ASSERT_TRUE(rig.wait_stopped(10000));
	rig.release();
	ASSERT_TRUE(nginx.stop());

	auto frames = quarn::test::video_frames(support::parse_flv(nginx.read_recording("alone")));
	ASSERT_EQ(frames.size(), sent);
	EXPECT_TRUE(quarn::test::decodes_completely(fx.extradata, frames));
}

} // namespace
