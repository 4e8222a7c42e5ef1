// Frame dropping on a link that stops carrying the stream for a while: the
// queue grows, disposable and then all non-key video goes, audio stays, and
// video comes back at a keyframe, so the recording still decodes.
#include "tests/support/stream_fixture.h"

#include "tests/support/blog_capture.h"
#include "tests/support/decodes_completely.h"

namespace {

auto *env = quarn::test::install_host_environment({});

using quarn::test::StreamOptions;
using quarn::test::StreamTest;
namespace support = quarn::support;

TEST_F(StreamTest, StalledLinkDropsVideoKeepsAudioAndStaysDecodable)
{
	support::NginxRtmp nginx;
	support::ThrottleProxy proxy(support::ThrottleProxyOptions{.upstream_port = nginx.port(),
								   .socket_buffer_bytes = 16384});
	std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
	quarn::test::BlogCapture log;
	ASSERT_TRUE(create(StreamOptions{.url = url,
					 .key = "dropping",
					 // About 1 MB/s: loopback's socket buffers (megabytes,
					 // for its 64 KiB segments) fill within seconds.
					 .script = quarn::test::fixture_script(true, 30000),
					 .output_settings = [](obs_data_t *s) {
						 // Raised to 900 ms by the output.
						 obs_data_set_int(s, "pframe_drop_threshold_ms",
								  500);
					 }}));
	ASSERT_TRUE(start_streaming());
	std::this_thread::sleep_for(std::chrono::milliseconds(1000));

	proxy.pause_client_reads(true);
	float peak = 0.0f;
	for (int i = 0; i < 100; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		peak = std::max(peak, obs_output_get_congestion(m_rig.output()));
	}
	int dropped_in_stall = obs_output_get_frames_dropped(m_rig.output());
	proxy.pause_client_reads(false);
	std::this_thread::sleep_for(std::chrono::milliseconds(3000));

	EXPECT_EQ(stream_for(std::chrono::milliseconds(0)), OBS_OUTPUT_SUCCESS);
	m_rig.release();
	ASSERT_TRUE(nginx.stop());

	EXPECT_GT(dropped_in_stall, 0);
	EXPECT_GE(peak, 1.0f) << "congestion reaches 1 while frames are dropped";
	EXPECT_TRUE(log.contains("buffer_duration_usec:")) << "a drop pass ran";

	auto flv = support::parse_flv(nginx.read_recording("dropping"));
	auto frames = quarn::test::video_frames(flv);
	ASSERT_GT(frames.size(), 60u);

	// Audio is never dropped: its tags follow each other without gaps.
	std::vector<uint32_t> audio_times;
	for (const auto *tag : flv.of_type(support::FlvTag::kAudio)) {
		auto header = support::parse_audio_header(*tag);
		if (header && header->aac_packet_type == 1)
			audio_times.push_back(tag->timestamp);
	}
	ASSERT_GT(audio_times.size(), 100u);
	for (size_t i = 1; i < audio_times.size(); i++)
		EXPECT_LE(audio_times[i] - audio_times[i - 1], 50u) << "audio gap at " << i;

	// Video has a gap, resumes with a keyframe, and everything decodes.
	const auto &fx = quarn::test::hevc_fixture();
	bool resumed_at_key = false;
	for (size_t i = 1; i < frames.size(); i++) {
		if (frames[i].timestamp - frames[i - 1].timestamp > 200) {
			auto header = support::parse_video_header(frames[i]);
			resumed_at_key = header && header->frame_type == 1;
			EXPECT_TRUE(resumed_at_key) << "video resumed on a non-key frame at " << i;
		}
	}
	EXPECT_TRUE(resumed_at_key);
	EXPECT_TRUE(quarn::test::decodes_completely(fx.extradata, frames));
}

} // namespace
