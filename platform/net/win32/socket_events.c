/*
 * A socket's network events on Windows, waited on together with events, and
 * the ideal send backlog.
 *
 * A socket the loop waits on is tied once to a kernel event of its own with
 * WSAEventSelect (which makes it non-blocking, as the loop's socket already
 * is); WSAEnumNetworkEvents then says what happened and resets that event.
 * Winsock reports each network event once: FD_READ again only after a
 * recv, FD_WRITE again only after a send failed with WSAEWOULDBLOCK, FD_CLOSE
 * once. So what a wait learned but the caller did not ask for (write
 * readiness) is kept for a later wait; a close stays reported; and when the
 * caller asks for write readiness that Winsock has not reported, the socket
 * is asked directly (select) whether it can take bytes now, so that a loop
 * never waits for an FD_WRITE that will not come.
 *
 * Waits without events need no tie (and must not make a blocking socket
 * non-blocking): they are select() on the socket.
 */
#include "socket_events.h"
#include "socket_registry.h"

#include <mstcpip.h>
#include <windows.h>

#include <stdlib.h>
#include <string.h>

/* The ideal send backlog ioctls (ws2def.h of the Windows SDK; mingw-w64's
 * headers lack them). */
#ifndef SIO_IDEAL_SEND_BACKLOG_QUERY
#define SIO_IDEAL_SEND_BACKLOG_QUERY 0x4004747B
#endif
#ifndef SIO_IDEAL_SEND_BACKLOG_CHANGE
#define SIO_IDEAL_SEND_BACKLOG_CHANGE 0x2000747A
#endif

#define WAIT_MAX_EVENTS 8
#define WATCHED_EVENTS (FD_READ | FD_WRITE | FD_CLOSE)

struct tied_socket {
	struct tied_socket *next;
	SOCKET socket;
	WSAEVENT event;
	long pending;    /* FD_* learned and not yet reported */
	int close_error; /* of the FD_CLOSE */
	bool closed;     /* FD_CLOSE came: reported by every later wait */
	bool forgotten;  /* the socket is being closed */
	int references;  /* the list's, and one per wait under way */
};

static SRWLOCK registry_lock = SRWLOCK_INIT;
static struct tied_socket *registry;

static void release_locked(struct tied_socket *t)
{
	if (--t->references > 0)
		return;
	WSACloseEvent(t->event);
	free(t);
}

/* The socket's tie, made on first use; null (last error set) when it
 * cannot be made. Holds a reference for the caller. */
static struct tied_socket *acquire_tie(SOCKET s)
{
	AcquireSRWLockExclusive(&registry_lock);
	for (struct tied_socket *t = registry; t; t = t->next) {
		if (t->socket == s && !t->forgotten) {
			t->references++;
			ReleaseSRWLockExclusive(&registry_lock);
			return t;
		}
	}
	struct tied_socket *t = calloc(1, sizeof(*t));
	if (!t) {
		ReleaseSRWLockExclusive(&registry_lock);
		WSASetLastError(WSAENOBUFS);
		return NULL;
	}
	t->socket = s;
	t->event = WSACreateEvent();
	if (t->event == WSA_INVALID_EVENT ||
	    WSAEventSelect(s, t->event, WATCHED_EVENTS) == SOCKET_ERROR) {
		int code = WSAGetLastError();
		if (t->event != WSA_INVALID_EVENT)
			WSACloseEvent(t->event);
		free(t);
		ReleaseSRWLockExclusive(&registry_lock);
		WSASetLastError(code);
		return NULL;
	}
	t->references = 2;
	t->next = registry;
	registry = t;
	ReleaseSRWLockExclusive(&registry_lock);
	return t;
}

static void release_tie(struct tied_socket *t)
{
	AcquireSRWLockExclusive(&registry_lock);
	release_locked(t);
	ReleaseSRWLockExclusive(&registry_lock);
}

void socket_registry_forget(SOCKET s)
{
	AcquireSRWLockExclusive(&registry_lock);
	for (struct tied_socket **link = &registry; *link; link = &(*link)->next) {
		struct tied_socket *t = *link;
		if (t->socket != s || t->forgotten)
			continue;
		*link = t->next;
		t->forgotten = true;
		/* A wait under way on another thread wakes and sees it. */
		SetEvent(t->event);
		release_locked(t);
		break;
	}
	ReleaseSRWLockExclusive(&registry_lock);
}

/* Takes what Winsock recorded since the last look into the tie. */
static int collect_network_events(struct tied_socket *t)
{
	WSANETWORKEVENTS ne;
	if (WSAEnumNetworkEvents(t->socket, t->event, &ne) == SOCKET_ERROR)
		return WSAGetLastError();
	AcquireSRWLockExclusive(&registry_lock);
	t->pending |= ne.lNetworkEvents & WATCHED_EVENTS;
	if (ne.lNetworkEvents & FD_CLOSE) {
		t->closed = true;
		t->close_error = ne.iErrorCode[FD_CLOSE_BIT];
	}
	ReleaseSRWLockExclusive(&registry_lock);
	return 0;
}

