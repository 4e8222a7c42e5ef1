// Opening connections: name resolution and its family rules, the optional
// bind, connect failures with their codes and lines, socket options, and the
// receive time-out.
#include "tests/support/client_fixture.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>

using namespace quarn::rtmp_test;

namespace {

// A loopback port on which nothing listens.
int closed_port()
{
	// The socket is bound but never listens; closing it gives the port back, so a later connect to
	// it is refused.
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// sin_port is still 0 here, which makes the kernel pick a free port. getsockname then reads
	// back which one it was.
	bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
	socklen_t len = sizeof(addr);
	getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
	close(fd);
	return ntohs(addr.sin_port);
}

void set_bind(RTMPSession *r, const char *text)
{
	// Clearing the whole storage also leaves the port 0, so that binding lets the kernel choose
	// the local port.
	std::memset(&r->bind_addr, 0, sizeof(r->bind_addr));
	if (std::strchr(text, ':')) {
		auto *in6 = reinterpret_cast<sockaddr_in6 *>(&r->bind_addr);
		in6->sin6_family = AF_INET6;
		inet_pton(AF_INET6, text, &in6->sin6_addr);
		r->bind_addr_len = sizeof(sockaddr_in6);
	} else {
		auto *in = reinterpret_cast<sockaddr_in *>(&r->bind_addr);
		in->sin_family = AF_INET;
		inet_pton(AF_INET, text, &in->sin_addr);
		r->bind_addr_len = sizeof(sockaddr_in);
	}
}

// A server that takes connect and then waits for the client to go.
ScriptedServer::Script idle_after_connect()
{
	// The script ends only once the client has gone, so a test must call RTMP_CloseSession before
	// server.join().
	return [](ScriptedServer::Peer &peer) {
		peer.read_command("connect");
		peer.wait_closed();
	};
}

} // namespace

TEST(Connect, RefusedConnectionNamesTheHost)
{
	LogCapture log;
	PublishingClient client("rtmp://127.0.0.1:" + std::to_string(closed_port()) + "/live",
				{"key"});
	EXPECT_FALSE(RTMP_Connect(client.get()));
	EXPECT_EQ(client->last_error_code, WSAECONNREFUSED);
	EXPECT_FALSE(RTMP_SocketOpen(client.get()));
	EXPECT_TRUE(log.contains(RTMP_LOGERROR,
				 "127.0.0.1 is offline. Try a different server (ECONNREFUSED)."))
		<< log.dump();
}

TEST(Connect, UnknownHost)
{
	LogCapture log;
	// The double dot makes an empty label, which no valid host name has, and .invalid is a
	// reserved top-level domain, so the lookup fails whatever the network.
	PublishingClient client("rtmp://host..invalid/live", {"key"});
	EXPECT_FALSE(RTMP_Connect(client.get()));
	EXPECT_EQ(client->last_error_code, WSAHOST_NOT_FOUND);
	EXPECT_TRUE(log.contains(RTMP_LOGERROR,
				 "Could not resolve host..invalid: No such host is known. (11001)"))
		<< log.dump();
}

TEST(Connect, BindFamilyRestrictsTheServerAddress)
{
	LogCapture log;
	PublishingClient client("rtmp://127.0.0.1:1935/live", {"key"});
	set_bind(client.get(), "::1");
	EXPECT_FALSE(RTMP_Connect(client.get()));
	EXPECT_EQ(client->last_error_code, WSANO_DATA);
	EXPECT_TRUE(log.contains(RTMP_LOGERROR,
				 "Could not resolve server '127.0.0.1': no valid address found"))
		<< log.dump();
}

