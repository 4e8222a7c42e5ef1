// The socket layer against the system under it, on both sides: Winsock on
// Windows (run under Wine), POSIX sockets behind the Winsock codes on Linux.
// The same expectations hold for both: events that block and wake, write
// readiness whenever the socket can take bytes (Winsock itself reports
// FD_WRITE only once until a send would block), back-pressure from a peer
// that stops reading, a close with its error, the Winsock error codes of
// failed connections, time-outs, the ideal send backlog, the network
// configuration and the trusted roots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net_config.h"
#include "net_event.h"
#include "net_trusted_roots.h"
#include "socket_events.h"
#include "tests/support/tcp_pair.h"

using quarn::test::make_tcp_pair;
using quarn::test::TcpPair;

namespace {

struct Event {
	net_event_t *e = nullptr;
	explicit Event(net_event_type type = NET_EVENT_AUTO_RESET)
	{
		EXPECT_EQ(net_event_init(&e, type), 0);
	}
	~Event() { net_event_destroy(e); }
};

void set_nonblocking(SOCKET s)
{
	unsigned long on = 1;
	ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
}

// Sends until the socket would block; the bytes taken (bounded, so that a
// system that never pushes back fails the test instead of hanging it).
size_t fill_until_blocked(SOCKET s)
{
	std::vector<char> chunk(16384, 'x');
	size_t total = 0;
	for (int i = 0; i < 100000; i++) {
		int n = ws_send(s, chunk.data(), (int)chunk.size(), 0);
		if (n > 0) {
			total += (size_t)n;
			continue;
		}
		EXPECT_EQ(n, SOCKET_ERROR);
		EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
		return total;
	}
	ADD_FAILURE() << "the socket took " << total << " bytes without pushing back";
	return total;
}

// Reads what has arrived (the socket is non-blocking).
size_t drain(SOCKET s)
{
	char buf[65536];
	size_t total = 0;
	for (;;) {
		int n = ws_recv(s, buf, (int)sizeof(buf), 0);
		if (n <= 0)
			return total;
		total += (size_t)n;
	}
}

bool running_under_wine()
{
#ifdef _WIN32
	HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
	return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
	return false;
#endif
}

int wait_socket(SOCKET s, bool want_write, net_event_t *event, int timeout_ms,
		net_network_events &out)
{
	net_event_t *events[1] = {event};
	return net_wait_socket_and_events(s, want_write, true, events, event ? 1 : 0, timeout_ms,
					  &out);
}

} // namespace

TEST(NetEvents, AutoResetWakesOnceManualStays)
{
	Event autoreset(NET_EVENT_AUTO_RESET), manual(NET_EVENT_MANUAL_RESET);
	EXPECT_FALSE(net_event_try(autoreset.e));
	net_event_signal(autoreset.e);
	EXPECT_TRUE(net_event_try(autoreset.e));
	EXPECT_FALSE(net_event_try(autoreset.e)) << "the signal was consumed";

	net_event_signal(manual.e);
	EXPECT_TRUE(net_event_try(manual.e));
	EXPECT_TRUE(net_event_timedwait(manual.e, 0)) << "manual reset stays signalled";
	net_event_reset(manual.e);
	EXPECT_FALSE(net_event_timedwait(manual.e, 20));
}

TEST(NetEvents, WaitAnyPrefersEarlierAndBlocksUntilSignalled)
{
	Event a, b;
	net_event_t *events[2] = {a.e, b.e};
	net_event_signal(b.e);
	net_event_signal(a.e);
	EXPECT_EQ(net_event_wait_any(events, 2, 0), 0) << "earlier events win ties";
	EXPECT_EQ(net_event_wait_any(events, 2, 0), 1);
	EXPECT_EQ(net_event_wait_any(events, 2, 10), NET_WAIT_TIMEOUT);

	std::atomic<bool> signalled{false};
	std::thread signaller([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		signalled = true;
		net_event_signal(b.e);
	});
	EXPECT_EQ(net_event_wait_any(events, 2, -1), 1);
	EXPECT_TRUE(signalled) << "the wait returned before the signal";
	signaller.join();
}

