// The report's counts against what nginx recorded, through the throttling
// proxy inside a network namespace whose loopback has an Ethernet MTU and
// whose send buffers are those of a modest link: a plain run, a congested
// one (frames dropped), and one whose stop drains a long queue and is cut
// short by a second interrupt while the link is held shut. In each, the
// frames the report counts as sent are exactly the video frames recorded,
// the recording decodes, and every frame taken is accounted for once.
#include <gtest/gtest.h>

#include "recording_check.h"
#include "streamer_process.h"
#include "tests/support/netns.h"
#include "tools/support/nginx_rtmp.h"
#include "tools/throttle-proxy/throttle_proxy.h"

#include <csignal>

using quarn::stream_test::Streamer;
using quarn::stream_test::wait_for_text;
namespace support = quarn::support;
using namespace std::chrono_literals;

namespace {

const std::string netns_error = [] {
	std::string error = quarn::test::enter_private_netns();
	return error.empty() ? quarn::test::limit_tcp_buffers(65536, 65536) : error;
}();

TEST(Counts, FramesSentAreTheFramesRecorded)
{
	if (!netns_error.empty())
		GTEST_SKIP() << netns_error;
	struct Case {
		const char *what;
		uint64_t bytes_per_second; // 0: no limit
		std::vector<std::string> extra;
		bool cut_short; // two interrupts while the stop drains
	} const cases[] = {
		{"plain", 0, {}, false},
		{"congested", 60'000, {}, false},
		{"stopped while draining", 60'000, {"--drop-threshold-ms", "20000"}, true},
		{"stopped while draining, socket loop",
		 60'000,
		 {"--drop-threshold-ms", "20000", "--new-socket-loop"},
		 true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		support::NginxRtmp nginx;
		auto proxy = std::make_unique<support::ThrottleProxy>(support::ThrottleProxyOptions{
			.upstream_port = nginx.port(), .socket_buffer_bytes = 16384});
		proxy->set_bandwidth(support::Direction::to_server, c.bytes_per_second);
		std::vector<std::string> args = {
			"--url",      "rtmp://127.0.0.1:" + std::to_string(proxy->port()) + "/live",
			"--key",      "counts",
			"--duration", "5",
			"--bitrate",  "2000"};
		args.insert(args.end(), c.extra.begin(), c.extra.end());
		Streamer streamer(args);
		if (c.cut_short) {
			ASSERT_TRUE(wait_for_text(streamer.stdout_path(), "draining", 60s));
			// Hold the link shut while the interrupts come, so that the
			// queue is still full when the second one ends the drain,
			// however fast this machine encoded and sent until now.
			proxy->stall(support::Direction::to_server, 60s);
			std::this_thread::sleep_for(1s);
			// Apart: a signal sent while the last is pending merges with it.
			for (int i = 0; i < 2; i++) {
				::kill(streamer.process().pid(), SIGINT);
				std::this_thread::sleep_for(500ms);
			}
		}
		auto r = streamer.finish(120s);
		// What the output wrote before it stopped goes on to the server.
		proxy->end_stall();
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, c.cut_short ? 130 : 0) << r.out << r.err;
		ASSERT_NE(r.report, nullptr) << r.err;
		const auto &report = *r.report;
		// What the output wrote may still be on its way through the proxy.
		for (int i = 0; i < 300 && proxy->open_connections() > 0; i++)
			std::this_thread::sleep_for(100ms);
		proxy.reset();
		ASSERT_TRUE(nginx.stop()) << nginx.error_log();

		auto check = quarn::stream::check_stream_recording(nginx.recording_path("counts"),
								   "counts", true);
		EXPECT_TRUE(check.ok()) << ::testing::PrintToString(check.problems);
		EXPECT_EQ(check.video_frames, report.integer("frames_sent"));
		EXPECT_EQ(check.frames_decoded, check.video_frames);
		EXPECT_EQ(report.integer("frames_sent") + report.integer("dropped_congestion") +
				  report.integer("discarded_at_stop") +
				  report.integer("unsent_at_loss"),
			  report.integer("frames_taken"));
		EXPECT_EQ(report.integer("unsent_at_loss"), 0);
		if (c.bytes_per_second == 0) {
			EXPECT_EQ(report.integer("dropped_congestion"), 0);
			// The encoder may still hand over a frame or two stamped past
			// the stop request (on a busy machine); those are discarded at
			// the stop, never more than a moment's worth.
			EXPECT_LE(report.integer("discarded_at_stop"), 5);
			EXPECT_LT(report.number("drain_s"), 1.0);
		}
		if (c.bytes_per_second && !c.cut_short) {
			EXPECT_GT(report.integer("dropped_congestion"), 0);
		}
		if (c.cut_short) {
			EXPECT_TRUE(report.boolean("forced_stop"));
			EXPECT_GT(report.number("lag_at_stop_s"), 1.0);
			EXPECT_GT(report.integer("discarded_at_stop"), 30);
			EXPECT_NE(r.out.find("stopping: draining"), std::string::npos) << r.out;
		}
		// The mean rate is over the time the bytes took to leave.
		EXPECT_NEAR(report.number("mean_kbps"),
			    static_cast<double>(report.integer("bytes_sent")) * 8 /
				    report.number("sending_s") / 1000,
			    1.0);
	}
}

} // namespace
