/*
 * The socket layer seen by the stream output and the RTMP client.
 *
 * The callers are written against Windows Sockets: they compare errors with
 * the Winsock codes below and call the Winsock names. On POSIX systems this
 * header maps those names onto BSD sockets and reports every error (errno,
 * getaddrinfo codes) under the matching Winsock code, so the algorithms above
 * never branch on the platform.
 */
#pragma once

#include <stdint.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

/* The Winsock error codes the callers compare with. */
#define WSAEINVAL 10022
#define WSAEACCES 10013
#define WSAEWOULDBLOCK 10035
#define WSAEADDRNOTAVAIL 10049
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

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

/* Maps an errno value or a getaddrinfo() result onto a Winsock code. */
int quarn_net_code_from_errno(int err);
int quarn_net_code_from_gai(int gai_result);

#ifdef __cplusplus
}
#endif
#endif
