// Dynamic bitrate end to end over a slow link whose sends are absorbed by a
// deep queue, as on a real uplink: inside a network namespace of the test's
// own (Ethernet-MTU loopback), the segments towards the throttle proxy pass
// a shaper of 480 kbit/s whose queue holds up to a second of them. For the
// first second and more, the kernel and the link's queue take everything
// the stream writes, so the bytes handed to send say the link carries the
// stream's whole rate; only what the link delivered (the kernel's delivery
// rate, the acknowledged bytes) tells the truth. The Quick Sync encoder on
// the software runtime encodes live and follows every change: the bitrate
// must come down to what the link carries at the first lowering, stay
// there, and the recording must decode.
#include "tests/support/blog_capture.h"
#include "tests/support/decodes_completely.h"
#include "tests/support/host_environment.h"
#include "tests/support/netns.h"
#include "tests/support/stream_fixture.h"
#include "host/stream_rig.h"
#include "tools/support/flv_reader.h"
#include "tools/support/nginx_rtmp.h"
#include "tools/support/subprocess.h"
#include "tools/throttle-proxy/throttle_proxy.h"

#include <gtest/gtest.h>

#include <obs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace support = quarn::support;
namespace host = quarn::host;

// The namespace first: the host's threads must start inside it.
const std::string netns_error = quarn::test::enter_private_netns();

auto *env = [] {
	host::HostConfig config;
	config.modules = {host::Module::Output, host::Module::Qsv};
	return quarn::test::install_host_environment(config);
}();

constexpr int kLinkBytesPerSecond = 60000; // 480 kbit/s of frames
// What that leaves for the stream: the payload of 1514-byte frames.
constexpr int kLinkPayloadKbps = kLinkBytesPerSecond * 8 / 1000 * 1448 / 1514;
constexpr int kVideoKbps = 1000;
constexpr int kAudioKbps = 64;
constexpr int kStreamSeconds = 14;

struct Change {
	std::string kind; // "decreased", "revised", "increased"
	int kbps;
};

std::vector<Change> bitrate_changes(const quarn::test::BlogCapture &log)
{
	std::vector<Change> out;
	for (const auto &line : log.lines()) {
		for (const char *kind : {"decreased", "revised", "increased"}) {
			const std::string said = std::string("bitrate ") + kind + " to: ";
			size_t at = line.text.find(said);
			if (at != std::string::npos)
				out.push_back({kind, std::atoi(line.text.c_str() + at + said.size())});
		}
	}
	return out;
}

// Both send paths: the send thread reads the link's state after each packet
// on the plain path, the socket thread after each send with the socket loop.
class DynamicBitrateLink : public ::testing::TestWithParam<bool> {};

TEST_P(DynamicBitrateLink, ComesDownToWhatTheLinkCarriesWhereSendsAreAbsorbed)
{
	const bool socket_loop = GetParam();
	if (!netns_error.empty())
		GTEST_SKIP() << netns_error;
	support::NginxRtmp nginx;
	support::ThrottleProxy proxy(support::ThrottleProxyOptions{
		.upstream_port = nginx.port(), .socket_buffer_bytes = 16384});
	// A second of the link's rate in its queue.
	std::string error = quarn::test::shape_tcp_to_port(proxy.port(), kLinkBytesPerSecond,
							   kLinkBytesPerSecond);
	ASSERT_TRUE(error.empty()) << error;

	host::RigConfig config;
	config.video_encoder_id = "obs_quarn_qsv11";
	obs_data_t *video = obs_data_create();
	obs_data_set_string(video, "rate_control", "CBR");
	obs_data_set_int(video, "bitrate", kVideoKbps);
	obs_data_set_int(video, "max_bitrate", kVideoKbps);
	obs_data_set_int(video, "keyint_sec", 2);
	obs_data_set_string(video, "target_usage", "speed");
	config.video_settings = video;
	obs_data_t *output = obs_data_create();
	obs_data_set_bool(output, "dyn_bitrate", true);
	obs_data_set_bool(output, "new_socket_loop_enabled", socket_loop);
	config.output_settings = output;
	config.audio_bitrate = kAudioKbps;
	config.url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
	const std::string key = socket_loop ? "dbr_link_loop" : "dbr_link";
	config.key = key;

	quarn::test::BlogCapture log;
	host::StreamRig rig;
	ASSERT_TRUE(rig.create(config)) << rig.error();
	obs_data_release(video);
	obs_data_release(output);
	ASSERT_TRUE(rig.start() && rig.wait_started(15000)) << rig.last_error();
	EXPECT_TRUE(log.contains("Dynamic bitrate enabled.  Dropped frames begone!")) << log.all();

	std::this_thread::sleep_for(std::chrono::seconds(kStreamSeconds));
	rig.stop();
	int code = -100;
	EXPECT_TRUE(rig.wait_stopped(60000, &code));
	EXPECT_EQ(code, OBS_OUTPUT_SUCCESS);
	rig.release();
	ASSERT_TRUE(nginx.stop());

	// The video the link carries beside the audio.
	const int link_video = kLinkPayloadKbps - kAudioKbps;
	std::vector<Change> changes = bitrate_changes(log);
	std::string seen;
	for (const Change &c : changes)
		seen += " " + c.kind + " " + std::to_string(c.kbps);
	SCOPED_TRACE("link carries " + std::to_string(link_video) +
		     " kbit/s of video; changes:" + seen);
	ASSERT_FALSE(changes.empty()) << "the bitrate never changed";
	// The first lowering already goes to what the link carries (with room
	// to drain what queued up), not to what the kernel's buffers took in.
	ASSERT_EQ(changes.front().kind, "decreased");
	EXPECT_LE(changes.front().kbps, link_video);
	EXPECT_GE(changes.front().kbps, link_video * 7 / 10);
	// And every change after it stays within the link.
	for (const Change &c : changes)
		EXPECT_LE(c.kbps, link_video) << c.kind;
	EXPECT_GE(changes.back().kbps, link_video * 85 / 100) << "settled just below the link";

	support::FlvFile flv = support::parse_flv(nginx.read_recording(key));
	EXPECT_TRUE(flv.errors.empty());
	std::vector<uint8_t> parameter_sets = quarn::test::video_sequence_header(flv);
	std::vector<support::FlvTag> frames = quarn::test::video_frames(flv);
	ASSERT_FALSE(parameter_sets.empty());
	EXPECT_GT(frames.size(), size_t(kStreamSeconds * 30 / 2));
	EXPECT_TRUE(quarn::test::decodes_completely(parameter_sets, frames));
}

INSTANTIATE_TEST_SUITE_P(SendPaths, DynamicBitrateLink, ::testing::Values(false, true),
			 [](const ::testing::TestParamInfo<bool> &path) {
				 return std::string(path.param ? "socket_loop" : "plain");
			 });

} // namespace