// The write readiness a loop waits for after it saw the socket can take
// bytes is there as long as the socket can take them: a layer that passed
// Winsock's FD_WRITE through as it comes (once, then only after a send
// would block) would leave this wait to time out.
TEST(NetSocketEvents, WriteReadinessWhileTheSocketCanTakeBytes)
{
	TcpPair p;
	ASSERT_TRUE(make_tcp_pair(p));
	set_nonblocking(p.client);
	Event data;
	net_network_events ev{};
	for (int round = 0; round < 3; round++) {
		ASSERT_EQ(wait_socket(p.client, true, data.e, 2000, ev), NET_WAIT_SOCKET)
			<< "round " << round;
		EXPECT_TRUE(ev.events & NET_FD_WRITE) << "round " << round;
		EXPECT_FALSE(ev.events & NET_FD_CLOSE);
	}
	// Without events the wait is the system's own, as readiness.
	ASSERT_EQ(wait_socket(p.client, true, nullptr, 2000, ev), NET_WAIT_SOCKET);
	EXPECT_TRUE(ev.events & NET_FD_WRITE);

	// Not asked for, write readiness is not reported; a signalled event is.
	net_event_signal(data.e);
	ASSERT_EQ(wait_socket(p.client, false, data.e, 2000, ev), 0);
	EXPECT_EQ(wait_socket(p.client, false, data.e, 50, ev), NET_WAIT_TIMEOUT);
}

// A peer that stops reading: sends would block within the small buffers,
// write readiness is not reported while nothing drains, and comes once the
// peer read.
TEST(NetSocketEvents, BackPressureFromAPeerThatStopsReading)
{
	TcpPair p;
	ASSERT_TRUE(make_tcp_pair(p, 16384, 16384));
	set_nonblocking(p.client);
	set_nonblocking(p.server);
	Event data;
	net_network_events ev{};
	ASSERT_EQ(wait_socket(p.client, true, data.e, 2000, ev), NET_WAIT_SOCKET);

	// The kernel keeps moving bytes into the peer's receive buffer after a
	// send would block, so the socket takes more until both buffers are
	// full: only then does nothing drain any longer.
	size_t sent = 0;
	for (int round = 0; round < 100; round++) {
		sent += fill_until_blocked(p.client);
		if (wait_socket(p.client, true, data.e, 200, ev) == NET_WAIT_TIMEOUT)
			break;
	}
	EXPECT_GT(sent, 0u);
	EXPECT_LT(sent, 8u * 1024 * 1024) << "the small buffers held";
	EXPECT_EQ(wait_socket(p.client, true, data.e, 200, ev), NET_WAIT_TIMEOUT)
		<< "nothing drains, so the socket cannot take bytes";
	EXPECT_EQ(wait_socket(p.client, true, nullptr, 100, ev), NET_WAIT_TIMEOUT);

	size_t received = 0;
	for (int i = 0; i < 200 && received < sent; i++) {
		received += drain(p.server);
		if (wait_socket(p.client, true, data.e, 50, ev) == NET_WAIT_SOCKET &&
		    (ev.events & NET_FD_WRITE))
			break;
	}
	EXPECT_TRUE(ev.events & NET_FD_WRITE) << "the peer read " << received << " of " << sent;
	EXPECT_GT(ws_send(p.client, "y", 1, 0), 0);
}

TEST(NetSocketEvents, ReadThenGracefulCloseStaysReported)
{
	TcpPair p;
	ASSERT_TRUE(make_tcp_pair(p));
	set_nonblocking(p.client);
	Event data;
	net_network_events ev{};
	ASSERT_EQ(ws_send(p.server, "hello", 5, 0), 5);
	ASSERT_EQ(wait_socket(p.client, false, data.e, 2000, ev), NET_WAIT_SOCKET);
	EXPECT_TRUE(ev.events & NET_FD_READ);
	EXPECT_EQ(drain(p.client), 5u);

	p.close_server();
	bool closed = false;
	for (int i = 0; i < 20 && !closed; i++) {
		ASSERT_EQ(wait_socket(p.client, false, data.e, 2000, ev), NET_WAIT_SOCKET);
		drain(p.client);
		closed = ev.events & NET_FD_CLOSE;
	}
	ASSERT_TRUE(closed);
	EXPECT_EQ(ev.close_error, 0) << "a graceful close";
	ASSERT_EQ(wait_socket(p.client, false, data.e, 200, ev), NET_WAIT_SOCKET);
	EXPECT_TRUE(ev.events & NET_FD_CLOSE) << "the close stays reported";
}

