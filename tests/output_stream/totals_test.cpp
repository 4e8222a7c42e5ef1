// What the output reports beyond libobs's statistics: its totals of video
// frames (sent, dropped under congestion, discarded at a stop) agree with
// what the server recorded, and it keeps the server's answer; a connection
// attempt waits no longer than "connect_timeout_sec" for a silent server or
// an unanswered TCP connection. Inside a network namespace of the test's own
// whose loopback has an Ethernet MTU, through the throttling proxy.
#include "tests/support/stream_fixture.h"

#include "host/output_totals.h"
#include "tests/support/blog_capture.h"
#include "tests/support/netns.h"
#include "tools/support/ports.h"
#include "tools/support/rtmp_test_server.h"

#include <unistd.h>

namespace {

// Before any thread starts: the libobs environment below starts threads.
// Send buffers of a modest link, so that a throttled one pushes back.
const std::string netns_error = [] {
	std::string error = quarn::test::enter_private_netns();
	return error.empty() ? quarn::test::limit_tcp_buffers(65536, 65536) : error;
}();
auto *env = quarn::test::install_host_environment({});

using quarn::test::StreamOptions;
using quarn::test::StreamTest;
namespace support = quarn::support;
using namespace std::chrono_literals;

class TotalsTest : public StreamTest {
protected:
	void SetUp() override
	{
		if (!netns_error.empty())
			GTEST_SKIP() << netns_error;
	}

