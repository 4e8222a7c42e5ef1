// A connection reset mid-stream (the throttling proxy resets it), inside a
// network namespace of the test's own: with --reconnect the streamer
// reconnects through libobs's reconnect settings and goes on into the same
// recording, reporting the attempt; without it the run ends as a lost
// connection (-5) and says so.
#include <gtest/gtest.h>

#include "recording_check.h"
#include "streamer_process.h"
#include "tests/support/netns.h"
#include "tools/support/nginx_rtmp.h"
#include "tools/throttle-proxy/throttle_proxy.h"

using quarn::stream_test::Streamer;
using quarn::stream_test::wait_for_text;
namespace support = quarn::support;
using namespace std::chrono_literals;

namespace {

const std::string netns_error = quarn::test::enter_private_netns();

struct Server {
	// record_append: a stream published again continues its recording.
	support::NginxRtmp nginx{
		support::NginxRtmpOptions{.extra_application_config = "record_append on;"}};
	std::unique_ptr<support::ThrottleProxy> proxy =
		std::make_unique<support::ThrottleProxy>(nginx.port());
	std::string url() const
	{
		return "rtmp://127.0.0.1:" + std::to_string(proxy->port()) + "/live";
	}
};

// Streams with `args` for 8 s to the server, which resets the link 2 s into
// the stream; answers how the run ended.
quarn::stream_test::StreamerResult reset_mid_stream(Server &server, std::vector<std::string> args)
{
	std::vector<std::string> all = {"--url", server.url(), "--duration", "8"};
	all.insert(all.end(), args.begin(), args.end());
	Streamer streamer(all);
	EXPECT_TRUE(wait_for_text(streamer.stdout_path(), "streaming to", 60s));
	std::this_thread::sleep_for(2s);
	server.proxy->reset_all();
	return streamer.finish(120s);
}

TEST(Reconnect, AResetStreamIsResumedIntoTheSameRecording)
{
	if (!netns_error.empty())
		GTEST_SKIP() << netns_error;
	Server server;
	auto r = reset_mid_stream(server,
				  {"--key", "again", "--reconnect", "3", "--reconnect-delay", "1"});
	ASSERT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	ASSERT_NE(r.report, nullptr) << r.err;
	const auto &report = *r.report;
	EXPECT_TRUE(report.boolean("ok"));
	EXPECT_EQ(report.integer("stop_code"), 0);

	// One attempt, after libobs's delay, that connected.
	obs_data_array_t *attempts = obs_data_get_array(report.data(), "reconnects");
	ASSERT_NE(attempts, nullptr);
	ASSERT_GE(obs_data_array_count(attempts), 1u) << r.report_text;
	obs_data_t *first = obs_data_array_item(attempts, 0);
	EXPECT_TRUE(obs_data_get_bool(first, "connected")) << r.report_text;
	EXPECT_EQ(obs_data_get_int(first, "delay_s"), 1);
	EXPECT_GT(obs_data_get_double(first, "at_s"), 1.5);
	obs_data_release(first);
	obs_data_array_release(attempts);
	EXPECT_NE(r.out.find("reconnecting in 1 s (attempt 1 of 3)"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("reconnected"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("reconnect:      at "), std::string::npos) << r.out;

	for (int i = 0; i < 100 && server.proxy->open_connections() > 0; i++)
		std::this_thread::sleep_for(100ms);
	server.proxy.reset();
	ASSERT_TRUE(server.nginx.stop()) << server.nginx.error_log();
	// Both sessions are in the one recording, which decodes; what was in
	// flight when the link was reset is lost.
	auto names = server.nginx.recording_names();
	EXPECT_EQ(names, std::vector<std::string>{"again"});
	auto check = quarn::stream::check_stream_recording(server.nginx.recording_path("again"),
							   "again", true);
	EXPECT_TRUE(check.ok()) << ::testing::PrintToString(check.problems);
	EXPECT_LE(check.video_frames, report.integer("frames_sent"));
	EXPECT_GT(check.video_frames, 150) << "the stream did not go on after the reset";
	EXPECT_GE(check.last_timestamp_ms, 6000u);
}

TEST(Reconnect, WithoutItAResetEndsTheRunAsALostConnection)
{
	if (!netns_error.empty())
		GTEST_SKIP() << netns_error;
	Server server;
	auto r = reset_mid_stream(server, {"--key", "once"});
	ASSERT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	ASSERT_NE(r.report, nullptr);
	const auto &report = *r.report;
	EXPECT_EQ(report.integer("stop_code"), -5);
	EXPECT_EQ(report.text("cause"), "disconnected");
	EXPECT_NE(report.text("cause_text").find("was lost after 2"), std::string::npos)
		<< report.text("cause_text");
	EXPECT_NE(r.err.find("quarn-stream: the connection to 127.0.0.1:"), std::string::npos)
		<< r.err;
	EXPECT_LT(report.number("duration_s"), 6.0);
}

} // namespace