TEST(Connect, ResolveTakesIPv4FirstAndHonoursTheRequiredLength)
{
	// required is a socket address length that stands for a family: 16 is sockaddr_in, 28 is
	// sockaddr_in6 and 0 accepts either. family is not read in the rows that must fail.
	struct Case {
		const char *host;
		int required;
		bool ok;
		int family;
	} cases[] = {
		{"127.0.0.1", 0, true, AF_INET}, {"127.0.0.1", 16, true, AF_INET},
		{"127.0.0.1", 28, false, 0},     {"[::1]", 0, true, AF_INET6},
		{"[::1]", 28, true, AF_INET6},   {"[::1]", 16, false, 0},
		{"localhost", 0, true, AF_INET},
	};
	for (const auto &c : cases) {
		sockaddr_storage addr{};
		int len = 0, error = 0;
		AmfString host = amf_string_of(c.host);
		bool ok = ResolveHostAddress(&addr, &len, host, 1935, c.required, &error);
		EXPECT_EQ(ok, c.ok) << c.host << " " << c.required;
		if (!c.ok) {
			EXPECT_EQ(error, WSANO_DATA) << c.host;
			continue;
		}
		EXPECT_EQ(addr.ss_family, c.family) << c.host;
		EXPECT_EQ(len, c.family == AF_INET ? 16 : 28) << c.host;
		// The port lies in a family-specific field and in network byte order, so it is read
		// through the matching type and converted before comparing.
		uint16_t port = c.family == AF_INET
					? reinterpret_cast<sockaddr_in &>(addr).sin_port
					: reinterpret_cast<sockaddr_in6 &>(addr).sin6_port;
		EXPECT_EQ(ntohs(port), 1935);
	}
}

// A name with addresses of both families: IPv4 unless the bind address is
// IPv6. Needs such a name in the resolver; skipped where there is none.
TEST(Connect, DualStackNamePrefersIPv4)
{
	const char *candidates[] = {"localhost", "ip6-localhost"};
	for (const char *name : candidates) {
		// ai_family stays 0 (AF_UNSPEC), so the list can hold both families.
		addrinfo hints{}, *list = nullptr;
		hints.ai_socktype = SOCK_STREAM;
		if (getaddrinfo(name, "1935", &hints, &list) != 0)
			continue;
		bool v4 = false, v6 = false;
		for (auto *it = list; it; it = it->ai_next) {
			v4 |= it->ai_family == AF_INET;
			v6 |= it->ai_family == AF_INET6;
		}
		// The list is freed before the family check, so that moving on to the next candidate leaks
		// nothing.
		freeaddrinfo(list);
		if (!v4 || !v6)
			continue;

		sockaddr_storage addr{};
		int len = 0, error = 0;
		ASSERT_TRUE(ResolveHostAddress(&addr, &len, amf_string_of(name), 1935, 0, &error));
		EXPECT_EQ(addr.ss_family, AF_INET);
		// The same name with length 28 must skip the IPv4 address that the call above preferred.
		ASSERT_TRUE(ResolveHostAddress(&addr, &len, amf_string_of(name), 1935, 28, &error));
		EXPECT_EQ(addr.ss_family, AF_INET6);
		return;
	}
	GTEST_SKIP() << "no name resolves to both IPv4 and IPv6 here";
}

TEST(Connect, BindToAnAddressThatIsNotLocal)
{
	LogCapture log;
	PublishingClient client("rtmp://127.0.0.1:" + std::to_string(closed_port()) + "/live",
				{"key"});
	set_bind(client.get(), "192.0.2.1");
	EXPECT_FALSE(RTMP_Connect(client.get()));
	EXPECT_EQ(client->last_error_code, WSAEADDRNOTAVAIL);
	EXPECT_FALSE(RTMP_SocketOpen(client.get()));
	EXPECT_EQ(client->bind_addr_len, 0) << "closing clears the bind address";
	EXPECT_TRUE(log.contains(RTMP_LOGERROR,
				 "RTMP_Connect0, failed to bind socket: The requested "
				 "address is not valid in its context. (10049)"))
		<< log.dump();
}

TEST(Connect, BindChoosesTheSourceAddress)
{
	ScriptedServer server(idle_after_connect());
	PublishingClient client(server.url(), {"key"});
	set_bind(client.get(), "127.0.0.2");
	ASSERT_TRUE(RTMP_Connect(client.get()));
	sockaddr_in local{};
	socklen_t len = sizeof(local);
	getsockname(client->sock_buf.socket, reinterpret_cast<sockaddr *>(&local), &len);
	char text[INET_ADDRSTRLEN];
	EXPECT_STREQ(inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)), "127.0.0.2");
	RTMP_CloseSession(client.get());
	EXPECT_EQ(server.join(), "");
}

