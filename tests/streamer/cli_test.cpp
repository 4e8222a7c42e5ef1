// The quarn-stream program's command line as a user meets it: the help and
// the version, and one clear line with exit status 2 for every bad flag or
// URL and for every flag this machine cannot serve (a bind address it does
// not have, a report it cannot write, an input it cannot read), before
// anything is started.
#include <gtest/gtest.h>

#include "options.h"
#include "streamer_process.h"
#include "tools/support/files.h"

#include <algorithm>

using quarn::stream_test::run_streamer;

namespace {

TEST(StreamerCli, HelpExplainsEveryFlagAndExitsZero)
{
	auto r = run_streamer({"--help"}, std::chrono::seconds(20));
	ASSERT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.rfind("Usage: quarn-stream", 0), 0u) << r.out;
	for (const std::string &flag : quarn::stream::flag_names()) {
		// Each flag heads a line of its own with its explanation.
		EXPECT_NE(r.out.find("\n  " + flag + " "), std::string::npos) << flag;
	}
	EXPECT_NE(r.out.find("Exit status"), std::string::npos);
	EXPECT_EQ(r.report, nullptr) << "--help writes no report";
}

TEST(StreamerCli, VersionNamesTheProgramAndLibobs)
{
	auto r = run_streamer({"--version"}, std::chrono::seconds(20));
	ASSERT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.rfind(quarn::stream::version_text() + " (libobs 29.", 0), 0u) << r.out;
	EXPECT_EQ(r.report, nullptr);
}

TEST(StreamerCli, ListModulesShowsOurTypesWithTheirSettingsAndDefaults)
{
	auto r = run_streamer({"--list-modules"}, std::chrono::seconds(60));
	ASSERT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.rfind("output quarn_rtmp_output (\"", 0), 0u) << r.out;
	EXPECT_NE(r.out.find("encoder obs_quarn_qsv11 (\""), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(", codec hevc)\n"), std::string::npos) << r.out;
	// The NVENC module registers only where it finds a device; either way
	// the listing says which.
	EXPECT_TRUE(r.out.find("encoder tarn_nvenc_hevc (\"") != std::string::npos ||
		    r.out.find("note: the NVENC HEVC encoder registered nothing") !=
			    std::string::npos)
		<< r.out;
	// Settings with their kinds, ranges and choices, and the defaults as
	// values (the output's drop threshold, the encoder's rate control).
	EXPECT_NE(r.out.find("    drop_threshold_ms"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("{codec12, enhanced, auto}"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("{streams, multitrack}"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\"drop_threshold_ms\":700"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\"rate_control\":\"CBR\""), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("defaults: {}"), std::string::npos) << r.out;
	EXPECT_EQ(r.report, nullptr) << "--list-modules writes no report";
}

TEST(StreamerCli, BadFlagsAndUrlsGiveOneLineAndStatusTwo)
{
	quarn::support::TempDir dir("quarn-cli");
	quarn::support::write_file(dir / "empty.mkv", std::string());
	struct Case {
		std::vector<std::string> args;
		const char *says;
	} const cases[] = {
		{{"--key", "k"}, "--key needs --url"},
		{{"--url", "rtmfp://127.0.0.1/live", "--key", "k"},
		 "rtmfp (RTMFP, over UDP) is not supported"},
		{{"--bind", "foo"}, "--bind 'foo' is not an IPv4 or IPv6 address"},
		{{"--bind", "192.0.2.77"}, "--bind 192.0.2.77 is not an address of this machine"},
		{{"--report", "/nonexistent/r.json"},
		 "--report '/nonexistent/r.json': cannot write it: No such file or directory"},
		{{"--report", dir.path().string()}, "is a directory"},
		{{"--log", "/proc/no-such-log"}, "--log '/proc/no-such-log': cannot write it"},
		{{"--input", "-"}, "--input '-': cannot open"},
		{{"--input", (dir / "empty.mkv").string()}, "empty.mkv': cannot open"},
		{{"--input", "-", "--input-format", "nosuchformat"},
		 "libavformat knows no format 'nosuchformat'"},
		{{"--frobnicate"}, "unknown flag '--frobnicate'"},
		{{"--duration"}, "--duration needs a value"},
		{{"--tracks", "9"}, "outside 1..6"},
		{{"--encoder", "vaapi"}, "unknown --encoder 'vaapi'"},
		{{"--url", "rtmp://127.0.0.1:1935/live"}, "--url needs --key"},
		{{"--url", "127.0.0.1/live", "--key", "k"}, "bad --url '127.0.0.1/live': no '://'"},
		{{"--url", "http://127.0.0.1/live", "--key", "k"}, "unknown scheme 'http'"},
		{{"--url", "rtmp://127.0.0.1:99999/live", "--key", "k"}, "bad port '99999'"},
		{{"--url", "rtmp://127.0.0.1:1935", "--key", "k"}, "no application path"},
		{{"--url", "rtmp://u:secret@127.0.0.1/live", "--key", "k"}, "user information"},
		{{"--input", "/nonexistent/clip.mp4"},
		 "--input '/nonexistent/clip.mp4': cannot open"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
		bool own_report =
			std::find(c.args.begin(), c.args.end(), "--report") != c.args.end();
		auto r = run_streamer(c.args, std::chrono::seconds(20),
				      quarn::stream_test::StreamerOptions{.report = !own_report});
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.err.rfind("quarn-stream: ", 0), 0u) << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
		EXPECT_EQ(r.report, nullptr) << "a refused command line starts nothing";
	}
}

} // namespace