TEST(NetSocketEvents, ResetIsACloseWithItsError)
{
	TcpPair p;
	ASSERT_TRUE(make_tcp_pair(p));
	set_nonblocking(p.client);
	struct linger abortive = {1, 0};
	ASSERT_EQ(ws_setsockopt(p.server, SOL_SOCKET, SO_LINGER, &abortive, (int)sizeof(abortive)),
		  0);
	p.close_server();
	Event data;
	net_network_events ev{};
	ASSERT_EQ(wait_socket(p.client, false, data.e, 2000, ev), NET_WAIT_SOCKET);
	ASSERT_TRUE(ev.events & NET_FD_CLOSE);
	// Wine reports a peer's reset as a graceful close (0 here, and a receive
	// that answers 0); Windows and Linux give the reset's code.
	if (!running_under_wine()) {
		EXPECT_TRUE(ev.close_error == WSAECONNRESET || ev.close_error == WSAECONNABORTED)
			<< ev.close_error;
	}
}

TEST(NetSocketEvents, ClosingTheSocketEndsAWaitOnIt)
{
	TcpPair p;
	ASSERT_TRUE(make_tcp_pair(p));
	set_nonblocking(p.client);
	Event data;
	net_network_events ev{};
	ASSERT_EQ(wait_socket(p.client, true, data.e, 2000, ev), NET_WAIT_SOCKET);
	// The loop's own socket closed under it, as an abort does: the next
	// wait on the same handle fails instead of waiting on a stale tie.
	SOCKET s = p.client;
	p.close_client();
	int r = wait_socket(s, false, data.e, 200, ev);
	EXPECT_TRUE(r == NET_WAIT_FAILED || (r == NET_WAIT_SOCKET && (ev.events & NET_FD_CLOSE)))
		<< r;
}

TEST(NetConnect, RefusedUnknownHostAndTimeOutCodes)
{
	int port = quarn::test::unused_loopback_port();
	ASSERT_GT(port, 0);
	SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
	ASSERT_NE(s, INVALID_SOCKET);
	sockaddr_in addr;
	std::memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_port = htons((uint16_t)port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	EXPECT_EQ(ws_connect(s, (sockaddr *)&addr, (int)sizeof(addr)), SOCKET_ERROR);
	EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
	closesocket(s);

	addrinfo hints;
	std::memset(&hints, 0, sizeof(hints));
	hints.ai_socktype = SOCK_STREAM;
	addrinfo *list = nullptr;
	EXPECT_EQ(ws_getaddrinfo("no-such-host.invalid", "1935", &hints, &list), WSAHOST_NOT_FOUND);
	EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
	EXPECT_EQ(ws_gethostbyname("no-such-host.invalid"), nullptr);
	EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
	EXPECT_NE(ws_gethostbyname("localhost"), nullptr);

	TcpPair p;
	ASSERT_TRUE(make_tcp_pair(p));
	uint32_t ms = 100;
	ASSERT_EQ(ws_setsockopt(p.client, SOL_SOCKET, SO_RCVTIMEO, &ms, (int)sizeof(ms)), 0);
	char buf[8];
	EXPECT_EQ(ws_recv(p.client, buf, (int)sizeof(buf), 0), SOCKET_ERROR);
	EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT) << "a blocking receive's time-out";
}

TEST(NetErrorText, SystemTextsWithoutLineBreaks)
{
	char text[256];
	// Codes whose texts Wine's message table has too (it lacks some that
	// Windows has, 10060 among them).
	for (int code : {WSAECONNREFUSED, WSAECONNRESET, WSAHOST_NOT_FOUND}) {
		ASSERT_NE(net_error_text(code, text, sizeof(text)), nullptr) << code;
		std::string s = text;
		EXPECT_FALSE(s.empty()) << code;
		EXPECT_EQ(s.find_first_of("\r\n"), std::string::npos) << code << ": " << s;
	}
}

TEST(NetSendBacklog, IdealBacklogAndItsNotification)
{
	TcpPair p;
	ASSERT_TRUE(make_tcp_pair(p));
	uint32_t backlog = 0;
	ASSERT_EQ(net_query_ideal_send_backlog(p.client, &backlog), 0);
	EXPECT_GT(backlog, 0u);

	Event changed(NET_EVENT_MANUAL_RESET);
	net_send_backlog_monitor monitor{};
	int armed = net_send_backlog_arm(&monitor, p.client, changed.e);
	EXPECT_EQ(armed, 0);
	net_send_backlog_check(&monitor);
	// Disarming ends a pending notification without waiting for a change.
	net_send_backlog_disarm(&monitor);
	EXPECT_FALSE(monitor.armed);
}

