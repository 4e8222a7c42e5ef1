// A connected TCP pair on loopback through the socket layer (Winsock on
// Windows), for tests that run on both systems: the client socket from
// WSASocketW and connect, the server's from accept. Optional small, fixed
// buffers make a writer meet back-pressure within kilobytes, on Wine too
// (which hands the default send buffer size to Linux, whose autotuning lets
// megabytes in).
#pragma once

#include "socket_compat.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <cstring>

namespace quarn::test {

#ifdef _WIN32
using socklen_type = int;
#else
using socklen_type = socklen_t;
#endif

// Winsock must be started once per process before any socket call.
inline bool start_winsock()
{
	WSADATA data;
	return WSAStartup(0x0202, &data) == 0;
}
inline const bool winsock_started = start_winsock();

struct TcpPair {
	SOCKET client = INVALID_SOCKET;
	SOCKET server = INVALID_SOCKET;

	TcpPair() = default;
	TcpPair(const TcpPair &) = delete;
	TcpPair &operator=(const TcpPair &) = delete;
	~TcpPair()
	{
		close_client();
		close_server();
	}
	void close_client()
	{
		if (client != INVALID_SOCKET)
			closesocket(client);
		client = INVALID_SOCKET;
	}
	void close_server()
	{
		if (server != INVALID_SOCKET)
			closesocket(server);
		server = INVALID_SOCKET;
	}
	bool ok() const { return client != INVALID_SOCKET && server != INVALID_SOCKET; }
};

inline void set_buffer(SOCKET s, int option, int bytes)
{
	if (bytes > 0)
		ws_setsockopt(s, SOL_SOCKET, option, &bytes, (int)sizeof(bytes));
}

// Connects the pair; buffer sizes of 0 keep the system's.
inline bool make_tcp_pair(TcpPair &pair, int send_buffer = 0, int receive_buffer = 0)
{
	SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
	if (listener == INVALID_SOCKET)
		return false;
	sockaddr_in addr;
	std::memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_type len = sizeof(addr);
	bool ok = ws_bind(listener, (sockaddr *)&addr, (int)sizeof(addr)) == 0 &&
		  listen(listener, 1) == 0 && getsockname(listener, (sockaddr *)&addr, &len) == 0;
	if (ok) {
		pair.client = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
					 WSA_FLAG_OVERLAPPED);
		// Buffers are set before the connection exists, so the window
		// scale the peers agree on fits them.
		set_buffer(pair.client, SO_SNDBUF, send_buffer);
		set_buffer(listener, SO_RCVBUF, receive_buffer);
		ok = pair.client != INVALID_SOCKET &&
		     ws_connect(pair.client, (sockaddr *)&addr, (int)sizeof(addr)) == 0;
	}
	if (ok) {
		pair.server = accept(listener, nullptr, nullptr);
		ok = pair.server != INVALID_SOCKET;
		if (ok)
			set_buffer(pair.server, SO_RCVBUF, receive_buffer);
	}
	closesocket(listener);
	if (!ok) {
		pair.close_client();
		pair.close_server();
	}
	return ok;
}

// A loopback port that nothing listens on (bound once, then closed).
inline int unused_loopback_port()
{
	SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
	sockaddr_in addr;
	std::memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_type len = sizeof(addr);
	int port = 0;
	if (ws_bind(s, (sockaddr *)&addr, (int)sizeof(addr)) == 0 &&
	    getsockname(s, (sockaddr *)&addr, &len) == 0)
		port = ntohs(addr.sin_port);
	closesocket(s);
	return port;
}

} // namespace quarn::test
