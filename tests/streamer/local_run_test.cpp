// The main job as a fresh machine runs it: quarn-stream with no arguments
// and no display starts its own Xvfb and nginx, streams the test pattern
// with the Quick Sync encoder, and reports that the recording arrived and
// decodes.
#include <gtest/gtest.h>

#include "streamer_process.h"

using quarn::stream_test::run_streamer;
using quarn::stream_test::StreamerOptions;

namespace {

TEST(LocalRun, WithoutArgumentsStreamsToItsOwnServerAndChecksTheRecording)
{
	auto r = run_streamer({}, std::chrono::seconds(150),
			      StreamerOptions{.unset_env = {"DISPLAY"}});
	ASSERT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("recording:      arrived and decodes"), std::string::npos) << r.out;
	ASSERT_NE(r.report, nullptr);
	const auto &report = *r.report;
	ASSERT_TRUE(report.valid());
	EXPECT_TRUE(report.boolean("ok"));
	EXPECT_TRUE(report.boolean("local_server"));
	EXPECT_EQ(report.integer("stop_code"), 0);
	EXPECT_EQ(report.text("encoder"), "obs_quarn_qsv11");
	EXPECT_EQ(report.text("packaging"), "codec12");
	EXPECT_EQ(report.integer("frames_dropped"), 0);

	obs_data_t *video = report.recording_stream(0);
	ASSERT_NE(video, nullptr);
	EXPECT_TRUE(obs_data_get_bool(video, "ok"));
	long long frames = obs_data_get_int(video, "video_frames");
	// The default run is 10 s at 30 fps; every frame taken before the stop
	// request arrived and decoded.
	EXPECT_GE(frames, report.integer("frames_before_stop"));
	EXPECT_LE(frames, report.integer("frames_sent"));
	EXPECT_GE(frames, 285);
	EXPECT_EQ(obs_data_get_int(video, "frames_decoded"), frames);
	EXPECT_GE(obs_data_get_int(video, "keyframes"), 2);
	EXPECT_GT(obs_data_get_int(video, "audio_frames"), 400);
	EXPECT_EQ(report.recording_stream(1), nullptr) << "one track by default";
}

// Enhanced packaging with each encoder: the local run records on the RTMP
// test server (nginx's recorder keeps no enhanced video) and its check reads
// the enhanced form: the record's parameter sets, length-prefixed frames.
TEST(LocalRun, EnhancedPackagingIsRecordedAndChecked)
{
	for (const char *encoder : {"qsv", "nvenc"}) {
		SCOPED_TRACE(encoder);
		auto r = run_streamer(
			{"--packaging", "enhanced", "--encoder", encoder, "--duration", "4"},
			std::chrono::seconds(120));
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		ASSERT_NE(r.report, nullptr);
		const auto &report = *r.report;
		ASSERT_TRUE(report.valid());
		EXPECT_TRUE(report.boolean("ok")) << r.out;
		EXPECT_EQ(report.text("packaging"), "enhanced");
		EXPECT_EQ(report.text("local_server_name"), "RTMP test server");
		obs_data_t *video = report.recording_stream(0);
		ASSERT_NE(video, nullptr);
		EXPECT_TRUE(obs_data_get_bool(video, "ok"));
		long long frames = obs_data_get_int(video, "video_frames");
		EXPECT_GE(frames, report.integer("frames_before_stop"));
		// Most of the four seconds at 30 fps: the encoder may start late on a
		// loaded machine, and what it made before the stop is checked above.
		EXPECT_GE(frames, 60);
		EXPECT_EQ(obs_data_get_int(video, "frames_decoded"), frames);
		EXPECT_EQ(obs_data_get_int(video, "decode_errors"), 0);
	}
}

// Three tracks, "auto" and multitrack: the RTMP test server answers that it
// takes hvc1 and multitrack, so the video goes enhanced and every track in
// the key's stream; the report says so, and the check finds the three
// tracks there.
TEST(LocalRun, AutoAndMultitrackAreNegotiatedWithTheLocalServer)
{
	auto r = run_streamer({"--packaging", "auto", "--audio-tracks", "multitrack", "--tracks",
			       "3", "--duration", "4"},
			      std::chrono::seconds(120));
	ASSERT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	ASSERT_NE(r.report, nullptr);
	const auto &report = *r.report;
	ASSERT_TRUE(report.valid());
	EXPECT_TRUE(report.boolean("ok")) << r.out;
	EXPECT_EQ(report.text("packaging"), "auto");
	EXPECT_EQ(report.text("audio_tracks"), "multitrack");
	EXPECT_NE(r.out.find("negotiated:     enhanced video (asked auto), audio tracks as "
			     "multitrack"),
		  std::string::npos)
		<< r.out;
	obs_data_t *video = report.recording_stream(0);
	ASSERT_NE(video, nullptr);
	EXPECT_TRUE(obs_data_get_bool(video, "ok"));
	EXPECT_TRUE(obs_data_get_bool(video, "multitrack_audio"));
	EXPECT_EQ(obs_data_get_int(video, "audio_track_count"), 3);
	EXPECT_GT(obs_data_get_int(video, "audio_frames"), 3 * 100);
	EXPECT_EQ(obs_data_get_int(video, "frames_decoded"), obs_data_get_int(video, "video_frames"));
	EXPECT_EQ(report.recording_stream(1), nullptr) << "one stream holds every track";
}

} // namespace