TEST(Connect, SocketOptionsFollowTheSession)
{
	struct Case {
		bool use_nagle;
		int timeout_s;
	} cases[] = {{false, 7}, {true, 0}};
	for (const auto &c : cases) {
		ScriptedServer server(idle_after_connect());
		PublishingClient client(server.url(), {"key"}, c.timeout_s);
		// Must be set before RTMP_Connect, which applies the socket options.
		client->use_nagle = c.use_nagle;
		ASSERT_TRUE(RTMP_Connect(client.get()));
		EXPECT_GE(client->connect_time_ms, 0);

		int nodelay = -1;
		socklen_t len = sizeof(nodelay);
		getsockopt(client->sock_buf.socket, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
		// TCP_NODELAY is the inverse of Nagle's rule: use_nagle false expects a non-zero option,
		// true expects 0.
		EXPECT_EQ(nodelay != 0, !c.use_nagle);

		timeval tv{};
		// getsockopt reads len as the buffer size and overwrites it; the int's size left from the
		// call above would cut the timeval short.
		len = sizeof(tv);
		getsockopt(client->sock_buf.socket, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
		EXPECT_EQ(tv.tv_sec, c.timeout_s) << "0 waits without limit";
		RTMP_CloseSession(client.get());
		EXPECT_EQ(server.join(), "");
	}
}

// A receive time-out is not a closed connection: the read answers 0 with
// timed_out set, and the socket stays open.
TEST(Connect, ReceiveTimeOutLeavesTheSessionOpen)
{
	LogCapture log;
	ScriptedServer server(idle_after_connect());
	// The script never starts a stream, so the wait below runs into this one-second limit.
	PublishingClient client(server.url(), {"key"}, 1);
	ASSERT_TRUE(RTMP_Connect(client.get()));
	EXPECT_FALSE(RTMP_AwaitStreamStart(client.get()));
	EXPECT_TRUE(client->sock_buf.timed_out);
	EXPECT_TRUE(RTMP_SocketOpen(client.get()));

	char byte;
	// A second time-out on the same socket must look like the first. A count of 0 alone therefore
	// does not mean the peer has closed; timed_out tells the two apart.
	EXPECT_EQ(ReadN(client.get(), &byte, 1), 0);
	EXPECT_TRUE(client->sock_buf.timed_out);
	EXPECT_TRUE(RTMP_SocketOpen(client.get()));
	// 10060 is WSAETIMEDOUT.
	EXPECT_TRUE(log.contains(RTMP_LOGDEBUG, "GetSockError(): 10060")) << log.dump();
	RTMP_CloseSession(client.get());
	EXPECT_EQ(server.join(), "");
}

TEST(Connect, EmptyHostFailsAtOnce)
{
	PublishingClient client("rtmp://127.0.0.1/live", {"key"});
	// The fixture's URL has a valid host, so it is replaced after parsing to reach the check in
	// RTMP_Connect itself. The error code stays 0, unlike the failed lookups above, which leave a
	// resolver code.
	client->link.hostname = AmfString{nullptr, 0};
	EXPECT_FALSE(RTMP_Connect(client.get()));
	EXPECT_EQ(client->last_error_code, 0);
}

TEST(SocketErrorText, OneLineTexts)
{
	EXPECT_STREQ(SocketErrorText(WSAECONNREFUSED),
		     "No connection could be made because the target machine actively refused it.");
	EXPECT_STREQ(SocketErrorText(WSAHOST_NOT_FOUND), "No such host is known.");
	EXPECT_STREQ(SocketErrorText(123456), "unknown error");
	// These texts go into log lines followed by the code, as in "No such host is known. (11001)";
	// a line break inside one would split the message.
	for (int code : {WSAEACCES, WSAEWOULDBLOCK, WSAEADDRNOTAVAIL, WSAECONNABORTED,
			 WSAECONNRESET, WSAETIMEDOUT, WSANO_DATA}) {
		std::string text = SocketErrorText(code);
		EXPECT_NE(text, "unknown error") << code;
		EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << code;
	}
}
