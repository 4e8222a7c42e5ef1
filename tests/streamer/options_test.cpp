// The streamer's command line: accepted forms, refused ones with their one
// line of explanation, URL checks and URL redaction.
#include <gtest/gtest.h>

#include "options.h"
#include "tools/support/files.h"
#include "tools/support/temp_dir.h"

#include <cstdlib>
#include <functional>

using quarn::stream::EncoderChoice;
using quarn::stream::parse_options;
using quarn::stream::ParseResult;
using quarn::stream::StreamOptions;

namespace {

// Keeps QUARN_STREAM_PASSWORD out of the way of the cases that do not set it.
class OptionsTest : public ::testing::Test {
protected:
	void SetUp() override { unsetenv("QUARN_STREAM_PASSWORD"); }
	void TearDown() override { unsetenv("QUARN_STREAM_PASSWORD"); }
};

struct GoodCase {
	const char *name;
	std::vector<std::string> args;
	std::function<void(const StreamOptions &)> check;
};

TEST_F(OptionsTest, AcceptsEveryFlagInBothForms)
{
	const GoodCase cases[] = {
		{"defaults: local server, qsv, 10 s",
		 {},
		 [](const StreamOptions &o) {
			 EXPECT_TRUE(o.url.empty());
			 EXPECT_EQ(o.key, quarn::stream::kLocalStreamKey);
			 EXPECT_EQ(o.encoder, EncoderChoice::Qsv);
			 EXPECT_EQ(o.duration_s, 10.0);
			 EXPECT_EQ(o.tracks, 1);
			 EXPECT_FALSE(o.bframes.has_value());
			 EXPECT_FALSE(o.drop_threshold_ms.has_value());
			 EXPECT_TRUE(o.bind_ip.empty());
			 EXPECT_EQ(o.video_path, quarn::stream::VideoPathChoice::Auto);
			 EXPECT_EQ(o.rate_control, "CBR");
		 }},
		{"server and key, value after '='",
		 {"--url=rtmp://127.0.0.1:1935/live", "--key", "k=1"},
		 [](const StreamOptions &o) {
			 EXPECT_EQ(o.url, "rtmp://127.0.0.1:1935/live");
			 EXPECT_EQ(o.key, "k=1");
		 }},
		{"encoder and video",
		 {"--encoder", "nvenc", "--bitrate=2500", "--keyint", "4", "--bframes", "0",
		  "--size", "640x360", "--fps", "60"},
		 [](const StreamOptions &o) {
			 EXPECT_EQ(o.encoder, EncoderChoice::Nvenc);
			 EXPECT_EQ(o.bitrate_kbps, 2500);
			 EXPECT_EQ(o.keyint_sec, 4);
			 ASSERT_TRUE(o.bframes.has_value());
			 EXPECT_EQ(*o.bframes, 0);
			 EXPECT_EQ(o.width, 640u);
			 EXPECT_EQ(o.height, 360u);
			 EXPECT_EQ(o.fps, 60u);
		 }},
		{"output settings",
		 {"--new-socket-loop", "--low-latency", "--dyn-bitrate", "--bind", "127.0.0.1",
		  "--drop-threshold-ms", "300"},
		 [](const StreamOptions &o) {
			 EXPECT_TRUE(o.new_socket_loop);
			 EXPECT_TRUE(o.low_latency);
			 EXPECT_TRUE(o.dyn_bitrate);
			 EXPECT_EQ(o.bind_ip, "127.0.0.1");
			 EXPECT_EQ(o.drop_threshold_ms, 300);
		 }},
		{"enhanced packaging",
		 {"--packaging", "enhanced"},
		 [](const StreamOptions &o) {
			 EXPECT_EQ(o.packaging, quarn::stream::VideoPackaging::enhanced);
		 }},
		{"codec id 12 packaging, the default",
		 {"--packaging=codec12"},
		 [](const StreamOptions &o) {
			 EXPECT_EQ(o.packaging, quarn::stream::VideoPackaging::codec12);
			 EXPECT_EQ(o.audio_tracks, quarn::stream::AudioTracks::streams);
		 }},
		{"automatic packaging, multitrack audio",
		 {"--packaging", "auto", "--audio-tracks", "multitrack"},
		 [](const StreamOptions &o) {
			 EXPECT_EQ(o.packaging, quarn::stream::VideoPackaging::automatic);
			 EXPECT_EQ(o.audio_tracks, quarn::stream::AudioTracks::multitrack);
		 }},
		{"tracks, audio, open-ended duration, report",
		 {"--tracks", "3", "--audio-bitrate", "96", "--duration", "0", "--report", "r.json",
		  "--connect-timeout", "2.5", "--teardown-timeout", "4", "--quiet"},
		 [](const StreamOptions &o) {
			 EXPECT_EQ(o.teardown_timeout_s, 4.0);
			 EXPECT_EQ(o.tracks, 3);
			 EXPECT_EQ(o.audio_bitrate_kbps, 96);
			 EXPECT_EQ(o.duration_s, 0.0);
			 EXPECT_EQ(o.connect_timeout_s, 2.5);
			 EXPECT_EQ(o.report_path, "r.json");
			 EXPECT_TRUE(o.quiet);
		 }},
		{"credentials",
		 {"--url", "rtmps://example.com/app", "--key", "k", "--user", "u", "--password",
		  "p w"},
		 [](const StreamOptions &o) {
			 EXPECT_EQ(o.user, "u");
			 EXPECT_EQ(o.password, "p w");
		 }},
		{"local run keeping its recordings",
		 {"--keep-recordings", "/tmp/x"},
		 [](const StreamOptions &o) {
			 EXPECT_EQ(o.key, quarn::stream::kLocalStreamKey);
			 EXPECT_EQ(o.keep_recordings_dir, "/tmp/x");
		 }},
		{"standard input as raw video, report to standard output",
		 {"--input", "-", "--input-format", "rawvideo", "--input-option",
		  "pixel_format=nv12", "--input-option=video_size=640x360", "--report", "-"},
		 [](const StreamOptions &o) {
			 EXPECT_TRUE(o.input_is_stdin());
			 EXPECT_EQ(o.input_format, "rawvideo");
			 ASSERT_EQ(o.input_options.size(), 2u);
			 EXPECT_EQ(o.input_options[0].first, "pixel_format");
			 EXPECT_EQ(o.input_options[0].second, "nv12");
			 EXPECT_EQ(o.input_options[1].second, "640x360");
			 EXPECT_TRUE(o.report_to_stdout());
		 }},
		{"the encoder's own preset and profile, checked after every flag",
		 {"--preset", "llhq", "--profile", "main10", "--encoder", "nvenc"},
		 [](const StreamOptions &o) {
			 EXPECT_EQ(o.preset, "llhq");
			 EXPECT_EQ(o.profile, "main10");
		 }},
		{"qsv's target usage as its preset",
		 {"--preset", "speed", "--profile", "main"},
		 [](const StreamOptions &o) { EXPECT_EQ(o.preset, "speed"); }},
		{"the video path and the rate control, in the module's spelling",
		 {"--video-path", "drawn", "--rate-control", "avbr"},
		 [](const StreamOptions &o) {
			 EXPECT_EQ(o.video_path, quarn::stream::VideoPathChoice::Drawn);
			 EXPECT_EQ(o.rate_control, "AVBR");
		 }},
		{"nvenc's lossless; the memory path",
		 {"--encoder", "nvenc", "--rate-control=LOSSLESS", "--video-path=memory"},
		 [](const StreamOptions &o) {
			 EXPECT_EQ(o.video_path, quarn::stream::VideoPathChoice::Memory);
			 EXPECT_EQ(o.rate_control, "lossless");
		 }},
		{"reconnects",
		 {"--reconnect", "3", "--reconnect-delay", "1"},
		 [](const StreamOptions &o) {
			 EXPECT_EQ(o.reconnect_retries, 3);
			 EXPECT_EQ(o.reconnect_delay_s, 1);
		 }},
		{"version", {"--version"}, [](const StreamOptions &o) { EXPECT_TRUE(o.version); }},
		{"a value that looks like a flag after '='",
		 {"--url", "rtmp://h/a", "--key=--quiet"},
		 [](const StreamOptions &o) {
			 EXPECT_EQ(o.key, "--quiet");
			 EXPECT_FALSE(o.quiet);
		 }},
		{"help wins over missing values elsewhere",
		 {"--help", "--url", "rtmp://h/a"},
		 [](const StreamOptions &o) { EXPECT_TRUE(o.help); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ParseResult r = parse_options(c.args);
		ASSERT_TRUE(r.ok) << r.error;
		c.check(r.options);
	}
}

TEST_F(OptionsTest, RefusesBadFlagsWithOneLine)
{
	struct BadCase {
		std::vector<std::string> args;
		const char *message_part;
	} const cases[] = {
		{{"--bogus"}, "unknown flag '--bogus'"},
		{{"-x"}, "unknown flag '-x'"},
		{{"stray"}, "unexpected argument 'stray'"},
		{{"--bitrate"}, "--bitrate needs a value"},
		{{"--bitrate", "--quiet"}, "--bitrate needs a value"},
		{{"--bitrate", "fast"}, "'fast' is not a whole number"},
		{{"--bitrate", "10"}, "outside 50..300000"},
		{{"--bitrate", "1500k"}, "not a whole number"},
		{{"--tracks", "7"}, "outside 1..6"},
		{{"--tracks", "0"}, "outside 1..6"},
		{{"--bframes", "5"}, "outside 0..4"},
		{{"--size", "641x360"}, "bad --size"},
		{{"--size", "640"}, "bad --size"},
		{{"--size", "10x10"}, "bad --size"},
		{{"--fps", "0"}, "outside 1..120"},
		{{"--duration", "-1"}, "outside"},
		{{"--duration", "ten"}, "not a number of seconds"},
		{{"--duration", "nan"}, "not a number of seconds"},
		{{"--encoder", "x264"}, "unknown --encoder 'x264'"},
		{{"--packaging", "hev1"}, "unknown --packaging 'hev1' (codec12, enhanced or auto)"},
		{{"--audio-tracks", "mixed"}, "unknown --audio-tracks 'mixed' (streams or multitrack)"},
		{{"--quiet=yes"}, "--quiet takes no value"},
		{{"--url", "rtmp://h/app"}, "--url needs --key"},
		{{"--user", "u"}, "--user needs --url"},
		{{"--url", "rtmp://h/app", "--key", "k", "--password", "p"},
		 "a password needs --user"},
		{{"--url", "rtmp://h/app", "--key", "k", "--keep-recordings", "d"},
		 "only with the local server"},
		{{"--low-latency"}, "--low-latency needs --new-socket-loop"},
		{{"--password-file", "/nonexistent/pw"}, "cannot read the password file"},
		{{"--url", "http://h/app", "--key", "k"},
		 "bad --url 'http://h/app': unknown scheme"},
		{{"--drop-threshold-ms", "0"}, "outside 1..60000"},
		{{"--key", "k"}, "--key needs --url"},
		{{"--url", "rtmfp://h/app", "--key", "k"},
		 "rtmfp (RTMFP, over UDP) is not supported"},
		{{"--preset", "hq"},
		 "--preset 'hq' is not a preset of --encoder qsv (quality, "
		 "balanced or speed)"},
		{{"--encoder", "nvenc", "--preset", "fast"}, "not a preset of --encoder nvenc"},
		{{"--video-path", "gpu"}, "unknown --video-path 'gpu' (auto, memory or drawn)"},
		{{"--rate-control", "lossless"},
		 "--rate-control 'lossless' is not a mode of --encoder qsv (CBR, VBR, AVBR or CQP)"},
		{{"--encoder", "nvenc", "--rate-control", "AVBR"},
		 "not a mode of --encoder nvenc (CBR, VBR, CQP or lossless)"},
		{{"--profile", "main10"}, "--encoder qsv (it encodes the main profile only)"},
		{{"--encoder", "nvenc", "--profile", "high"}, "(main, main10 or frext)"},
		{{"--input-option", "novalue"}, "bad --input-option 'novalue' (KEY=VALUE)"},
		{{"--input-format", "rawvideo"}, "--input-format and --input-option need --input"},
		{{"--reconnect", "101"}, "outside 0..100"},
		{{"--reconnect-delay", "0"}, "outside 1..3600"},
	};
	for (const auto &c : cases) {
		ParseResult r = parse_options(c.args);
		SCOPED_TRACE(c.args.front());
		EXPECT_FALSE(r.ok);
		EXPECT_NE(r.error.find(c.message_part), std::string::npos) << r.error;
		EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
	}
}

TEST_F(OptionsTest, PasswordComesFromFileOrEnvironmentBeforeTheFlag)
{
	quarn::support::TempDir dir("quarn-options");
	quarn::support::write_file(dir / "pw", std::string("file secret\nsecond line\n"));
	std::vector<std::string> base = {"--url", "rtmp://h/app", "--key", "k", "--user", "u"};

	auto with = [&](std::vector<std::string> extra) {
		auto args = base;
		args.insert(args.end(), extra.begin(), extra.end());
		ParseResult r = parse_options(args);
		EXPECT_TRUE(r.ok) << r.error;
		return r.options.password;
	};
	EXPECT_EQ(with({"--password-file", (dir / "pw").string()}), "file secret");
	EXPECT_EQ(with({}), "");
	setenv("QUARN_STREAM_PASSWORD", "env secret", 1);
	EXPECT_EQ(with({}), "env secret");
	EXPECT_EQ(with({"--password", "flag secret"}), "flag secret");
	EXPECT_EQ(with({"--password-file", (dir / "pw").string()}), "file secret");
}

TEST(UrlCheck, AcceptsPublishableUrlsAndSaysWhatIsWrongWithOthers)
{
	for (const char *good : {"rtmp://127.0.0.1:1935/live", "RTMPS://Host/app/",
				 "rtmp://[::1]:1936/live", "rtmpte://h/app/inst", "rtmpt://h:80/a",
				 "rtmpe://h/a", "rtmpts://h/a", "rtmp://h:65535/a"}) {
		EXPECT_EQ(quarn::stream::check_url(good), "") << good;
	}
	struct Bad {
		const char *url;
		const char *why;
	} const bad[] = {
		{"127.0.0.1/live", "no '://'"},
		{"ftp://h/live", "unknown scheme 'ftp'"},
		{"rtmfpx://h/live", "unknown scheme"},
		{"RTMFP://h/live", "not supported: the output speaks RTMP over TCP only"},
		{"rtmp:///live", "no host"},
		{"rtmp://", "no host"},
		{"rtmp://h:0/live", "bad port '0'"},
		{"rtmp://h:70000/live", "bad port '70000'"},
		{"rtmp://h:12ab/live", "bad port '12ab'"},
		{"rtmp://h:/live", "empty port"},
		{"rtmp://h", "no application path"},
		{"rtmp://h/", "no application path"},
		{"rtmp://h//", "no application path"},
		{"rtmp://h/li ve", "spaces"},
		{"rtmp://user:pw@h/live", "user information"},
		{"rtmp://[::1/live", "unclosed '['"},
		{"rtmp://[::1]x/live", "unexpected text after the host"},
		{"rtmp://[]/live", "no host"},
	};
	for (const auto &b : bad) {
		std::string why = quarn::stream::check_url(b.url);
		EXPECT_NE(why.find(b.why), std::string::npos) << b.url << " -> '" << why << "'";
	}
	EXPECT_NE(quarn::stream::check_url("rtmp://" + std::string(256, 'h') + "/a").find("255"),
		  std::string::npos);
}

TEST(UrlCheck, RedactionRemovesCredentialsAndQueries)
{
	using quarn::stream::redact_url;
	EXPECT_EQ(redact_url("rtmp://127.0.0.1:1935/live"), "rtmp://127.0.0.1:1935/live");
	EXPECT_EQ(redact_url("rtmp://user:secret@host/live"), "rtmp://…@host/live");
	EXPECT_EQ(redact_url("rtmp://host/live?token=secret"), "rtmp://host/live?…");
	EXPECT_EQ(redact_url("rtmp://u:p@host/live/x?auth=1&b=2"), "rtmp://…@host/live/x?…");
	// An '@' in the path is no user information.
	EXPECT_EQ(redact_url("rtmp://host/live@x"), "rtmp://host/live@x");
}

TEST(UrlCheck, BadUrlMessagesNeverShowTheSecretParts)
{
	ParseResult r = parse_options({"--url", "rtmp://user:hunter2@h/", "--key", "k"});
	ASSERT_FALSE(r.ok);
	EXPECT_EQ(r.error.find("hunter2"), std::string::npos) << r.error;
}

} // namespace
