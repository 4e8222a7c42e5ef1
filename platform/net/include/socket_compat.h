/*
 * The socket layer seen by the stream output and the RTMP client.
 *
 * The callers are written against Windows Sockets: they compare errors with
 * the Winsock codes below and read them with WSAGetLastError(). Operations
 * whose Winsock name is free on POSIX keep it (WSASocketW, closesocket,
 * ioctlsocket); those whose name is taken by the BSD call carry a ws_ prefix
 * (ws_send, ws_connect, ...). On POSIX systems every one of them reports its
 * errors (errno, resolver results) under the matching Winsock code in the
 * calling thread's last socket error, so the algorithms above never branch on
 * the platform. On Windows the ws_ names forward to Winsock itself.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <sys/types.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One piece of a gathered send. On POSIX systems its layout is struct
 * iovec's, so that a list of pieces goes to the system as it is. */
typedef struct ws_piece {
	const void *data;
	size_t length;
} ws_piece;

/* The most pieces one gathered send hands to the system. */
#define WS_SENDV_MAX 1024

/* A send flag: more bytes follow at once, so the system may hold back a
 * segment that is not full until the next send without it (0 where the
 * system has no such flag). */
#if defined(MSG_MORE) && !defined(_WIN32)
#define WS_SEND_MORE MSG_MORE
#else
#define WS_SEND_MORE 0
#endif

#ifndef _WIN32

typedef int SOCKET;
/* printf conversion of a SOCKET ("%" PRI_SOCKET). */
#define PRI_SOCKET "d"
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

/* The Winsock error codes the callers compare with, and the others the
 * POSIX errors map onto. */
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAELOOP 10062
#define WSAENAMETOOLONG 10063
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSATYPE_NOT_FOUND 10109
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

/* Flag of WSASocketW; sockets here are always usable for both styles. */
#define WSA_FLAG_OVERLAPPED 0x01

typedef struct WSAData {
	uint16_t wVersion;
	uint16_t wHighVersion;
} WSADATA;

/* Starts the socket layer: on POSIX it makes writes to a closed peer fail
 * with an error instead of raising SIGPIPE in the host process. */
int WSAStartup(uint16_t version, WSADATA *data);
int WSACleanup(void);

/* The calling thread's last socket error as a Winsock code. */
int WSAGetLastError(void);
void WSASetLastError(int code);

/* Maps an errno value, a getaddrinfo() result or a resolver h_errno onto a
 * Winsock code. */
int quarn_net_code_from_errno(int err);
int quarn_net_code_from_gai(int gai_result);
int quarn_net_code_from_h_errno(int herr);

/* A new socket of the family, type and protocol; INVALID_SOCKET on failure.
 * protocol_info and group must be null and 0. The socket is close-on-exec. */
SOCKET WSASocketW(int family, int type, int protocol, void *protocol_info, unsigned int group,
		  unsigned long flags);
/* 0, or SOCKET_ERROR. */
int closesocket(SOCKET s);
/* FIONBIO (*arg non-zero = non-blocking) and FIONREAD (*arg = bytes waiting).
 * 0, or SOCKET_ERROR. */
int ioctlsocket(SOCKET s, long cmd, unsigned long *arg);

/* 0, or SOCKET_ERROR. */
int ws_bind(SOCKET s, const struct sockaddr *address, int length);
/* Blocks until connected (a non-blocking socket answers WSAEWOULDBLOCK at
 * once). 0, or SOCKET_ERROR. */
int ws_connect(SOCKET s, const struct sockaddr *address, int length);

/* Bytes sent, or SOCKET_ERROR. Never raises SIGPIPE. A blocking socket whose
 * send time-out expires fails with WSAETIMEDOUT, a non-blocking one that
 * cannot take bytes now with WSAEWOULDBLOCK. */
int ws_send(SOCKET s, const char *data, int length, int flags);
/* As ws_send, for the bytes of several pieces in order, in one call: the
 * count taken may end inside any piece. At most WS_SENDV_MAX pieces are
 * sent per call; the caller offers the rest again. */
int ws_sendv(SOCKET s, const ws_piece *pieces, int count, int flags);
/* Bytes received, 0 when the peer closed, or SOCKET_ERROR: WSAETIMEDOUT when
 * a blocking socket's receive time-out expired, WSAEWOULDBLOCK when a
 * non-blocking socket has nothing now. */
