// Links that stop carrying data while the output streams: a proxy that
// stalls for longer than the shutdown time, and a server that stops reading
// (its socket buffers fill). A stop then ends within its bounds, graceful
// (the shutdown time) or forced (at once, after a second's grace), on every
// send path, plain and TLS, with the lines that say why; and the output
// streams again once the link moves.
#include "fault_fixture.h"

namespace {

auto *env = quarn::test::install_host_environment({});

using quarn::faults::FaultTest;
using quarn::faults::ProxiedServer;
using quarn::faults::SendPath;
using quarn::test::StreamOptions;
namespace support = quarn::support;
using namespace std::chrono_literals;

constexpr int kShutdownSeconds = 2;

enum class Block {
	stall,
	paused_reads
};

struct BlockedCase {
	const char *name;
	Block block;
	SendPath path;
	bool tls;
	bool force;
	// A line the output logs on the way out ("" for none in particular).
	const char *line;
	// How long the stop may take: the shutdown time or the forced grace,
	// with a margin that only tells "ended" from "hung".
	std::chrono::seconds bound;
};

class BlockedLink : public FaultTest, public testing::WithParamInterface<BlockedCase> {};

TEST_P(BlockedLink, StopEndsWithinItsBoundAndTheOutputStreamsAgain)
{
	const BlockedCase &c = GetParam();
	// Small proxy buffers, so that the client's own socket fills soon.
	ProxiedServer server(c.tls, 16384);
	ASSERT_NO_FATAL_FAILURE(stream_on(
		server.url(), c.name, c.path, quarn::test::heavy_script(100000), [](obs_data_t *s) {
			obs_data_set_int(s, "max_shutdown_time_sec", kShutdownSeconds);
		}));

	if (c.block == Block::stall)
		server.proxy().stall(support::Direction::to_server, 120s);
	else
		server.proxy().pause_client_reads(true);
	// Long enough for every buffer on the way to fill.
	std::this_thread::sleep_for(2500ms);

	quarn::faults::LogView log;
	m_rig.stop(c.force);
	EXPECT_EQ(next_stop_code(0, c.bound), OBS_OUTPUT_SUCCESS) << log.all();
	if (*c.line) {
		EXPECT_TRUE(log.contains(c.line)) << log.all();
	}
	// The stop was the user's: giving up on the link is no failure to
	// report, least of all as a connection that timed out.
	EXPECT_TRUE(wait_inactive(5s));
	EXPECT_EQ(m_rig.last_error(), "") << log.all();

	server.proxy().end_stall();
	server.proxy().pause_client_reads(false);
	expect_streams_again(std::string(c.name) + "-again");
}

// A link that stalls for a while and then moves again is congestion, not
// an end: the stream goes on (frames are dropped meanwhile) and carries data
// again afterwards, on every send path, plain and TLS.
struct StallCase {
	const char *name;
	SendPath path;
	bool tls;
};

class StallWhileStreaming : public FaultTest, public testing::WithParamInterface<StallCase> {};

TEST_P(StallWhileStreaming, IsSurvived)
{
	const StallCase &c = GetParam();
	ProxiedServer server(c.tls, 16384);
	ASSERT_NO_FATAL_FAILURE(
		stream_on(server.url(), c.name, c.path, quarn::test::heavy_script(100000)));

	quarn::faults::LogView log;
	server.proxy().stall(support::Direction::to_server, 5000ms);
	std::this_thread::sleep_for(5500ms);
	EXPECT_EQ(m_rig.stop_count(), 0) << log.all();
	uint64_t before = server.proxy().bytes_forwarded(support::Direction::to_server);
	std::this_thread::sleep_for(2000ms);
	EXPECT_GT(server.proxy().bytes_forwarded(support::Direction::to_server), before + 100000)
		<< "no data after the stall";
	EXPECT_EQ(m_rig.stop_count(), 0) << log.all();
	EXPECT_GT(obs_output_get_frames_dropped(m_rig.output()), 0);

	m_rig.stop(true);
	EXPECT_EQ(next_stop_code(0, 10s), OBS_OUTPUT_SUCCESS) << log.all();
}

INSTANTIATE_TEST_SUITE_P(Faults, StallWhileStreaming,
			 testing::Values(StallCase{"plain", SendPath::plain, false},
					 StallCase{"plain_tls", SendPath::plain, true},
					 StallCase{"socket_loop", SendPath::socket_loop, false},
					 StallCase{"socket_loop_tls", SendPath::socket_loop, true}),
			 [](const testing::TestParamInfo<StallCase> &p) {
				 return std::string(p.param.name);
			 });

const auto kGracefulBound = std::chrono::seconds(kShutdownSeconds + 8);
const auto kForcedBound = 7s;

INSTANTIATE_TEST_SUITE_P(
	Faults, BlockedLink,
	testing::Values(
		BlockedCase{"stall_plain", Block::stall, SendPath::plain, false, false,
			    "Stream shutdown timeout reached (2 second(s))", kGracefulBound},
		BlockedCase{"stall_socket_loop", Block::stall, SendPath::socket_loop, false, false,
			    "socket_thread_windows: Aborting due to shutdown timeout",
			    kGracefulBound},
		// Paced sends keep the write buffer short: it drains into the
		// socket within the shutdown time, and the stop ends normally.
		BlockedCase{"stall_low_latency", Block::stall, SendPath::low_latency, false, false,
			    "", kGracefulBound},
		BlockedCase{"stall_plain_tls", Block::stall, SendPath::plain, true, false,
			    "Stream shutdown timeout reached (2 second(s))", kGracefulBound},
		BlockedCase{"stall_socket_loop_tls", Block::stall, SendPath::socket_loop, true,
			    false, "socket_thread_windows: Aborting due to shutdown timeout",
			    kGracefulBound},
		BlockedCase{"not_reading_plain_forced", Block::paused_reads, SendPath::plain, false,
			    true, "Server is not taking data", kForcedBound},
		BlockedCase{"not_reading_socket_loop_forced", Block::paused_reads,
			    SendPath::socket_loop, false, true, "", kForcedBound},
		BlockedCase{"not_reading_plain_tls_forced", Block::paused_reads, SendPath::plain,
			    true, true, "Server is not taking data", kForcedBound},
		BlockedCase{"not_reading_socket_loop_tls", Block::paused_reads,
			    SendPath::socket_loop, true, false,
			    "socket_thread_windows: Aborting due to shutdown timeout",
			    kGracefulBound}),
	[](const testing::TestParamInfo<BlockedCase> &p) { return std::string(p.param.name); });

} // namespace
