/*
 * Drives a ThrottleProxy over real loopback sockets, with an in-process server as its upstream and
 * a plain socket as its client. Tests start the server first because the proxy needs its port;
 * where both share a scope, the proxy is therefore destroyed before the server. Checks compare
 * what the client socket sees, what the server thread recorded and what the proxy counted. These
 * change on different threads, so tests wait for them with a deadline where a single read could
 * come too early.
 */
#include "tools/support/ports.h"
#include "tools/throttle-proxy/throttle_proxy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace quarn::support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A loopback server for one connection at a time: echoes what it reads, or
// only counts it; remembers how each connection ended.
class TestServer {
public:
	explicit TestServer(bool echo) : m_echo(echo)
	{
		// The socket must be listening before the thread starts, since run() polls m_fd at once
		// and port() has to be valid when the constructor returns.
		m_fd = listen_loopback(0, &m_port, "TestServer", 4);
		m_thread = std::thread([this] { run(); });
	}
	~TestServer()
	{
		// The order matters: run() notices the flag within one 20 ms poll, and the descriptor is
		// closed only after the join, so the thread cannot poll a closed or reused number.
		m_stop = true;
		m_thread.join();
		::close(m_fd);
	}
	int port() const { return m_port; }
	uint64_t received() const { return m_received; }
	int last_errno() const { return m_last_errno; }
	bool saw_eof() const { return m_eof; }

private:
	// Serves one connection to its end before accepting the next, which waits in the listen queue
	// meanwhile. m_received adds up over all connections, while m_eof and m_last_errno describe
	// the one that ended last.
	void run()
	{
		while (!m_stop) {
			pollfd p{m_fd, POLLIN, 0};
			if (::poll(&p, 1, 20) != 1)
				continue;
			int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
			if (c < 0)
				continue;
			char buf[65536];
			while (!m_stop) {
				pollfd q{c, POLLIN, 0};
				if (::poll(&q, 1, 20) != 1)
					continue;
				ssize_t n = ::recv(c, buf, sizeof(buf), 0);
				if (n <= 0) {
					// An orderly end (recv gives 0) stores true and errno 0; a reset (recv gives
					// -1) stores false and ECONNRESET. Leaving because of m_stop records neither.
					m_eof = n == 0;
					m_last_errno = n < 0 ? errno : 0;
					break;
				}
				m_received += static_cast<uint64_t>(n);
				// MSG_NOSIGNAL turns a vanished peer into an error; a SIGPIPE would end the whole
				// test process.
				if (m_echo)
					(void)!::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
			}
			::close(c);
		}
	}

	bool m_echo;
	int m_fd = -1;
	int m_port = 0;
	// Written by one thread and read by the other, hence atomic. The plain members above are set
	// before the thread starts and stay unchanged while it runs.
	std::atomic<bool> m_stop{false};
	std::atomic<uint64_t> m_received{0};
	std::atomic<int> m_last_errno{0};
	std::atomic<bool> m_eof{false};
	std::thread m_thread;
};

int connect_to(int port)
{
	int fd = connect_loopback(port);
	EXPECT_GE(fd, 0);
	// Bounds each blocking recv to 5 s, so a proxy that loses bytes fails the test instead of
	// hanging it.
	timeval tv{5, 0};
	::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return fd;
}

// Returns fewer than n bytes on end of stream, error or timeout, which the caller's comparison
// then reports. It never asks for more than is missing, so later bytes stay in the socket for the
// next read.
std::string recv_exactly(int fd, size_t n)
{
	std::string out;
	char buf[4096];
	while (out.size() < n) {
		ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
		if (r <= 0)
			break;
		out.append(buf, static_cast<size_t>(r));
	}
	return out;
}

// Sends as fast as the link takes it for `duration`; bytes the sink got.
double measured_rate(ThrottleProxy &proxy, TestServer &sink, std::chrono::milliseconds duration)
{
	int fd = connect_to(proxy.port());
	::fcntl(fd, F_SETFL, O_NONBLOCK);
	std::vector<char> chunk(8192, 'x');
	const uint64_t start_bytes = sink.received();
	const auto start = Clock::now();
	while (Clock::now() - start < duration) {
		pollfd p{fd, POLLOUT, 0};
		// The short wait lets the loop look at the clock again while a throttled link keeps the
		// socket full.
		if (::poll(&p, 1, 10) == 1)
			(void)!::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
	}
	const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
	// Counts arrivals at the sink, because bytes sent would include those still queued in socket
	// buffers. For example, 600,000 bytes in 1.5 s give 400,000 B/s.
	const double rate = static_cast<double>(sink.received() - start_bytes) / seconds;
	::close(fd);
	return rate;
}

} // namespace

