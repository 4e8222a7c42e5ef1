/*
 * Events the socket loop can wait on together with a socket: Win32 kernel
 * events and WaitForMultipleObjects on Windows, and their stand-in on POSIX,
 * where an event is an eventfd, so a single poll() covers sockets and events
 * alike.
 */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct net_event net_event_t;

enum net_event_type {
	NET_EVENT_AUTO_RESET,  /* a successful wait consumes the signal */
	NET_EVENT_MANUAL_RESET /* stays signalled until reset */
};

/* 0 on success, -1 when the event cannot be created. */
int net_event_init(net_event_t **event, enum net_event_type type);
void net_event_destroy(net_event_t *event);

void net_event_signal(net_event_t *event);
void net_event_reset(net_event_t *event);

/* Whether the event is signalled; for an auto-reset event a true answer
 * consumes the signal. Never blocks. */
bool net_event_try(net_event_t *event);

/* Waits up to timeout_ms (-1 = forever) for the event. true when it was
 * signalled (consumed for auto-reset), false on time-out. */
bool net_event_timedwait(net_event_t *event, int timeout_ms);

#ifdef _WIN32
/* The kernel event itself (a HANDLE), for WaitForMultipleObjects and
 * overlapped operations. */
void *net_event_handle(const net_event_t *event);
#else
/* The descriptor that polls readable while the event is signalled. */
int net_event_fd(const net_event_t *event);
#endif

#define NET_WAIT_TIMEOUT (-1)
#define NET_WAIT_FAILED (-2)

/* Waits for the first of count events to be signalled and answers its index
 * (consuming it when auto-reset), NET_WAIT_TIMEOUT after timeout_ms (-1 waits
 * forever), or NET_WAIT_FAILED. Events earlier in the array win ties, as
 * WaitForMultipleObjects does. */
int net_event_wait_any(net_event_t *const *events, int count, int timeout_ms);

#ifdef __cplusplus
}
#endif