	quarn::host::OutputTotals totals()
	{
		auto t = quarn::host::read_output_totals(m_rig.output());
		EXPECT_TRUE(t.has_value()) << "the output offers no get_stream_totals";
		return t.value_or(quarn::host::OutputTotals{});
	}
};

// A plain stream, a congested one (frames dropped), and one whose graceful
// stop is cut short by a forced stop while it drains a long queue, on both
// send paths: every frame the output counts as sent is in the recording,
// and no other.
TEST_F(TotalsTest, SentFramesAreTheRecordedFrames)
{
	struct Case {
		const char *what;
		uint64_t bytes_per_second; // 0: no limit
		int drop_threshold_ms;
		bool force_while_draining;
		bool socket_loop = false;
	} const cases[] = {
		{"plain", 0, 700, false},
		{"congested", 60'000, 700, false},
		{"stopped while draining", 60'000, 20'000, true},
		// The forced stop gives up what the write buffer still holds.
		{"socket loop, stopped while draining", 60'000, 20'000, true, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		support::NginxRtmp nginx;
		auto proxy = std::make_unique<support::ThrottleProxy>(support::ThrottleProxyOptions{
			.upstream_port = nginx.port(), .socket_buffer_bytes = 16384});
		proxy->set_bandwidth(support::Direction::to_server, c.bytes_per_second);
		std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy->port()) + "/live";
		ASSERT_TRUE(create(StreamOptions{
			.url = url,
			.key = "totals",
			// About 2.6 Mbit/s: far above the throttled link.
			.script = quarn::test::fixture_script(true, 10'000),
			.output_settings =
				[&](obs_data_t *s) {
					obs_data_set_int(s, "drop_threshold_ms",
							 c.drop_threshold_ms);
					obs_data_set_bool(s, "new_socket_loop_enabled",
							  c.socket_loop);
				},
		})) << m_rig.error();
		ASSERT_TRUE(start_streaming());
		std::this_thread::sleep_for(4s);
		m_rig.stop();
		if (c.force_while_draining) {
			std::this_thread::sleep_for(1s);
			m_rig.stop(true);
		}
		int code = -100;
		ASSERT_TRUE(m_rig.wait_stopped(40000, &code));
		EXPECT_EQ(code, OBS_OUTPUT_SUCCESS);
		// As a host reads them on the stop signal: every frame must be
		// counted by then, not once the output's thread has gone on.
		auto t = m_rig.totals_at_stop().value_or(quarn::host::OutputTotals{});
		EXPECT_EQ(t.video_frames_sent, totals().video_frames_sent);
		int total_frames = obs_output_get_total_frames(m_rig.output());
		m_rig.release();
		// What the output wrote may still be on its way through the
		// throttled proxy; nginx ends once its connections have.
		for (int i = 0; i < 300 && proxy->open_connections() > 0; i++)
			std::this_thread::sleep_for(100ms);
		EXPECT_EQ(proxy->open_connections(), 0u);
		proxy.reset();
		ASSERT_TRUE(nginx.stop()) << nginx.error_log();

		auto recorded = quarn::test::video_frames(
			support::read_flv_file(nginx.recording_path("totals")));
		EXPECT_EQ(t.video_frames_sent, static_cast<int64_t>(recorded.size()));
		// Every frame libobs gave the output is accounted for once.
		EXPECT_EQ(t.video_frames_sent + t.video_frames_dropped +
				  t.video_frames_discarded_at_stop + t.video_frames_unsent_at_loss,
			  total_frames);
		EXPECT_EQ(t.video_frames_unsent_at_loss, 0);
		EXPECT_EQ(t.attempts, 1);
		if (c.bytes_per_second == 0) {
			EXPECT_EQ(t.video_frames_dropped, 0);
		}
		if (c.drop_threshold_ms == 700 && c.bytes_per_second) {
			EXPECT_GT(t.video_frames_dropped, 0);
		}
		if (c.force_while_draining) {
			EXPECT_GT(t.video_frames_discarded_at_stop, 30)
				<< "a forced stop left no queue behind";
		}
	}
}

TEST_F(TotalsTest, KeepsTheServersAnswer)
{
	{
		SCOPED_TRACE("accepted");
		support::NginxRtmp nginx;
		ASSERT_TRUE(create(StreamOptions{.url = nginx.url()}));
		ASSERT_EQ(quarn::host::read_server_answer(m_rig.output())->code, "");
		ASSERT_TRUE(start_streaming());
		auto answer = quarn::host::read_server_answer(m_rig.output());
		ASSERT_TRUE(answer);
		EXPECT_EQ(answer->code, "NetStream.Publish.Start");
		EXPECT_EQ(answer->level, "status");
		m_rig.stop();
		ASSERT_TRUE(m_rig.wait_stopped(20000));
		m_rig.release();
	}
	{
		SCOPED_TRACE("refused");
		support::RtmpTestServer server({"--publish-status", "NetStream.Publish.BadName"});
		ASSERT_TRUE(create(StreamOptions{.url = server.url(), .key = "taken"}));
		ASSERT_TRUE(m_rig.start());
		int code = 0;
		ASSERT_TRUE(m_rig.wait_stopped(20000, &code));
		EXPECT_EQ(code, OBS_OUTPUT_INVALID_STREAM);
		auto answer = quarn::host::read_server_answer(m_rig.output());
		ASSERT_TRUE(answer);
		EXPECT_EQ(answer->code, "NetStream.Publish.BadName");
		EXPECT_EQ(answer->level, "error");
		EXPECT_EQ(answer->description, "Publishing taken refused.");
	}
}

// "connect_timeout_sec" bounds the wait for the TCP connection (segments to
// the port are dropped) and for the server's first answer (a listener that
// never speaks); both end as a failed connection that timed out. The
// default of 30 s would outlast the waits below.
TEST_F(TotalsTest, ConnectTimeoutBoundsTheAttempt)
{
	int silent_port = 0;
	int silent = support::listen_loopback(0, &silent_port, "silent listener");
	int dropped_port = support::free_loopback_port();
	ASSERT_EQ(quarn::test::drop_tcp_to_port(dropped_port), "");

	struct Case {
		const char *what;
		int port;
		const char *line;
	} const cases[] = {
		{"no answer to the handshake", silent_port, "RTMP_Connect1, handshake failed."},
		{"no TCP connection", dropped_port, "The connection timed out."},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		quarn::test::BlogCapture log;
		ASSERT_TRUE(create(StreamOptions{
			.url = "rtmp://127.0.0.1:" + std::to_string(c.port) + "/live",
			.output_settings =
				[](obs_data_t *s) {
					obs_data_set_int(s, "connect_timeout_sec", 2);
				},
		}));
		ASSERT_TRUE(m_rig.start());
		int code = 0;
		ASSERT_TRUE(m_rig.wait_stopped(12000, &code)) << "the attempt outlasted its bound";
		EXPECT_EQ(code, OBS_OUTPUT_CONNECT_FAILED);
		EXPECT_TRUE(log.contains(c.line)) << log.all();
		EXPECT_EQ(m_rig.last_error(), "The connection timed out. Check that the server is "
					      "reachable and not blocked by a firewall.");
		m_rig.release();
	}
	close(silent);
}

} // namespace
