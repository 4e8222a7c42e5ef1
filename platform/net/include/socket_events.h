/*
 * Waiting on a socket's network events together with events, for the socket
 * loop, and the ideal send backlog with its change notification. On Windows
 * this is WSAEventSelect, WSAEnumNetworkEvents, WaitForMultipleObjects and
 * the ideal send backlog ioctls; on POSIX their stand-in over poll() and
 * TCP_INFO.
 *
 * Semantics kept from Winsock: write readiness is reported once, and again
 * only after a send would block (the caller says whether it wants it); a
 * closed connection is reported as a close event with its error code; the
 * caller drains incoming bytes itself after a read event. A caller that asks
 * for write readiness gets it whenever the socket can take bytes, even when
 * Winsock itself would report nothing until a send blocked.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "net_event.h"
#include "socket_compat.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NET_FD_READ 0x01
#define NET_FD_WRITE 0x02
#define NET_FD_CLOSE 0x20

struct net_network_events {
	long events;     /* NET_FD_* that occurred */
	int close_error; /* Winsock code of the close event; 0 = graceful */
};

/* Answers the index of the first signalled event (consumed when auto-reset),
 * NET_WAIT_SOCKET when the socket has network events (filled into *out), or
 * NET_WAIT_TIMEOUT / NET_WAIT_FAILED. Events come before the socket in the
 * order of the array; the socket comes first when socket_first is set.
 * want_write asks for write readiness. */
#define NET_WAIT_SOCKET 1000
int net_wait_socket_and_events(SOCKET s, bool want_write, bool socket_first,
			       net_event_t *const *events, int count, int timeout_ms,
			       struct net_network_events *out);

/* The amount of unsent data the connection should be allowed to hold to
 * keep the link busy: the system's ideal send backlog on Windows; on POSIX
 * derived from the connection's TCP state (delivery rate × minimum round
 * trip, at least the congestion window × segment size), rounded up to a
 * power of two and at least 64 KiB. 0 or a Winsock code. */
int net_query_ideal_send_backlog(SOCKET s, uint32_t *backlog);

/* The bytes of this connection the peer has acknowledged so far: what the
 * link has really carried, as opposed to what the system took into its send
 * buffer. 0 or a Winsock code; WSAENOPROTOOPT where the system does not
 * count them (Windows before 10 1703, whose TCP has no SIO_TCP_INFO). */
int net_query_bytes_acked(SOCKET s, uint64_t *acked);

/* The bytes queued on the socket that the peer has not been sent yet (the
 * kernel's backlog, without what is in flight). 0 or a Winsock code;
 * WSAENOPROTOOPT where the system does not tell (Windows). */
int net_query_unsent_bytes(SOCKET s, uint32_t *unsent);

/* Bounds the bytes the system keeps queued on the socket that the peer has
 * not been sent yet: writes (and write readiness) wait while more are
 * queued, so that what waits is counted by the caller, not hidden in the
 * system. 0 or a Winsock code; WSAENOPROTOOPT where the system has no such
 * bound (Windows: there the send buffer, sized to the ideal send backlog,
 * is what bounds it). */
int net_set_unsent_limit(SOCKET s, uint32_t bytes);

/* Change notification of the ideal send backlog: once armed, the event is
 * signalled when the value changes. On Windows the system signals it (an
 * overlapped SIO_IDEAL_SEND_BACKLOG_CHANGE); on POSIX there is no such
 * notification, so the owner samples: net_send_backlog_check compares the
 * current value with the one seen at arming and signals the event when it
 * differs (on Windows it does nothing). A notification fires once: arm
 * again for the next change. Disarm before the socket closes and before the
 * monitor or its event go. */
struct net_send_backlog_monitor {
	SOCKET socket;
	net_event_t *event;
	uint32_t armed_value;
	bool armed;
#ifdef _WIN32
	OVERLAPPED overlapped; /* the pending notification, while armed */
#endif
};

int net_send_backlog_arm(struct net_send_backlog_monitor *monitor, SOCKET s, net_event_t *event);
void net_send_backlog_check(struct net_send_backlog_monitor *monitor);
void net_send_backlog_disarm(struct net_send_backlog_monitor *monitor);

/* Raises the calling thread's scheduling priority above normal where the
 * system allows it; silently keeps it otherwise. */
void net_raise_thread_priority(void);

#ifdef __cplusplus
}
#endif