static bool writable_now(SOCKET s)
{
	fd_set writable;
	FD_ZERO(&writable);
	FD_SET(s, &writable);
	struct timeval now = {0, 0};
	return select(0, NULL, &writable, NULL, &now) == 1;
}

/* What may be reported now; clears what it takes (a close stays). */
static long take_reportable(struct tied_socket *t, bool want_write, int *close_error)
{
	AcquireSRWLockExclusive(&registry_lock);
	long wanted = FD_READ | FD_CLOSE | (want_write ? FD_WRITE : 0);
	long take = t->pending & wanted;
	if (t->closed)
		take |= FD_CLOSE;
	t->pending &= ~(take & (FD_READ | FD_WRITE));
	*close_error = t->close_error;
	ReleaseSRWLockExclusive(&registry_lock);
	return take;
}

static void report(long take, int close_error, struct net_network_events *out)
{
	out->events = 0;
	out->close_error = 0;
	if (take & FD_READ)
		out->events |= NET_FD_READ;
	if (take & FD_WRITE)
		out->events |= NET_FD_WRITE;
	if (take & FD_CLOSE) {
		out->events |= NET_FD_CLOSE;
		out->close_error = close_error;
	}
}

static int wait_on_socket_alone(SOCKET s, bool want_write, int timeout_ms,
				struct net_network_events *out)
{
	fd_set readable, writable;
	FD_ZERO(&readable);
	FD_ZERO(&writable);
	FD_SET(s, &readable);
	if (want_write)
		FD_SET(s, &writable);
	struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
	int n = select(0, &readable, want_write ? &writable : NULL, NULL,
		       timeout_ms < 0 ? NULL : &tv);
	if (n == SOCKET_ERROR)
		return NET_WAIT_FAILED;
	if (n == 0)
		return NET_WAIT_TIMEOUT;
	out->events = 0;
	out->close_error = 0;
	if (FD_ISSET(s, &writable))
		out->events |= NET_FD_WRITE;
	if (FD_ISSET(s, &readable)) {
		/* Readable is also how select says the peer closed. */
		char byte;
		int got = recv(s, &byte, 1, MSG_PEEK);
		if (got > 0) {
			out->events |= NET_FD_READ;
		} else if (got == 0) {
			out->events |= NET_FD_CLOSE;
		} else if (WSAGetLastError() != WSAEWOULDBLOCK) {
			out->events |= NET_FD_CLOSE;
			out->close_error = WSAGetLastError();
		}
	}
	return out->events ? NET_WAIT_SOCKET : NET_WAIT_TIMEOUT;
}

int net_wait_socket_and_events(SOCKET s, bool want_write, bool socket_first,
			       net_event_t *const *events, int count, int timeout_ms,
			       struct net_network_events *out)
{
	if (count < 0 || count > WAIT_MAX_EVENTS) {
		WSASetLastError(WSAEINVAL);
		return NET_WAIT_FAILED;
	}
	if (count == 0)
		return wait_on_socket_alone(s, want_write, timeout_ms, out);

	struct tied_socket *t = acquire_tie(s);
	if (!t)
		return NET_WAIT_FAILED;

	HANDLE handles[WAIT_MAX_EVENTS + 1];
	int socket_index = socket_first ? 0 : count;
	for (int i = 0, h = 0; i <= count; i++) {
		if (i == socket_index)
			handles[i] = t->event;
		else
			handles[i] = net_event_handle(events[h++]);
	}

	ULONGLONG deadline = timeout_ms >= 0 ? GetTickCount64() + (ULONGLONG)timeout_ms : 0;
	int result;
	for (;;) {
		if (t->forgotten) {
			WSASetLastError(WSAENOTSOCK);
			result = NET_WAIT_FAILED;
			break;
		}
		int close_error = 0;
		long take = take_reportable(t, want_write, &close_error);
		if (want_write && !(take & FD_WRITE) && writable_now(s))
			take |= FD_WRITE;
		if (take) {
			/* An event before the socket in the order wins a tie. */
			if (!socket_first) {
				DWORD r = WaitForMultipleObjects((DWORD)count, handles, FALSE, 0);
				if (r < WAIT_OBJECT_0 + (DWORD)count) {
					/* Not reported now: kept for the next wait. */
					AcquireSRWLockExclusive(&registry_lock);
					t->pending |= take & (FD_READ | FD_WRITE);
					ReleaseSRWLockExclusive(&registry_lock);
					result = (int)(r - WAIT_OBJECT_0);
					break;
				}
			}
			report(take, close_error, out);
			result = NET_WAIT_SOCKET;
			break;
		}

		DWORD wait_ms = INFINITE;
		if (timeout_ms >= 0) {
			ULONGLONG now = GetTickCount64();
			wait_ms = now >= deadline ? 0 : (DWORD)(deadline - now);
		}
		DWORD r = WaitForMultipleObjects((DWORD)count + 1, handles, FALSE, wait_ms);
		if (r == WAIT_TIMEOUT) {
			result = NET_WAIT_TIMEOUT;
			break;
		}
		if (r > WAIT_OBJECT_0 + (DWORD)count) {
			WSASetLastError((int)GetLastError());
			result = NET_WAIT_FAILED;
			break;
		}
		int index = (int)(r - WAIT_OBJECT_0);
		if (index != socket_index) {
			result = index > socket_index ? index - 1 : index;
			break;
		}
		int error = collect_network_events(t);
		if (error) {
			WSASetLastError(error);
			result = NET_WAIT_FAILED;
			break;
		}
		/* Only write readiness nobody asked for: wait on. */
	}
	release_tie(t);
	return result;
}

