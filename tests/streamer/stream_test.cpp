// quarn-stream against nginx servers the tests start: a 20 s stream whose
// every frame arrives and decodes, the output flags reaching the output,
// a video file as the picture, and failures that end with their code, their
// text and a status other than 0.
#include <gtest/gtest.h>

#include "recording_check.h"
#include "streamer_process.h"
#include "tests/support/http_hook.h"
#include "tools/support/nginx_rtmp.h"
#include "tools/support/ports.h"
#include "tools/support/rtmp_test_server.h"

#include <pty.h>
#include <unistd.h>

#include <csignal>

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
		auto r = run_streamer({"--url", nginx.url(), "--key", key, "--duration", "20",
				       "--encoder", encoder},
				      std::chrono::seconds(150));
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		ASSERT_NE(r.report, nullptr);
		const auto &report = *r.report;
		ASSERT_TRUE(report.valid());
		for (const char *field :
		     {"ok", "stop_code", "last_error", "duration_s", "sending_s", "drain_s",
		      "bytes_sent", "frames_sent", "dropped_congestion", "discarded_at_stop",
		      "connect_time_ms", "mean_kbps", "speed", "encoder_active"})
			EXPECT_TRUE(report.has(field)) << field;
		EXPECT_TRUE(report.boolean("ok"));
		EXPECT_EQ(report.integer("stop_code"), 0);
		EXPECT_EQ(report.text("last_error"), "");
		EXPECT_EQ(report.integer("dropped_congestion"), 0);
		EXPECT_GE(report.number("duration_s"), 20.0);
		EXPECT_GE(report.number("sending_s"), report.number("duration_s"));
		EXPECT_FALSE(report.has("recording")) << "a server of the caller's is not checked";
		// Over the time the bytes took to leave, the stop's drain included.
		EXPECT_NEAR(report.number("mean_kbps"),
			    static_cast<double>(report.integer("bytes_sent")) * 8 /
				    report.number("sending_s") / 1000,
			    1.0);
		EXPECT_EQ(r.out.find(key), std::string::npos) << "the stream key is a secret";
		EXPECT_EQ(r.err.find(key), std::string::npos) << "the stream key is a secret";
		EXPECT_EQ(r.report_text.find(key), std::string::npos);

		ASSERT_TRUE(nginx.stop());
		auto check =
			quarn::stream::check_stream_recording(nginx.recording_path(key), key, true);
		EXPECT_TRUE(check.ok()) << ::testing::PrintToString(check.problems);
		// Every frame the output wrote to the connection is in the
		// recording, and no other.
		EXPECT_EQ(check.video_frames, report.integer("frames_sent"));
		EXPECT_EQ(check.frames_decoded, check.video_frames);
		// All 20 s of pictures, but for what an encoder that fell behind
		// real time never made (two busy cores: the software encoders
		// take turns with everything else): those libobs skipped for its
		// lag, and those still unmade at the stop, as the report counts.
		const double behind_s = report.number("lag_at_stop_s");
		const double unmade = static_cast<double>(report.integer("encoder_lag_frames")) +
				      behind_s * 30;
		EXPECT_GE(static_cast<double>(check.video_frames), 590 - unmade)
			<< "speed " << report.number("speed") << ", " << unmade << " frames unmade";
		EXPECT_GE(static_cast<double>(check.last_timestamp_ms), 19500 - behind_s * 1000)
			<< "lag at the stop " << behind_s << " s";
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
		auto r = run_streamer({"--url", server.url(), "--key", "main", "--tracks", "3",
				       "--duration", "5"},
				      std::chrono::seconds(120));
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		for (const auto &name : names)
			EXPECT_TRUE(server.wait_unpublished(name)) << name;
		ASSERT_TRUE(server.stop());
		for (size_t i = 0; i < names.size(); i++) {
			auto check = quarn::stream::check_stream_recording(
				server.recording(names[i]), names[i], i == 0);
			EXPECT_TRUE(check.ok())
				<< names[i] << ": " << ::testing::PrintToString(check.problems);
			EXPECT_GT(check.audio_frames, 150) << names[i];
			EXPECT_EQ(check.video_tags > 0, i == 0) << names[i];
		}
	}
	{
		SCOPED_TRACE("to the local server");
		auto r = run_streamer({"--tracks", "3", "--duration", "5"},
				      std::chrono::seconds(120));
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		ASSERT_NE(r.report, nullptr);
		EXPECT_EQ(r.report->text("local_server_name"), "RTMP test server");
		for (size_t i = 0; i < names.size(); i++) {
			obs_data_t *stream = r.report->recording_stream(i);
			ASSERT_NE(stream, nullptr);
			EXPECT_STREQ(obs_data_get_string(stream, "name"),
				     (i == 0 ? "quarn-stream" : names[i].c_str()));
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
	quarn::stream_test::Streamer streamer(
		{"--duration", "3"}, quarn::stream_test::StreamerOptions{.stdout_path = name});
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
	auto r = run_streamer({"--duration", "3", "--new-socket-loop", "--low-latency", "--bind",
			       "127.0.0.1", "--drop-threshold-ms", "500", "--bitrate", "800",
			       "--log", log.string()},
			      std::chrono::seconds(120));
	ASSERT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	ASSERT_NE(r.report, nullptr);
	EXPECT_TRUE(r.report->boolean("ok"));
	std::string text = quarn::support::read_text_file(log);
	for (const char *line : {"New socket loop enabled by user",
				 "Low latency mode enabled by user", "Binding to IPv4"})
		EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST(Stream, VideoFileLoopsAsThePicture)
{
	quarn::support::TempDir dir("quarn-streamer-input");
	auto clip = dir / "clip.mkv";
	// One second of FFmpeg's own test picture, so that the 3 s stream loops it.
	auto made = quarn::support::run_command({"ffmpeg", "-loglevel", "error", "-f", "lavfi",
						 "-i", "testsrc=size=160x120:rate=25", "-t", "1",
						 "-c:v", "ffv1", clip.string()},
						std::chrono::seconds(60));
	ASSERT_EQ(made.status, 0) << made.err;

	auto r = run_streamer({"--input", clip.string(), "--duration", "3"},
			      std::chrono::seconds(120));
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
		{"publish refused", nginx.url(), "refused", -3,
		 "the server refused to publish the stream", false},
		{"nothing listening",
		 "rtmp://127.0.0.1:" + std::to_string(quarn::support::free_loopback_port()) +
			 "/live",
		 "k", -2, "the connection to the server failed", false},
		{"unknown host", "rtmp://no-such-host.invalid/live", "k", -2,
		 "the connection to the server failed", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto r = run_streamer({"--url", c.url, "--key", c.key, "--duration", "5",
				       "--connect-timeout", "20"},
				      std::chrono::seconds(90));
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 1) << r.out << r.err;
		ASSERT_NE(r.report, nullptr);
		const auto &report = *r.report;
		EXPECT_FALSE(report.boolean("ok"));
		EXPECT_EQ(report.integer("stop_code"), c.code);
		EXPECT_NE(report.text("failure").find(c.failure), std::string::npos)
			<< report.text("failure");
		EXPECT_NE(report.text("failure").find("(code " + std::to_string(c.code) + ")"),
			  std::string::npos);
		EXPECT_EQ(!report.text("last_error").empty(), c.has_last_error)
			<< report.text("last_error");
		EXPECT_FALSE(report.boolean("started"));
		// The last line says why, as the report's cause does.
		std::string last = r.err.substr(r.err.rfind("quarn-stream: "));
		std::string cause = report.text("cause_text");
		ASSERT_FALSE(cause.empty());
		EXPECT_NE(last.find(cause.substr(0, cause.find('\n'))), std::string::npos) << r.err;
	}
	EXPECT_TRUE(hook.wait_for_calls(1, std::chrono::milliseconds(1000)));
}

// A picture far too large for the software runtime to keep up with (2160p
// at 60 fps: a shared machine keeps even 1080p at 60 fps now and then): the
// progress warns while streaming, and the report and the summary carry the
// real-time factor and the lag. Two interrupts end it rather than waiting
// for the encoder's backlog.
TEST(Stream, EncodingThatFallsBehindRealTimeIsSaid)
{
	quarn::stream_test::Streamer streamer(
		{"--size", "3840x2160", "--fps", "60", "--duration", "0", "--bitrate", "3000"});
	ASSERT_TRUE(quarn::stream_test::wait_for_text(streamer.stdout_path(),
						      "warning: encoding falls behind real time",
						      std::chrono::seconds(90)))
		<< quarn::support::read_text_file(streamer.stdout_path());
	for (int i = 0; i < 2; i++) {
		::kill(streamer.process().pid(), SIGINT);
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
	}
	auto r = streamer.finish(std::chrono::seconds(90));
	ASSERT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 130) << r.out << r.err;
	ASSERT_NE(r.report, nullptr);
	const auto &report = *r.report;
	double speed = report.number("speed");
	EXPECT_GT(speed, 0.0);
	EXPECT_LT(speed, 0.95);
	EXPECT_GT(report.number("lag_at_stop_s"), 0.5);
	EXPECT_NE(r.report_text.find("\"encoding kept "), std::string::npos) << r.report_text;
	// The progress line shows the speed, and the summary the factor.
	EXPECT_NE(r.out.find(" speed 0."), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("x real time"), std::string::npos) << r.out;
}

