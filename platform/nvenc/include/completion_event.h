/* Completion events on systems without Windows kernel events.
 *
 * An NVENC client hands the driver an event per output buffer; the driver
 * resets it when it accepts a picture for that buffer and signals it when the
 * picture is complete. Here such an event is a manual-reset event built on an
 * eventfd descriptor, carried in the handle as descriptor + 1 (so that no
 * valid event is a null handle). Signalled means the counter is non-zero;
 * waiting polls without consuming, so the event stays signalled until reset. */
#pragma once

#include <errno.h>
#include <poll.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

static inline int completion_event_fd(void *event)
{
	return (int)((intptr_t)event - 1);
}

/* A new manual-reset event, or null. */
static inline void *completion_event_create(bool signalled)
{
	int fd = eventfd(signalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
	return fd < 0 ? NULL : (void *)(intptr_t)(fd + 1);
}

static inline bool completion_event_valid(void *event)
{
	return event && completion_event_fd(event) >= 0;
}

static inline void completion_event_set(void *event)
{
	uint64_t one = 1;
	ssize_t n;
	do {
		n = write(completion_event_fd(event), &one, sizeof(one));
	} while (n < 0 && errno == EINTR);
}

static inline void completion_event_reset(void *event)
{
	uint64_t count;
	ssize_t n;
	do {
		n = read(completion_event_fd(event), &count, sizeof(count));
	} while (n < 0 && errno == EINTR);
}

/* Waits until the event is signalled; timeout_ms < 0 waits without end.
 * Answers true when signalled. */
static inline bool completion_event_wait(void *event, int timeout_ms)
{
	struct pollfd pfd = {.fd = completion_event_fd(event), .events = POLLIN};
	for (;;) {
		int r = poll(&pfd, 1, timeout_ms);
		if (r > 0)
			return (pfd.revents & POLLIN) != 0;
		if (r == 0)
			return false;
		if (errno != EINTR)
			return false;
	}
}

static inline bool completion_event_is_set(void *event)
{
	return completion_event_wait(event, 0);
}

static inline void completion_event_close(void *event)
{
	close(completion_event_fd(event));
}
