// quarn-stream against nginx servers the tests start: a 20 s stream whose
// every frame arrives and decodes, the output flags reaching the output,
// a video file as the picture, and failures that end with their code, their
// text and a status other than 0.
#include <gtest/gtest.h>

#include "recording_check.h"
#include "streamer_process.h"
#include "support/http_hook.h"
#include "support/nginx_rtmp.h"
#include "support/ports.h"
#include "support/rtmp_test_server.h"

#include <pty.h>
#include <unistd.h>

using quarn::stream_test::run_streamer;
using quarn::support::NginxRtmp;

namespace {

// 20 s at 30 fps with each encoder: QSV on the software Media SDK runtime,
// NVENC through its hand-over to the host's ffmpeg_nvenc encoder (libobs
// on Linux shares no NV12 textures with encoders).
TEST(Stream, TwentySecondsToNginxWithEveryFrameArriving)
{
	for (const char *encoder : {"qsv", "nvenc"}) {
		SCOPED_TRACE(encoder);
		NginxRtmp nginx;
		const std::string key = std::string("key-7f3a9c-") + encoder;
		auto r = run_streamer({"--url", nginx.url(), "--key", key, "--duration", "20", "--encoder", encoder},
				      std::chrono::seconds(150));
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		ASSERT_NE(r.report, nullptr);
		const auto &report = *r.report;
		ASSERT_TRUE(report.valid());
		for (const char *field : {"ok", "stop_code", "last_error", "duration_s", "bytes_sent",
					  "frames_sent", "frames_dropped", "connect_time_ms", "mean_kbps"})
			EXPECT_TRUE(report.has(field)) << field;
		EXPECT_TRUE(report.boolean("ok"));
		EXPECT_EQ(report.integer("stop_code"), 0);
		EXPECT_EQ(report.text("last_error"), "");
		EXPECT_EQ(report.integer("frames_dropped"), 0);
		EXPECT_GE(report.number("duration_s"), 20.0);
		EXPECT_FALSE(report.has("recording")) << "a server of the caller's is not checked";
		EXPECT_NEAR(report.number("mean_kbps"),
			    static_cast<double>(report.integer("bytes_sent")) * 8 / report.number("duration_s") /
				    1000,
			    1.0);
		EXPECT_EQ(r.out.find(key), std::string::npos) << "the stream key is a secret";
		EXPECT_EQ(r.err.find(key), std::string::npos) << "the stream key is a secret";
		EXPECT_EQ(r.report_text.find(key), std::string::npos);

		ASSERT_TRUE(nginx.stop());
		auto check = quarn::stream::check_stream_recording(nginx.recording_path(key), key, true);
		EXPECT_TRUE(check.ok()) << ::testing::PrintToString(check.problems);
		// Every frame the output took before the stop request is in the
		// recording, and nothing more than it took.
		EXPECT_GE(check.video_frames, report.integer("frames_before_stop"));
		EXPECT_LE(check.video_frames, report.integer("frames_sent"));
		EXPECT_GE(check.video_frames, 590);
		EXPECT_EQ(check.frames_decoded, check.video_frames);
		EXPECT_GE(check.last_timestamp_ms, 19500u);
	}
}

// Each audio track is published as a stream of its own, named after its
// encoder. nginx gives every stream of a connection the same id, so the
// tracks are told apart by the project's RTMP test server.
TEST(Stream, ThreeTracksMakeThreeRecordings)
{
	const std::vector<std::string> names = {"main", "track2", "track3"};
	{
		SCOPED_TRACE("to a server of the caller's");
		quarn::support::RtmpTestServer server;
		auto r = run_streamer({"--url", server.url(), "--key", "main", "--tracks", "3", "--duration", "5"},
				      std::chrono::seconds(120));
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		for (const auto &name : names)
			EXPECT_TRUE(server.wait_unpublished(name)) << name;
		ASSERT_TRUE(server.stop());
		for (size_t i = 0; i < names.size(); i++) {
			auto check = quarn::stream::check_stream_recording(server.recording(names[i]), names[i], i == 0);
			EXPECT_TRUE(check.ok()) << names[i] << ": " << ::testing::PrintToString(check.problems);
			EXPECT_GT(check.audio_frames, 150) << names[i];
			EXPECT_EQ(check.video_tags > 0, i == 0) << names[i];
		}
	}
	{
		SCOPED_TRACE("to the local server");
		auto r = run_streamer({"--tracks", "3", "--duration", "5"}, std::chrono::seconds(120));
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		ASSERT_NE(r.report, nullptr);
		EXPECT_EQ(r.report->text("local_server_name"), "RTMP test server");
		for (size_t i = 0; i < names.size(); i++) {
			obs_data_t *stream = r.report->recording_stream(i);
			ASSERT_NE(stream, nullptr);
			EXPECT_STREQ(obs_data_get_string(stream, "name"), (i == 0 ? "quarn-stream" : names[i].c_str()));
			EXPECT_TRUE(obs_data_get_bool(stream, "ok")) << r.report_text;
			EXPECT_EQ(obs_data_get_bool(stream, "video"), i == 0);
		}
	}
}

// On a terminal the progress is one line drawn again in place; into a file
// or a pipe it comes as plain lines.
TEST(Stream, ProgressIsOneLiveLineOnATerminalAndPlainLinesOtherwise)
{
	int master = -1, slave = -1;
	char name[128] = {};
	ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
	quarn::stream_test::Streamer streamer({"--duration", "3"},
					      quarn::stream_test::StreamerOptions{.stdout_path = name});
	close(slave); // the program holds the terminal now; reads end when it exits
	std::string terminal;
	char buf[4096];
	for (;;) {
		ssize_t n = read(master, buf, sizeof(buf));
		if (n <= 0)
			break; // EIO once the last writer closed the terminal
		terminal.append(buf, static_cast<size_t>(n));
	}
	close(master);
	auto on_terminal = streamer.finish(std::chrono::seconds(60));
	EXPECT_EQ(on_terminal.status, 0) << terminal << on_terminal.err;

	size_t redraws = 0;
	for (size_t at = terminal.find("\r\033[K"); at != std::string::npos;
	     at = terminal.find("\r\033[K", at + 1))
		redraws++;
	EXPECT_GE(redraws, 4u) << terminal;
	EXPECT_NE(terminal.find("kbit/s"), std::string::npos);
	EXPECT_NE(terminal.find("stream ok"), std::string::npos);

	auto plain = run_streamer({"--duration", "3"}, std::chrono::seconds(60));
	EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
	EXPECT_EQ(plain.out.find('\r'), std::string::npos) << plain.out;
	EXPECT_EQ(plain.out.find('\033'), std::string::npos) << plain.out;
	EXPECT_NE(plain.out.find("kbit/s"), std::string::npos) << plain.out;
}

TEST(Stream, OutputFlagsReachTheOutput)
{
	quarn::support::TempDir dir("quarn-streamer-flags");
	auto log = dir / "libobs.log";
	auto r = run_streamer({"--duration", "3", "--new-socket-loop", "--low-latency", "--bind", "127.0.0.1",
			       "--drop-threshold-ms", "500", "--bitrate", "800", "--log", log.string()},
			      std::chrono::seconds(120));
	ASSERT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	ASSERT_NE(r.report, nullptr);
	EXPECT_TRUE(r.report->boolean("ok"));
	std::string text = quarn::support::read_text_file(log);
	for (const char *line : {"New socket loop enabled by user", "Low latency mode enabled by user",
				 "Binding to IPv4"})
		EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST(Stream, VideoFileLoopsAsThePicture)
{
	quarn::support::TempDir dir("quarn-streamer-input");
	auto clip = dir / "clip.mkv";
	// One second of FFmpeg's own test picture, so that the 3 s stream loops it.
	auto made = quarn::support::run_command({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
						 "testsrc=size=160x120:rate=25", "-t", "1", "-c:v", "ffv1",
						 clip.string()},
						std::chrono::seconds(60));
	ASSERT_EQ(made.status, 0) << made.err;

	auto r = run_streamer({"--input", clip.string(), "--duration", "3"}, std::chrono::seconds(120));
	ASSERT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	ASSERT_NE(r.report, nullptr);
	obs_data_t *video = r.report->recording_stream(0);
	ASSERT_NE(video, nullptr);
	EXPECT_TRUE(obs_data_get_bool(video, "ok"));
	EXPECT_GE(obs_data_get_int(video, "video_frames"), 80);
	EXPECT_EQ(r.err.find("[media file]"), std::string::npos) << r.err;
}

TEST(Stream, FailuresEndWithTheirCodeTextAndStatusOne)
{
	quarn::support::HttpHook hook;
	hook.refuse_names({"refused"});
	NginxRtmp nginx(quarn::support::NginxRtmpOptions{.on_publish_url = hook.url()});

	struct Case {
		const char *name;
		std::string url, key;
		int code;
		const char *failure;
		bool has_last_error;
	} const cases[] = {
		{"publish refused", nginx.url(), "refused", -3, "the server refused to publish the stream",
		 false},
		{"nothing listening", "rtmp://127.0.0.1:" + std::to_string(quarn::support::free_loopback_port()) + "/live", "k", -2,
		 "the connection to the server failed", false},
		{"unknown host", "rtmp://no-such-host.invalid/live", "k", -2,
		 "the connection to the server failed", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto r = run_streamer({"--url", c.url, "--key", c.key, "--duration", "5", "--connect-timeout",
				       "20"},
				      std::chrono::seconds(90));
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 1) << r.out << r.err;
		ASSERT_NE(r.report, nullptr);
		const auto &report = *r.report;
		EXPECT_FALSE(report.boolean("ok"));
		EXPECT_EQ(report.integer("stop_code"), c.code);
		EXPECT_NE(report.text("failure").find(c.failure), std::string::npos) << report.text("failure");
		EXPECT_NE(report.text("failure").find("(code " + std::to_string(c.code) + ")"),
			  std::string::npos);
		EXPECT_EQ(!report.text("last_error").empty(), c.has_last_error) << report.text("last_error");
		EXPECT_FALSE(report.boolean("started"));
		// The last line says what failed, with the output's text.
		std::string last = r.err.substr(r.err.rfind("quarn-stream: "));
		EXPECT_NE(last.find(c.failure), std::string::npos) << r.err;
		if (c.has_last_error) {
			EXPECT_NE(last.find(report.text("last_error")), std::string::npos) << r.err;
		}
	}
	EXPECT_TRUE(hook.wait_for_calls(1, std::chrono::milliseconds(1000)));
}

} // namespace
