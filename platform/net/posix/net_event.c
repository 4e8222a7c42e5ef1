#include "net_event.h"

#include <errno.h>
#include <poll.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

struct net_event {
	int fd;
	enum net_event_type type;
	/* Set while the eventfd holds a signal nobody took yet: signalling
	 * again then needs no system call. A waiter that takes the signal
	 * clears it after draining the eventfd and only then looks at what it
	 * was woken for, so a signal skipped in between is never lost. */
	atomic_bool pending;
};

int net_event_init(net_event_t **event, enum net_event_type type)
{
	net_event_t *e = calloc(1, sizeof(*e));
	if (!e)
		return -1;
	e->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (e->fd < 0) {
		free(e);
		return -1;
	}
	e->type = type;
	atomic_init(&e->pending, false);
	*event = e;
	return 0;
}

void net_event_destroy(net_event_t *event)
{
	if (!event)
		return;
	close(event->fd);
	free(event);
}

/* The counter only ever holds 0 or a positive count: signalling twice keeps
 * it signalled once drained, which is all an event promises. */
void net_event_signal(net_event_t *event)
{
	if (atomic_exchange(&event->pending, true))
		return;
	uint64_t one = 1;
	ssize_t n;
	do {
		n = write(event->fd, &one, sizeof(one));
	} while (n < 0 && errno == EINTR);
}

static bool drain(net_event_t *event)
{
	uint64_t value;
	ssize_t n;
	do {
		n = read(event->fd, &value, sizeof(value));
	} while (n < 0 && errno == EINTR);
	if (n != (ssize_t)sizeof(value))
		return false;
	atomic_store(&event->pending, false);
	return true;
}

void net_event_reset(net_event_t *event)
{
	drain(event);
}

static bool is_readable(int fd)
{
	struct pollfd p = {.fd = fd, .events = POLLIN};
	int n;
	do {
		n = poll(&p, 1, 0);
	} while (n < 0 && errno == EINTR);
	return n > 0 && (p.revents & POLLIN);
}

/* Takes the signal of an auto-reset event; false when another waiter was
 * faster. A manual-reset event is only looked at. */
static bool take_signal(net_event_t *event)
{
	if (event->type == NET_EVENT_MANUAL_RESET)
		return is_readable(event->fd);
	/* Nothing was signalled since the last drain: no system call. */
	if (!atomic_load(&event->pending))
		return false;
	return drain(event);
}

bool net_event_try(net_event_t *event)
{
	return take_signal(event);
}

bool net_event_timedwait(net_event_t *event, int timeout_ms)
{
	return net_event_wait_any(&event, 1, timeout_ms) == 0;
}

int net_event_fd(const net_event_t *event)
{
	return event->fd;
}

static int64_t now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

#define WAIT_ANY_MAX 16

int net_event_wait_any(net_event_t *const *events, int count, int timeout_ms)
{
	struct pollfd fds[WAIT_ANY_MAX];
	if (count <= 0 || count > WAIT_ANY_MAX)
		return NET_WAIT_FAILED;

	int64_t deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : -1;

	for (;;) {
		for (int i = 0; i < count; i++) {
			fds[i].fd = events[i]->fd;
			fds[i].events = POLLIN;
			fds[i].revents = 0;
		}

		int wait_ms = -1;
		if (deadline >= 0) {
			int64_t left = deadline - now_ms();
			wait_ms = left > 0 ? (int)left : 0;
		}

		int n = poll(fds, (nfds_t)count, wait_ms);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return NET_WAIT_FAILED;
		}
		for (int i = 0; i < count; i++) {
			if ((fds[i].revents & POLLIN) && take_signal(events[i]))
				return i;
		}
		if (n == 0 && wait_ms == 0)
			return NET_WAIT_TIMEOUT;
		if (deadline >= 0 && now_ms() >= deadline)
			return NET_WAIT_TIMEOUT;
	}
}