// --preset and --profile reach the chosen module under its own keys, the
// report lists every setting in effect, and names the encoder that
// actually encodes: under libobs here the NVENC module always hands over to
// the host's ffmpeg_nvenc (no shared NV12 textures).
TEST(Stream, PresetAndProfileReachTheModuleAndTheReportNamesWhoEncodes)
{
	struct Case {
		std::vector<std::string> args;
		std::vector<std::pair<const char *, const char *>> settings;
		const char *active;
		bool handed_over;
	} const cases[] = {
		{{"--encoder", "qsv", "--preset", "speed"},
		 {{"target_usage", "speed"}},
		 "obs_quarn_qsv11",
		 false},
		{{"--encoder", "nvenc", "--preset", "llhq", "--profile", "main"},
		 {{"preset", "llhq"}, {"profile", "main"}},
		 "ffmpeg_nvenc",
		 true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[1]);
		std::vector<std::string> args = {"--duration", "2"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		auto r = run_streamer(args, std::chrono::seconds(120));
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		ASSERT_NE(r.report, nullptr);
		const auto &report = *r.report;
		EXPECT_EQ(report.text("encoder_active"), c.active);
		EXPECT_EQ(report.boolean("encoder_handed_over"), c.handed_over);
		obs_data_t *settings = obs_data_get_obj(report.data(), "settings");
		ASSERT_NE(settings, nullptr);
		obs_data_t *video = obs_data_get_obj(settings, "video_encoder");
		obs_data_t *output = obs_data_get_obj(settings, "output");
		ASSERT_NE(video, nullptr);
		ASSERT_NE(output, nullptr);
		for (const auto &[key, value] : c.settings)
			EXPECT_STREQ(obs_data_get_string(video, key), value) << key;
		EXPECT_EQ(obs_data_get_int(video, "bitrate"), 1500);
		EXPECT_EQ(obs_data_get_int(output, "connect_timeout_sec"), 30);
		EXPECT_FALSE(obs_data_has_user_value(output, "key"));
		obs_data_release(video);
		obs_data_release(output);
		obs_data_release(settings);
		if (c.handed_over) {
			EXPECT_NE(r.out.find("handed the encoding over to ffmpeg_nvenc"),
				  std::string::npos)
				<< r.out;
			EXPECT_NE(r.out.find("(handed over to ffmpeg_nvenc)"), std::string::npos);
		}
	}
}

// The libraries' own prints (the Media SDK plug-in loader, libavcodec) and
// libobs's lines stay off the terminal unless --verbose; the log file keeps
// them.
TEST(Stream, LibrariesStayOffTheTerminalUnlessVerbose)
{
	quarn::support::TempDir dir("quarn-streamer-quiet");
	auto log = dir / "run.log";
	auto quiet = run_streamer({"--duration", "2", "--log", log.string()},
				  std::chrono::seconds(120));
	EXPECT_EQ(quiet.status, 0) << quiet.out << quiet.err;
	auto verbose = run_streamer({"--duration", "2", "--verbose"}, std::chrono::seconds(120));
	EXPECT_EQ(verbose.status, 0) << verbose.out << verbose.err;

	const std::string loader = "plugin_loader.cpp";
	const std::string libobs = "[rtmp stream: ";
	for (const std::string *text : {&quiet.out, &quiet.err}) {
		EXPECT_EQ(text->find(loader), std::string::npos) << *text;
		EXPECT_EQ(text->find(libobs), std::string::npos) << *text;
	}
	EXPECT_NE(quiet.out.find("stream ok"), std::string::npos) << quiet.out;
	std::string kept = quarn::support::read_text_file(log);
	EXPECT_NE(kept.find("printed: " + loader), std::string::npos) << kept;
	EXPECT_NE(kept.find("info: " + libobs), std::string::npos);
	EXPECT_NE(verbose.err.find(loader), std::string::npos) << verbose.err;
	EXPECT_NE(verbose.err.find(libobs), std::string::npos);
}

} // namespace