int ws_recv(SOCKET s, char *data, int length, int flags);

/* Ends one or both directions (SD_RECEIVE, SD_SEND, SD_BOTH). 0, or
 * SOCKET_ERROR. */
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2
int ws_shutdown(SOCKET s, int how);

/* Waits up to timeout_ms (-1 = without limit) until the socket has bytes to
 * read or the peer closed: 1 when it is readable, 0 on time-out, or
 * SOCKET_ERROR. */
int ws_wait_readable(SOCKET s, int timeout_ms);

/* As setsockopt/getsockopt, with SO_RCVTIMEO and SO_SNDTIMEO taken as a
 * 32-bit count of milliseconds (0 = no time-out), as Winsock takes them.
 * 0, or SOCKET_ERROR. */
int ws_setsockopt(SOCKET s, int level, int name, const void *value, int length);
int ws_getsockopt(SOCKET s, int level, int name, void *value, int *length);

/* Acknowledges the next segments at once instead of delaying the
 * acknowledgement. Not sticky: called again after each receive while it is
 * wanted. 0, or SOCKET_ERROR. */
int ws_acknowledge_now(SOCKET s);

/* getaddrinfo: 0, or a Winsock code (WSAHOST_NOT_FOUND for an unknown name),
 * which also becomes the thread's last socket error. */
int ws_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
		   struct addrinfo **result);
void ws_freeaddrinfo(struct addrinfo *result);

/* The IPv4 addresses of a host name, in storage owned by the calling thread
 * and valid until its next call; null on failure with the last socket error
 * set (WSAHOST_NOT_FOUND for an unknown name). */
struct hostent *ws_gethostbyname(const char *name);

#else /* _WIN32 */

/* printf conversion of a SOCKET, a UINT_PTR ("%" PRI_SOCKET). */
#include <inttypes.h>
#define PRI_SOCKET PRIuPTR

/* Winsock itself: the names the callers use forward to its own calls.
 * SO_RCVTIMEO and SO_SNDTIMEO already take milliseconds there, and its
 * getaddrinfo already answers Winsock codes. (Functions, not macros, so that
 * a caller's own member named send or bind does not capture them.) */
static inline int ws_bind(SOCKET s, const struct sockaddr *address, int length)
{
	return bind(s, address, length);
}
static inline int ws_connect(SOCKET s, const struct sockaddr *address, int length)
{
	return connect(s, address, length);
}
static inline int ws_send(SOCKET s, const char *data, int length, int flags)
{
	return send(s, data, length, flags);
}
static inline int ws_recv(SOCKET s, char *data, int length, int flags)
{
	return recv(s, data, length, flags);
}
static inline int ws_setsockopt(SOCKET s, int level, int name, const void *value, int length)
{
	return setsockopt(s, level, name, (const char *)value, length);
}
static inline int ws_getsockopt(SOCKET s, int level, int name, void *value, int *length)
{
	return getsockopt(s, level, name, (char *)value, length);
}
static inline int ws_getaddrinfo(const char *node, const char *service,
				 const struct addrinfo *hints, struct addrinfo **result)
{
	return getaddrinfo(node, service, hints, result);
}
static inline void ws_freeaddrinfo(struct addrinfo *result)
{
	if (result)
		freeaddrinfo(result);
}
static inline struct hostent *ws_gethostbyname(const char *name)
{
	return gethostbyname(name);
}
static inline int ws_shutdown(SOCKET s, int how)
{
	return shutdown(s, how);
}

/* As on POSIX: the bytes of several pieces in one WSASend. */
int ws_sendv(SOCKET s, const ws_piece *pieces, int count, int flags);

/* Winsock has no per-read switch (only a socket-wide acknowledgement
 * frequency): acknowledgements keep their default. 0. */
int ws_acknowledge_now(SOCKET s);

/* As on POSIX: 1 when readable (or closed), 0 on time-out, or
 * SOCKET_ERROR. */
int ws_wait_readable(SOCKET s, int timeout_ms);

/* closesocket, which also lets go of what the socket layer keeps for the
 * socket's network events (socket_events.h). Every socket of ours is closed
 * through it: the name is taken over here. */
int ws_closesocket(SOCKET s);
#define closesocket(s) ws_closesocket(s)

#endif /* _WIN32 */

#ifdef __cplusplus
}
#endif