TEST(ThrottleProxyTest, ForwardsBothWaysAndCountsAndCaptures)
{
	TestServer echo(true);
	ThrottleProxyOptions o;
	o.upstream_port = echo.port();
	o.capture = true;
	ThrottleProxy proxy(o);
	int fd = connect_to(proxy.port());
	const std::string msg = "hello through the proxy";
	ASSERT_EQ(::send(fd, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
	EXPECT_EQ(recv_exactly(fd, msg.size()), msg);
	// The echo reaching the client does not prove that the proxy's counter has moved yet, so wait
	// for it before comparing. The message is 23 bytes, and both directions must show exactly
	// that.
	ASSERT_TRUE(proxy.wait_for_bytes(Direction::to_client, msg.size(), 2s));
	EXPECT_EQ(proxy.bytes_forwarded(Direction::to_server), msg.size());
	EXPECT_EQ(proxy.bytes_forwarded(Direction::to_client), msg.size());
	EXPECT_EQ(proxy.connections_accepted(), 1u);
	EXPECT_EQ(proxy.open_connections(), 1u);
	auto cap = proxy.captured(0, Direction::to_server);
	EXPECT_EQ(std::string(cap.begin(), cap.end()), msg);

	// Injected bytes reach the client but are not counted as forwarded.
	ASSERT_TRUE(proxy.inject_to_client({'!', '?'}));
	EXPECT_EQ(recv_exactly(fd, 2), "!?");
	EXPECT_EQ(proxy.bytes_forwarded(Direction::to_client), msg.size());

	// A client's FIN is passed on; the server's FIN back ends the connection.
	::shutdown(fd, SHUT_WR);
	char b;
	// Zero means an orderly end; a reset or a timeout would give -1. It takes the full round: the
	// server reads the FIN, closes, and the proxy passes that back.
	EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
	::close(fd);
	// Polls for up to about a second (200 times 5 ms).
	for (int i = 0; i < 200 && proxy.open_connections(); ++i)
		std::this_thread::sleep_for(5ms);
	EXPECT_EQ(proxy.open_connections(), 0u);
}

TEST(ThrottleProxyTest, BandwidthLimitIsHonoured)
{
	for (uint64_t limit : {100'000u, 400'000u, 1'600'000u}) {
		// A fresh pair per rate: bytes queued by the last run would
		// share the link.
		TestServer sink(false);
		ThrottleProxy proxy(sink.port());
		proxy.set_bandwidth(Direction::to_server, limit);
		double rate = measured_rate(proxy, sink, 1500ms);
		const double ratio = rate / static_cast<double>(limit);
		std::printf("limit %llu B/s: measured %.0f B/s (%.3f of the limit)\n",
			    static_cast<unsigned long long>(limit), rate, ratio);
		RecordProperty("ratio_" + std::to_string(limit), std::to_string(ratio));
		// Loose bounds: this checks that the limit acts, not its precision.
		EXPECT_GT(ratio, 0.5);
		EXPECT_LT(ratio, 1.5);
	}
	TestServer sink(false);
	ThrottleProxy proxy(sink.port());
	proxy.set_bandwidth(400'000);
	proxy.set_bandwidth(0);
	double unlimited = measured_rate(proxy, sink, 300ms);
	std::printf("unlimited: %.0f B/s\n", unlimited);
	// Eight times the limit that was just lifted and twice the highest rate tested above, so a
	// limit left in force could not pass.
	EXPECT_GT(unlimited, 3'200'000.0);
}

TEST(ThrottleProxyTest, StallHoldsBytesUntilItEnds)
{
	TestServer sink(false);
	ThrottleProxy proxy(sink.port());
	int fd = connect_to(proxy.port());
	// connect() can succeed from the listen queue alone; this makes sure the proxy has accepted
	// the connection before the stall begins.
	ASSERT_TRUE(proxy.wait_for_connections(1, 2s));
	// Far longer than the 200 ms observed below, so the bytes arriving later must be due to
	// end_stall().
	proxy.stall(10s);
	std::vector<char> data(5000, 'y');
	ASSERT_EQ(::send(fd, data.data(), data.size(), 0), 5000);
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(proxy.bytes_forwarded(Direction::to_server), 0u);
	EXPECT_EQ(sink.received(), 0u);
	proxy.end_stall();
	EXPECT_TRUE(proxy.wait_for_bytes(Direction::to_server, 5000, 2s));

	// A short stall ends by itself.
	proxy.stall(Direction::to_server, 100ms);
	ASSERT_EQ(::send(fd, data.data(), data.size(), 0), 5000);
	// The counter is cumulative: 5000 bytes from the first part plus 5000 now.
	EXPECT_TRUE(proxy.wait_for_bytes(Direction::to_server, 10000, 3s));
	::close(fd);
}

TEST(ThrottleProxyTest, PausedClientReadsFillTheClientsSendBuffer)
{
	TestServer sink(false);
	ThrottleProxyOptions o;
	o.upstream_port = sink.port();
	o.socket_buffer_bytes = 16384;
	ThrottleProxy proxy(o);
	// Set before connecting, so that not one byte is read from this client and the forwarded count
	// can be checked against zero.
	proxy.pause_client_reads(true);
	int fd = connect_to(proxy.port());
	int small = 16384;
	::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
	::fcntl(fd, F_SETFL, O_NONBLOCK);
	std::vector<char> chunk(4096, 'z');
	uint64_t written = 0;
	const auto start = Clock::now();
	for (;;) {
		ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
		if (n > 0) {
			written += static_cast<uint64_t>(n);
			continue;
		}
		ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
		// Blocked: give the kernel a moment, then it must still block.
		pollfd p{fd, POLLOUT, 0};
		// A full buffer may drain a little while the kernel moves bytes to the receiving side.
		// Only 200 ms without room counts as blocked; otherwise the loop goes on writing, for at
		// most 10 s.
		if (::poll(&p, 1, 200) == 0)
			break;
		ASSERT_LT(Clock::now() - start, 10s) << "the client never blocked";
	}
	std::printf("client blocked after %llu bytes\n", static_cast<unsigned long long>(written));
	EXPECT_LT(written, 4u * 1024 * 1024);
	EXPECT_EQ(proxy.bytes_forwarded(Direction::to_server), 0u);
	proxy.pause_client_reads(false);
	// Every byte the kernel accepted before the block must come through once reading resumes.
	EXPECT_TRUE(proxy.wait_for_bytes(Direction::to_server, written, 5s));
	::close(fd);
}

TEST(ThrottleProxyTest, ResetAndCloseReachBothSides)
{
	// A reset must show as ECONNRESET at both ends, a close as an orderly end of stream.
	struct Case {
		bool reset;
	} cases[] = {{true}, {false}};
	for (const auto &c : cases) {
		TestServer echo(true);
		ThrottleProxy proxy(echo.port());
		int fd = connect_to(proxy.port());
		ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
		// The full round trip proves that both legs are up before they are cut.
		ASSERT_EQ(recv_exactly(fd, 4), "ping");
		if (c.reset)
			proxy.reset_all();
		else
			proxy.close_all();
		char b;
		errno = 0;
		ssize_t n = ::recv(fd, &b, 1, 0);
		if (c.reset) {
			EXPECT_EQ(n, -1);
			EXPECT_EQ(errno, ECONNRESET);
		} else {
			EXPECT_EQ(n, 0);
		}
		// Either outcome ends the wait, so a wrong kind of ending fails in the check below without
		// using up the whole second.
		for (int i = 0; i < 200 && echo.last_errno() == 0 && !echo.saw_eof(); ++i)
			std::this_thread::sleep_for(5ms);
		if (c.reset)
			EXPECT_EQ(echo.last_errno(), ECONNRESET);
		else
			EXPECT_TRUE(echo.saw_eof());
		// The proxy's own thread forgets the connection after both ends saw
		// the end; on a busy machine that can come a moment later.
		for (int i = 0; i < 200 && proxy.open_connections() != 0; ++i)
			std::this_thread::sleep_for(5ms);
		EXPECT_EQ(proxy.open_connections(), 0u);
		::close(fd);

		// The proxy still serves new connections afterwards.
		int again = connect_to(proxy.port());
		// The echo server handles one connection at a time, so this answer also shows that it has
		// let go of the first.
		ASSERT_EQ(::send(again, "pong", 4, 0), 4);
		EXPECT_EQ(recv_exactly(again, 4), "pong");
		::close(again);
	}
}

TEST(ThrottleProxyTest, UnreachableUpstreamResetsTheClient)
{
	int port;
	{
		// Borrows a port from a server that is gone again by the end of the block, so nothing of
		// this test listens there.
		TestServer gone(false);
		port = gone.port();
	}
	ThrottleProxy proxy(port);
	int fd = connect_to(proxy.port());
	char b;
	EXPECT_LE(::recv(fd, &b, 1, 0), 0);
	// The client counts as accepted although its upstream leg failed, but it must not stay open.
	EXPECT_TRUE(proxy.wait_for_connections(1, 2s));
	EXPECT_EQ(proxy.open_connections(), 0u);
	::close(fd);
}
