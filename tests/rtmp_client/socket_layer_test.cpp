// The socket layer's Winsock contract on POSIX: the codes failures report,
// time-outs in milliseconds, sends that never raise SIGPIPE, and the
// resolver's results.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "socket_compat.h"

namespace {

// Drives the ws_ socket wrappers and the error translators with real descriptors, invalid handles
// and malformed names. Most tests provoke a failure and then read WSAGetLastError at once, since
// the code is shared by all calls on a thread. Pair supplies two connected stream sockets and
// closes whichever are still valid when a test ends, even after a failed ASSERT.
struct Pair {
	SOCKET a = INVALID_SOCKET, b = INVALID_SOCKET;
	Pair()
	{
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
			a = fds[0];
			b = fds[1];
		}
	}
	~Pair()
	{
		if (a != INVALID_SOCKET)
			closesocket(a);
		if (b != INVALID_SOCKET)
			closesocket(b);
	}
};

} // namespace

TEST(SocketLayer, ErrnoValuesMapToWinsockCodes)
{
	// Several errno values may share one code: EPIPE and ECONNRESET both become WSAECONNRESET, and
	// 0 stays 0.
	const struct {
		int err;
		int code;
	} cases[] = {
		{EACCES, WSAEACCES},
		{EAGAIN, WSAEWOULDBLOCK},
		{EINPROGRESS, WSAEWOULDBLOCK},
		{EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
		{ECONNABORTED, WSAECONNABORTED},
		{ECONNRESET, WSAECONNRESET},
		{EPIPE, WSAECONNRESET},
		{ETIMEDOUT, WSAETIMEDOUT},
		{ECONNREFUSED, WSAECONNREFUSED},
		{EADDRINUSE, WSAEADDRINUSE},
		{ENETUNREACH, WSAENETUNREACH},
		{EHOSTUNREACH, WSAEHOSTUNREACH},
		{EBADF, WSAEBADF},
		{ENOTSOCK, WSAENOTSOCK},
		{0, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(quarn_net_code_from_errno(c.err), c.code) << std::strerror(c.err);
	EXPECT_EQ(quarn_net_code_from_gai(EAI_NONAME), WSAHOST_NOT_FOUND);
	EXPECT_EQ(quarn_net_code_from_gai(EAI_AGAIN), WSATRY_AGAIN);
	EXPECT_EQ(quarn_net_code_from_h_errno(HOST_NOT_FOUND), WSAHOST_NOT_FOUND);
	EXPECT_EQ(quarn_net_code_from_h_errno(NO_DATA), WSANO_DATA);
}

TEST(SocketLayer, ReceiveTimeOutAndWouldBlock)
{
	Pair p;
	// Winsock takes this option as a 32-bit millisecond count where POSIX uses a timeval, so 100
	// must survive the conversion both ways and report a length of 4.
	uint32_t ms = 100;
	ASSERT_EQ(ws_setsockopt(p.a, SOL_SOCKET, SO_RCVTIMEO, &ms, sizeof(ms)), 0);
	uint32_t back = 0;
	int len = sizeof(back);
	ASSERT_EQ(ws_getsockopt(p.a, SOL_SOCKET, SO_RCVTIMEO, &back, &len), 0);
	EXPECT_EQ(back, 100u);
	EXPECT_EQ(len, 4);

	char buf[4];
	// Clears the code so the check below cannot pass on a stale one.
	WSASetLastError(0);
	EXPECT_EQ(ws_recv(p.a, buf, sizeof(buf), 0), SOCKET_ERROR);
	EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT) << "a blocking socket's time-out";

	// POSIX recv reports EAGAIN both for an expired time-out and for an empty non-blocking socket;
	// switching the mode here shows that the layer tells them apart.
	unsigned long on = 1;
	ASSERT_EQ(ioctlsocket(p.a, FIONBIO, &on), 0);
	EXPECT_EQ(ws_recv(p.a, buf, sizeof(buf), 0), SOCKET_ERROR);
	EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK)
		<< "a non-blocking socket with nothing to read";
	EXPECT_EQ(ws_wait_readable(p.a, 0), 0);

	ASSERT_EQ(ws_send(p.b, "abc", 3, 0), 3);
	EXPECT_EQ(ws_wait_readable(p.a, 1000), 1);
	unsigned long waiting = 0;
	ASSERT_EQ(ioctlsocket(p.a, FIONREAD, &waiting), 0);
	EXPECT_EQ(waiting, 3u);
	EXPECT_EQ(ws_recv(p.a, buf, sizeof(buf), 0), 3);
}

TEST(SocketLayer, SendToAClosedPeerFailsWithoutSignal)
{
	Pair p;
	closesocket(p.b);
	// Keeps ~Pair from closing the same number twice, when it might already belong to another
	// descriptor.
	p.b = INVALID_SOCKET;
	// Were SIGPIPE raised, the test process would end here.
	char data[1024] = {};
	int result = ws_send(p.a, data, sizeof(data), 0);
	EXPECT_EQ(result, SOCKET_ERROR);
	EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST(SocketLayer, ClosedSocketReportsBadHandle)
{
	char buf[1];
	EXPECT_EQ(ws_recv(INVALID_SOCKET, buf, 1, 0), SOCKET_ERROR);
	EXPECT_EQ(WSAGetLastError(), WSAEBADF);
	EXPECT_EQ(ws_send(INVALID_SOCKET, buf, 1, 0), SOCKET_ERROR);
	EXPECT_EQ(WSAGetLastError(), WSAEBADF);
}

TEST(SocketLayer, SocketsAreCloseOnExec)
{
	SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
	ASSERT_NE(s, INVALID_SOCKET);
	EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
	EXPECT_EQ(closesocket(s), 0);
	// 12345 is no address family, so creation itself has to fail.
	EXPECT_EQ(WSASocketW(12345, SOCK_STREAM, 0, nullptr, 0, 0), INVALID_SOCKET);
	EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
}

TEST(SocketLayer, ResolverResults)
{
	EXPECT_NE(ws_gethostbyname("localhost"), nullptr);
	// The empty label between the dots makes the name malformed, so the result does not hinge on
	// which hosts exist.
	EXPECT_EQ(ws_gethostbyname("host..invalid"), nullptr);
	EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);

	addrinfo *list = nullptr;
	EXPECT_EQ(ws_getaddrinfo("host..invalid", "80", nullptr, &list), WSAHOST_NOT_FOUND);
	EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
	EXPECT_EQ(list, nullptr);
	// The list is still null here, so this also exercises freeing nothing.
	ws_freeaddrinfo(list);
}

// The last error belongs to the thread that failed.
TEST(SocketLayer, LastErrorIsPerThread)
{
	WSASetLastError(WSAECONNREFUSED);
	// Starting at -1 proves the thread ran, as it should store 0; join must come before the read.
	int seen = -1;
	std::thread other([&] { seen = WSAGetLastError(); });
	other.join();
	EXPECT_EQ(seen, 0);
	EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}
