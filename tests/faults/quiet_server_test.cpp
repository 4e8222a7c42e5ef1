// Servers that leave the output's connection attempt waiting: one that
// accepts the TCP connection and never says a word, and one that answers
// publish with a refusal under a code of its own. A connection attempt
// waits for any one read at most its receive time-out, so the attempt, and
// a stop that waits for it, end within that bound instead of never; a
// refusal ends it at once. The output then is free again.
#include "fault_fixture.h"

#include <unistd.h>

#include <future>

#include "tools/support/ports.h"
#include "tools/support/rtmp_test_server.h"

namespace {

auto *env = quarn::test::install_host_environment({});

using quarn::faults::FaultTest;
using quarn::test::StreamOptions;
namespace support = quarn::support;
using namespace std::chrono_literals;

// The output's receive time-out while connecting, and a margin that only
// tells "ended" from "hung".
constexpr auto kReceiveTimeout = 30s;
constexpr auto kBound = kReceiveTimeout + 10s;

// Completes TCP connections (the kernel does) and never reads or writes.
class SilentServer {
public:
	SilentServer() : m_fd(support::listen_loopback(0, &m_port, "silent server", 8)) {}
	~SilentServer() { close(m_fd); }
	std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live"; }

private:
	int m_port = 0;
	int m_fd = -1;
};

// A stop issued while the attempt waits on a silent server returns once the
// attempt has timed out, and the attempt ends as a failed connection with
// the time-out as its error.
TEST_F(FaultTest, SilentServerEndsTheAttemptAndTheStopWithinTheTimeOut)
{
	SilentServer server;
	quarn::faults::LogView log;
	ASSERT_TRUE(create(StreamOptions{.url = server.url(), .key = "silent"})) << m_rig.error();
	ASSERT_TRUE(m_rig.start());
	std::this_thread::sleep_for(1000ms);

	auto stop = std::async(std::launch::async, [this] { m_rig.stop(true); });
	ASSERT_EQ(stop.wait_for(kBound), std::future_status::ready) << "the stop never returned";
	// The attempt's own end (the stop that waited for it signals its own
	// code after it).
	EXPECT_TRUE(log.contains("Connection to " + server.url() + " failed: -2")) << log.all();
	EXPECT_TRUE(log.contains("RTMP_Connect1, handshake failed.")) << log.all();
	EXPECT_EQ(m_rig.last_error(),
		  "The connection timed out. Check that the server is reachable "
		  "and not blocked by a firewall.");
}

// nginx-style refusals the client's status list does not name (here
// NetStream.Publish.BadName, at level "error") used to leave the attempt
// waiting for good; they end it at once, as a refused publish.
TEST_F(FaultTest, UnknownPublishRefusalEndsTheAttemptAtOnce)
{
	support::RtmpTestServer server({"--publish-status", "NetStream.Publish.BadName"});
	quarn::faults::LogView log;
	ASSERT_TRUE(create(StreamOptions{.url = server.url(), .key = "taken"})) << m_rig.error();
	ASSERT_TRUE(m_rig.start());
	int code = next_stop_code(0, kBound);
	EXPECT_EQ(code, OBS_OUTPUT_INVALID_STREAM) << log.all();
	EXPECT_TRUE(log.contains("NetStream.Publish.BadName (Publishing taken refused.)"))
		<< log.all();
	EXPECT_FALSE(log.contains("No answer from the server")) << log.all();
	EXPECT_TRUE(wait_inactive(5s));
}

} // namespace
