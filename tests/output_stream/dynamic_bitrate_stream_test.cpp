// Dynamic bitrate on a real, throttled link: the encoder is lowered below
// the rate the link carries, raised again 30 s after the link recovers, and
// put back to its configured rate at the end. This encoder keeps its rate
// whatever it is told, so frame dropping still bounds the queue.
#include "tests/support/stream_fixture.h"

#include "tests/support/blog_capture.h"

namespace {

auto *env = quarn::test::install_host_environment({});

using quarn::test::StreamOptions;
using quarn::test::StreamTest;
namespace support = quarn::support;

std::vector<int64_t> updates(quarn::test::EncoderScript &script)
{
	std::lock_guard lock(script.mutex);
	return script.bitrate_updates;
}

TEST_F(StreamTest, LowersToTheLinkRateThenRaisesAndRestores)
{
	support::NginxRtmp nginx;
	// Network-sized segments and small proxy buffers: the link, not the
	// kernel's buffers, sets the pace within seconds.
	support::ThrottleProxy proxy(support::ThrottleProxyOptions{
		.upstream_port = nginx.port(), .socket_buffer_bytes = 16384, .client_mss = 1460});
	std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
	quarn::test::BlogCapture log;
	ASSERT_TRUE(create(StreamOptions{
		.url = url,
		.key = "dbr",
		.audio_bitrate = 64,
		// About 110 kB/s of video whatever the encoder is told.
		.script = quarn::test::fixture_script(true, 3000),
		.output_settings = [](obs_data_t *s) { obs_data_set_bool(s, "dyn_bitrate", true); },
		.encoder_id = quarn::test::kScriptedDbrEncoderId,
		.video_bitrate = 1000}));
	ASSERT_TRUE(start_streaming());
	EXPECT_TRUE(log.contains("Dynamic bitrate enabled.  Dropped frames begone!"));

	// 40 kB/s = 320 kbit/s for everything. The estimate follows what the
	// server acknowledged over the last two seconds, less the audio.
	proxy.set_bandwidth(support::Direction::to_server, 40000);
	int64_t lowered = 0;
	for (int i = 0; i < 300 && (lowered == 0 || lowered >= 320 - 64); i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		auto seen = updates(*m_script);
		if (!seen.empty())
			lowered = seen.back();
	}
	auto lowerings = updates(*m_script);
	ASSERT_FALSE(lowerings.empty()) << "never lowered: " << log.all();
	for (size_t i = 0; i < lowerings.size(); i++) {
		std::string value = std::to_string(lowerings[i]);
		EXPECT_EQ(lowerings[i] % 10, 0) << i;
		EXPECT_GE(lowerings[i], 100) << i;
		// Each change lowers, or revises a lowering up to what the busy
		// link was seen to carry.
		bool decreased = log.contains("bitrate decreased to: " + value);
		bool revised = log.contains("bitrate revised to: " + value);
		EXPECT_TRUE(decreased || revised) << value;
		if (i > 0 && !revised) {
			EXPECT_LT(lowerings[i], lowerings[i - 1]) << i;
		}
	}
	EXPECT_LT(lowered, 320 - 64) << "the link carries 320 kbit/s, audio included";
	// The encoder does not follow: the queue passes the drop threshold and
	// frames go, rather than the lag growing without bound.
	int dropped = 0;
	for (int i = 0; i < 200 && dropped == 0; i++) {
		dropped = obs_output_get_frames_dropped(m_rig.output());
		if (dropped == 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	EXPECT_GT(dropped, 0) << "the queue grew without frames going";

	// The link recovers; the first raise comes 30 s after the lowering, one
	// step of a tenth of the configured rate.
	proxy.set_bandwidth(support::Direction::to_server, 0);
	int64_t raised = 0, before_raise = 0;
	for (int i = 0; i < 400 && raised == 0; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		auto seen = updates(*m_script);
		for (size_t k = 1; k < seen.size() && raised == 0; k++) {
			if (log.contains("bitrate increased to: " + std::to_string(seen[k]) +
					 ", waiting")) {
				raised = seen[k];
				before_raise = seen[k - 1];
			}
		}
	}
	EXPECT_EQ(raised, before_raise + 100) << log.all();
	EXPECT_LE(before_raise, 320) << "the raise starts from below the link";
	EXPECT_TRUE(log.contains("bitrate increased to: " + std::to_string(raised) + ", waiting"));

	EXPECT_EQ(stream_for(std::chrono::milliseconds(0)), OBS_OUTPUT_SUCCESS);
	// Back at the configured rate for the next stream (the encoder itself
	// has stopped by then; its settings carry the rate). The send thread
	// restores it as its last step, after it has reported the end.
	int64_t restored = 0;
	for (int i = 0; i < 50 && restored != 1000; i++) {
		obs_data_t *settings = obs_encoder_get_settings(m_rig.video_encoder());
		restored = obs_data_get_int(settings, "bitrate");
		obs_data_release(settings);
		if (restored != 1000)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	EXPECT_EQ(restored, 1000);
}

} // namespace
