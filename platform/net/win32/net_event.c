/* Events on Windows: kernel events, waited on with WaitForMultipleObjects,
 * which consumes the signal of the auto-reset event it returns and leaves a
 * manual-reset one signalled. */
#include "net_event.h"

#include <windows.h>

#include <stdlib.h>

struct net_event {
	HANDLE handle;
};

int net_event_init(net_event_t **event, enum net_event_type type)
{
	net_event_t *e = calloc(1, sizeof(*e));
	if (!e)
		return -1;
	/* Unnamed and initially unsignalled. On failure the caller's pointer is not written. */
	e->handle = CreateEventW(NULL, type == NET_EVENT_MANUAL_RESET, FALSE, NULL);
	if (!e->handle) {
		free(e);
		return -1;
	}
	*event = e;
	return 0;
}

void net_event_destroy(net_event_t *event)
{
	if (!event)
		return;
	CloseHandle(event->handle);
	free(event);
}

void net_event_signal(net_event_t *event)
{
	SetEvent(event->handle);
}

void net_event_reset(net_event_t *event)
{
	ResetEvent(event->handle);
}

/* A zero timeout makes this a poll, but success still consumes the signal of an auto-reset event. */
bool net_event_try(net_event_t *event)
{
	return WaitForSingleObject(event->handle, 0) == WAIT_OBJECT_0;
}

/* Index 0 is the only success with one event; timeout and failure both give false. */
bool net_event_timedwait(net_event_t *event, int timeout_ms)
{
	return net_event_wait_any(&event, 1, timeout_ms) == 0;
}

/* The handle still belongs to the event and is closed by net_event_destroy. */
void *net_event_handle(const net_event_t *event)
{
	return event->handle;
}

int net_event_wait_any(net_event_t *const *events, int count, int timeout_ms)
{
	HANDLE handles[MAXIMUM_WAIT_OBJECTS];
	if (count <= 0 || count > MAXIMUM_WAIT_OBJECTS)
		return NET_WAIT_FAILED;
	for (int i = 0; i < count; i++)
		handles[i] = events[i]->handle;

	DWORD r = WaitForMultipleObjects((DWORD)count, handles, FALSE,
					 timeout_ms < 0 ? INFINITE : (DWORD)timeout_ms);
	/* WAIT_OBJECT_0 is 0, so no lower bound is tested. With several events signalled, the lowest
	   index is returned and only that one is consumed. */
	if (r < WAIT_OBJECT_0 + (DWORD)count)
		return (int)(r - WAIT_OBJECT_0);
	if (r == WAIT_TIMEOUT)
		return NET_WAIT_TIMEOUT;
	return NET_WAIT_FAILED;
}