int net_query_ideal_send_backlog(SOCKET s, uint32_t *backlog)
{
	ULONG value = 0;
	DWORD returned = 0;
	if (WSAIoctl(s, SIO_IDEAL_SEND_BACKLOG_QUERY, NULL, 0, &value, sizeof(value), &returned,
		     NULL, NULL) == SOCKET_ERROR)
		return WSAGetLastError();
	*backlog = (uint32_t)value;
	return 0;
}

/* SIO_TCP_INFO (Windows 10 1703 and later): the connection's own counters.
 * 0, or WSAENOPROTOOPT where the system does not answer it. */
static int read_tcp_info(SOCKET s, TCP_INFO_v0 *info)
{
	DWORD version = 0, returned = 0;
	memset(info, 0, sizeof(*info));
	if (WSAIoctl(s, SIO_TCP_INFO, &version, sizeof(version), info, sizeof(*info), &returned,
		     NULL, NULL) == SOCKET_ERROR) {
		int code = WSAGetLastError();
		/* Older systems (and Wine) do not know the ioctl. */
		return code == WSAEINVAL || code == WSAEOPNOTSUPP ? WSAENOPROTOOPT : code;
	}
	return returned >= sizeof(*info) ? 0 : WSAENOPROTOOPT;
}

int net_query_bytes_acked(SOCKET s, uint64_t *acked)
{
	TCP_INFO_v0 info;
	int error = read_tcp_info(s, &info);
	if (error)
		return error;
	/* BytesOut counts every byte sent, retransmissions too; what is still
	 * in flight was not acknowledged yet. */
	uint64_t once = info.BytesOut > info.BytesRetrans ? info.BytesOut - info.BytesRetrans : 0;
	*acked = once > info.BytesInFlight ? once - info.BytesInFlight : 0;
	return 0;
}

int net_query_unsent_bytes(SOCKET s, uint32_t *unsent)
{
	/* Windows tells what is in flight, not what waits behind it. */
	(void)s;
	(void)unsent;
	return WSAENOPROTOOPT;
}

int net_set_unsent_limit(SOCKET s, uint32_t bytes)
{
	(void)s;
	(void)bytes;
	return WSAENOPROTOOPT;
}

int net_send_backlog_arm(struct net_send_backlog_monitor *monitor, SOCKET s, net_event_t *event)
{
	monitor->socket = s;
	monitor->event = event;
	monitor->armed = false;
	int error = net_query_ideal_send_backlog(s, &monitor->armed_value);
	if (error)
		return error;
	memset(&monitor->overlapped, 0, sizeof(monitor->overlapped));
	monitor->overlapped.hEvent = net_event_handle(event);
	DWORD returned = 0;
	if (WSAIoctl(s, SIO_IDEAL_SEND_BACKLOG_CHANGE, NULL, 0, NULL, 0, &returned,
		     &monitor->overlapped, NULL) == 0) {
		/* Completed at once: the value changed already. */
		net_event_signal(event);
		return 0;
	}
	int code = WSAGetLastError();
	if (code != WSA_IO_PENDING)
		return code;
	monitor->armed = true;
	return 0;
}

void net_send_backlog_check(struct net_send_backlog_monitor *monitor)
{
	/* The system signals the event itself. */
	(void)monitor;
}

void net_send_backlog_disarm(struct net_send_backlog_monitor *monitor)
{
	if (monitor->armed) {
		/* The system writes into the OVERLAPPED until the notification
		 * ends: cancel it and wait for that before the record goes. */
		CancelIoEx((HANDLE)monitor->socket, &monitor->overlapped);
		DWORD transferred = 0, flags = 0;
		WSAGetOverlappedResult(monitor->socket, &monitor->overlapped, &transferred, TRUE,
				       &flags);
	}
	monitor->armed = false;
	monitor->event = NULL;
}

void net_raise_thread_priority(void)
{
	SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
}
