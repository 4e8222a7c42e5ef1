// Connections reset in the middle of a chunk: while the output streams
// (every send path, plain and TLS) and while it is still connecting (in the
// handshake and in the command exchange). Each ends with its stop code and
// log lines, within bounds, and leaves the output able to stream again.
#include "fault_fixture.h"

#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/wire.h"

namespace {

auto *env = quarn::test::install_host_environment({});

using quarn::faults::FaultTest;
using quarn::faults::ProxiedServer;
using quarn::faults::SendPath;
using quarn::test::StreamOptions;
namespace support = quarn::support;
using namespace std::chrono_literals;

struct ResetCase {
	SendPath path;
	bool tls;
};

std::string case_name(const testing::TestParamInfo<ResetCase> &p)
{
	return std::string(quarn::faults::name_of(p.param.path)) + (p.param.tls ? "_tls" : "");
}

class ResetWhileStreaming : public FaultTest, public testing::WithParamInterface<ResetCase> {};

// Every frame spans many 4096-byte chunks, and the proxy holds the client's
// bytes back for a moment before the reset, so the connection dies with a
// message half sent.
TEST_P(ResetWhileStreaming, EndsAsADisconnectAndStreamsAgain)
{
	const ResetCase c = GetParam();
	ProxiedServer server(c.tls);
	ASSERT_NO_FATAL_FAILURE(
		stream_on(server.url(), "reset", c.path, quarn::test::heavy_script(60000)));
	std::this_thread::sleep_for(500ms);

	quarn::faults::LogView log;
	server.proxy().stall(support::Direction::to_server, 300ms);
	std::this_thread::sleep_for(200ms);
	server.proxy().reset_all();

	EXPECT_EQ(next_stop_code(0, 20s), OBS_OUTPUT_DISCONNECTED) << log.all();
	EXPECT_TRUE(log.contains("Disconnected from " + server.url())) << log.all();
	if (c.path == SendPath::plain) {
		// The failing send, or the read that throws away what the
		// server sent (it goes through TLS too), names the reset.
		EXPECT_TRUE(log.contains("WriteN, RTMP send error") || log.contains("recv error: "))
			<< log.all();
		EXPECT_NE(m_rig.last_error(), "");
	} else {
		// The socket thread sees the connection go, one way or the other.
		EXPECT_TRUE(log.contains("socket_thread_windows: Aborting due to FD_CLOSE") ||
			    log.contains("socket_thread_windows: Socket error"))
			<< log.all();
	}
	EXPECT_TRUE(wait_inactive(5s));

	expect_streams_again("reset-again");
}

INSTANTIATE_TEST_SUITE_P(Faults, ResetWhileStreaming,
			 testing::Values(ResetCase{SendPath::plain, false},
					 ResetCase{SendPath::socket_loop, false},
					 ResetCase{SendPath::low_latency, false},
					 ResetCase{SendPath::plain, true},
					 ResetCase{SendPath::socket_loop, true}),
			 case_name);

// The server's side of a connection that it resets: RST rather than FIN.
void reset_connection(quarn::rtmp_test::ScriptedServer::Peer &peer)
{
	linger hard{1, 0};
	setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
	close(peer.fd);
	peer.fd = -1;
}

struct ConnectingCase {
	const char *name;
	bool handshake; // the server completes the handshake
	// What the server sends before it resets the connection.
	std::function<void(quarn::rtmp_test::ScriptedServer::Peer &)> script;
	int code;
	const char *line; // the client's log line that names the failure
};

class ResetWhileConnecting : public FaultTest,
			     public testing::WithParamInterface<ConnectingCase> {};

TEST_P(ResetWhileConnecting, EndsTheAttemptWithItsCode)
{
	const ConnectingCase &c = GetParam();
	quarn::rtmp_test::ScriptedServer server(
		[&c](quarn::rtmp_test::ScriptedServer::Peer &peer) {
			c.script(peer);
			reset_connection(peer);
		},
		c.handshake);
	quarn::faults::LogView log;
	ASSERT_TRUE(create(StreamOptions{.url = server.url(), .key = "connecting"}))
		<< m_rig.error();
	ASSERT_TRUE(m_rig.start());
	EXPECT_EQ(next_stop_code(0, 20s), c.code) << log.all();
	EXPECT_TRUE(log.contains(c.line)) << log.all();
	EXPECT_EQ(server.join(), "");
}

using quarn::rtmp_test::Bytes;

INSTANTIATE_TEST_SUITE_P(
	Faults, ResetWhileConnecting,
	testing::Values(
		// S0 and the first half of S1.
		ConnectingCase{"in_the_handshake", false,
			       [](quarn::rtmp_test::ScriptedServer::Peer &peer) {
				       peer.read_raw(1537);
				       Bytes s0s1(1 + 768, 0);
				       s0s1[0] = 3;
				       peer.send(s0s1);
				       std::this_thread::sleep_for(100ms);
			       },
			       OBS_OUTPUT_CONNECT_FAILED, "handshake failed."},
		// The answer to connect announces 400 bytes; 100 of them come.
		ConnectingCase{"in_the_connect_result", true,
			       [](quarn::rtmp_test::ScriptedServer::Peer &peer) {
				       peer.read_command("connect");
				       Bytes chunk = quarn::rtmp_test::make_chunks(
					       0, 3, 0, 0x14, 0, Bytes(400, 0x05), 4096);
				       chunk.resize(12 + 100);
				       peer.send(chunk);
				       std::this_thread::sleep_for(100ms);
			       },
			       OBS_OUTPUT_INVALID_STREAM, "failed to read RTMP packet body"}),
	[](const testing::TestParamInfo<ConnectingCase> &p) { return std::string(p.param.name); });

} // namespace