#ifdef _WIN32
// Windows' TCP has no count of the bytes waiting unsent behind those in
// flight and no bound on it (there the send buffer, sized to the ideal send
// backlog, bounds what it holds): the layer says "unknown" instead of a
// figure. The acknowledged bytes come from SIO_TCP_INFO where the system
// answers it (Windows 10 1703 on), else they are unknown too.
TEST(NetTcpCounters, WindowsAnswersWhatItKnows)
{
	TcpPair p;
	ASSERT_TRUE(make_tcp_pair(p));
	uint32_t unsent = 12345;
	EXPECT_EQ(net_query_unsent_bytes(p.client, &unsent), WSAENOPROTOOPT);
	EXPECT_EQ(unsent, 12345u) << "nothing made up";
	EXPECT_EQ(net_set_unsent_limit(p.client, 65536), WSAENOPROTOOPT);

	ASSERT_EQ(ws_send(p.client, "abcdef", 6, 0), 6);
	char buf[6];
	ASSERT_EQ(ws_recv(p.server, buf, 6, 0), 6);
	uint64_t acked = 0;
	int r = net_query_bytes_acked(p.client, &acked);
	if (r == 0) {
		EXPECT_LE(acked, 7u) << "at most what was sent (and the SYN)";
	} else {
		EXPECT_EQ(r, WSAENOPROTOOPT);
	}
}
#else
// Linux's TCP_INFO counts what the peer acknowledged, and SIOCOUTQNSD what
// waits unsent (Linux only; the Windows counterpart is above).
TEST(NetTcpCounters, LinuxCountsAcknowledgedAndUnsentBytes)
{
	TcpPair p;
	ASSERT_TRUE(make_tcp_pair(p));
	std::vector<char> data(100000, 'z');
	ASSERT_EQ(ws_send(p.client, data.data(), (int)data.size(), 0), (int)data.size());
	size_t got = 0;
	char buf[65536];
	while (got < data.size()) {
		int n = ws_recv(p.server, buf, (int)sizeof(buf), 0);
		ASSERT_GT(n, 0);
		got += (size_t)n;
	}
	uint64_t acked = 0;
	for (int i = 0; i < 100 && acked < data.size(); i++) {
		ASSERT_EQ(net_query_bytes_acked(p.client, &acked), 0);
		if (acked < data.size())
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	// The acknowledgement of the SYN counts one byte.
	EXPECT_GE(acked, data.size());
	EXPECT_LE(acked, data.size() + 1);
	uint32_t unsent = 1;
	ASSERT_EQ(net_query_unsent_bytes(p.client, &unsent), 0);
	EXPECT_EQ(unsent, 0u);
	EXPECT_EQ(net_set_unsent_limit(p.client, 65536), 0);
}
#endif

TEST(NetConfig, AddressesRoutesAndParsing)
{
	net_adapter *adapters = nullptr;
	size_t count = 0;
	ASSERT_EQ(net_get_adapters(&adapters, &count), 0);
	for (size_t i = 0; i < count; i++) {
		EXPECT_NE(adapters[i].friendly_name, nullptr);
		for (size_t j = 0; j < adapters[i].address_count; j++) {
			int family = adapters[i].addresses[j].ss_family;
			EXPECT_TRUE(family == AF_INET || family == AF_INET6);
		}
	}
	net_free_adapters(adapters, count);

	sockaddr_storage storage;
	int length = 0;
	std::memset(&storage, 0, sizeof(storage));
	ASSERT_EQ(net_string_to_address("10.0.0.5", AF_INET, &storage, &length), 0);
	EXPECT_EQ(length, 16);
	EXPECT_EQ(((sockaddr_in *)&storage)->sin_addr.s_addr, htonl(0x0A000005));
	ASSERT_EQ(net_string_to_address("fe80::1", AF_INET6, &storage, &length), 0);
	EXPECT_EQ(length, 28);
	length = 99;
	EXPECT_NE(net_string_to_address("not-an-address", AF_INET, &storage, &length), 0);
	EXPECT_EQ(length, 99) << "a failed parse leaves the length";

	net_if_entry entry;
	int r = net_route_interface(0, htonl(INADDR_LOOPBACK), &entry);
	if (r == 0) {
		EXPECT_NE(entry.description[0], '\0');
	}
}

TEST(NetTrustedRoots, TheSystemStoreHasRoots)
{
	size_t items = 0, bytes = 0;
	auto add = [](void *context, const unsigned char *data, size_t length) {
		auto *counts = static_cast<std::pair<size_t *, size_t *> *>(context);
		EXPECT_NE(data, nullptr);
		++*counts->first;
		*counts->second += length;
	};
	std::pair<size_t *, size_t *> counts{&items, &bytes};
	ASSERT_EQ(net_each_trusted_root(add, &counts), 0);
	EXPECT_GT(items, 0u);
	EXPECT_GT(bytes, 500u) << "at least one certificate's worth";
}
