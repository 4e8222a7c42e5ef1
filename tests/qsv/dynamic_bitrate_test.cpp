// The Quick Sync HEVC encoder under our output with dynamic bitrate, on a
// link that falls below the stream's rate: the output lowers the encoder's
// "bitrate" below what the link carries and what reaches the server follows
// it, and the recording still decodes across the re-opened encoder. Inside
// a network namespace of the test's own whose loopback has an Ethernet MTU,
// through the proxy with the kernel's shaper in front of it (a 250 ms
// queue), with the send buffers of a modest link.
#include "tests/support/host_environment.h"
#include "tests/support/netns.h"
#include "host/stream_rig.h"
#include "tools/support/flv_reader.h"
#include "tests/support/decodes_completely.h"
#include "tools/support/nginx_rtmp.h"
#include "tools/throttle-proxy/throttle_proxy.h"

#include <gtest/gtest.h>

#include <obs.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

namespace support = quarn::support;

// Before any thread starts: the libobs environment below starts threads.
const std::string netns_error = [] {
	std::string error = quarn::test::enter_private_netns();
	return error.empty() ? quarn::test::limit_tcp_buffers(65536, 65536) : error;
}();

quarn::test::HostEnvironment *env = [] {
	quarn::host::HostConfig config;
	config.modules = {quarn::host::Module::Output, quarn::host::Module::Qsv};
	return quarn::test::install_host_environment(config);
}();

int64_t encoder_bitrate(obs_encoder_t *encoder)
{
	obs_data_t *settings = obs_encoder_get_settings(encoder);
	int64_t kbps = obs_data_get_int(settings, "bitrate");
	obs_data_release(settings);
	return kbps;
}

// kbit/s of the video tags whose timestamps lie in [from_ms, to_ms).
double video_kbps(const std::vector<support::FlvTag> &frames, uint32_t from_ms, uint32_t to_ms)
{
	uint64_t bytes = 0;
	for (const support::FlvTag &tag : frames) {
		if (tag.timestamp >= from_ms && tag.timestamp < to_ms)
			bytes += tag.body.size();
	}
	return double(bytes) * 8.0 / double(to_ms - from_ms);
}

TEST(QsvDynamicBitrate, StreamFollowsTheLoweredBitrate)
{
	if (!netns_error.empty())
		GTEST_SKIP() << netns_error;
	constexpr int64_t kConfigured = 1000;
	support::NginxRtmp nginx;
	support::ThrottleProxy proxy(support::ThrottleProxyOptions{
		.upstream_port = nginx.port(), .socket_buffer_bytes = 16384, .client_mss = 1460});

	// Shaped from the start (a connection takes the segment size it meets
	// when it is made), at first far above the stream.
	std::string shaped = quarn::test::shape_tcp_to_port(proxy.port(), 125'000'000, 1 << 20);
	ASSERT_TRUE(shaped.empty()) << shaped;

	obs_data_t *video = obs_data_create();
	obs_data_set_string(video, "rate_control", "CBR");
	obs_data_set_string(video, "target_usage", "speed");
	obs_data_set_int(video, "bitrate", kConfigured);
	obs_data_set_int(video, "keyint_sec", 1);
	obs_data_t *output = obs_data_create();
	obs_data_set_bool(output, "dyn_bitrate", true);
	quarn::host::RigConfig config;
	config.video_encoder_id = "obs_quarn_qsv11";
	config.video_settings = video;
	config.audio_bitrate = 64;
	config.url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
	config.key = "qsvdbr";
	config.output_settings = output;
	quarn::host::StreamRig rig;
	bool created = rig.create(config);
	obs_data_release(video);
	obs_data_release(output);
	ASSERT_TRUE(created) << rig.error();
	ASSERT_TRUE(rig.start() && rig.wait_started(15000)) << rig.last_error();

	// Three seconds at the configured rate, then a link of 400 kbit/s for
	// everything, 336 of it for the video: the output lowers the encoder
	// below that.
	// The kernel's shaper makes the link (segment by segment, the
	// acknowledgements coming back as the link carries them), not the
	// proxy's pacing: on a busy machine a proxy that gets the CPU late
	// lets the bytes through in bunches no link makes.
	std::this_thread::sleep_for(3s);
	auto throttled_at = std::chrono::steady_clock::now();
	shaped = quarn::test::shape_tcp_to_port(proxy.port(), 50000, 12500);
	ASSERT_TRUE(shaped.empty()) << shaped;
	int64_t lowered = kConfigured;
	for (int i = 0; i < 300 && lowered >= 336; i++) {
		std::this_thread::sleep_for(100ms);
		lowered = encoder_bitrate(rig.video_encoder());
	}
	ASSERT_LT(lowered, 336) << "the output never lowered the encoder below the link";
	EXPECT_GE(lowered, 200) << "nor far below it";
	auto lowered_after = std::chrono::steady_clock::now() - throttled_at;

	// The link recovers; the next raise is 30 s away, so the encoder stays
	// at the lowered rate while the queue drains and the stream goes on.
	shaped = quarn::test::shape_tcp_to_port(proxy.port(), 125'000'000, 1 << 20);
	ASSERT_TRUE(shaped.empty()) << shaped;
	std::this_thread::sleep_for(5s);
	int64_t final_kbps = encoder_bitrate(rig.video_encoder());
	rig.stop();
	int code = -100;
	ASSERT_TRUE(rig.wait_stopped(40000, &code));
	EXPECT_EQ(code, OBS_OUTPUT_SUCCESS);
	EXPECT_EQ(obs_output_get_frames_dropped(rig.output()), 0);
	rig.release();
	ASSERT_TRUE(nginx.stop());

	support::FlvFile flv = support::parse_flv(nginx.read_recording("qsvdbr"));
	std::vector<uint8_t> header;
	std::vector<support::FlvTag> frames;
	for (const support::FlvTag *tag : flv.of_type(support::FlvTag::kVideo)) {
		auto parsed = support::parse_video_header(*tag);
		ASSERT_TRUE(parsed);
		if (parsed->packet_type == 0 && header.empty())
			header.assign(tag->body.begin() + 5, tag->body.end());
		else if (parsed->packet_type == 1)
			frames.push_back(*tag);
	}
	ASSERT_FALSE(header.empty());
	ASSERT_GT(frames.size(), 200u);

	// Before the link fell the stream ran at the configured rate; in the
	// last seconds, at the bitrate the output set.
	uint32_t last = frames.back().timestamp;
	double before = video_kbps(frames, 1000, 3000);
	double after = video_kbps(frames, last - 2500, last);
	printf("lowered to %lld kbit/s after %.1f s; the server got %.0f kbit/s before, %.0f "
	       "after\n",
	       (long long)final_kbps, std::chrono::duration<double>(lowered_after).count(), before,
	       after);
	EXPECT_NEAR(before, double(kConfigured), kConfigured * 0.2);
	EXPECT_NEAR(after, double(final_kbps), double(final_kbps) * 0.2);

	// Every picture decodes, across each re-opened encoder's new IDR.
	EXPECT_TRUE(quarn::test::decodes_completely(header, frames));
}

} // namespace
