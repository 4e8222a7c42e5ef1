/* The rate a link carries, from the system's delivery-rate measurements of
 * the connection: the median of those over the last second that measured
 * the link. A measurement taken while the sender had less to send than the
 * link could take shows what was sent, and one taken while lost data was
 * sent again shows the recovery: neither is kept, so neither pulls the rate
 * down. Not thread-safe: its owner locks. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LINK_RATE_WINDOW_NS 1000000000ULL
/* A rate needs at least this many measurements within the window. */
#define LINK_RATE_MIN_SAMPLES 3
#define LINK_RATE_MAX_SAMPLES 256

struct link_rate_point {
	uint64_t at_ns;
	uint64_t rate; /* bytes per second */
};

struct link_rate_filter {
	struct link_rate_point points[LINK_RATE_MAX_SAMPLES]; /* a ring, oldest first */
	size_t first;
	size_t count;
	bool supported;       /* the system has given a delivery rate */
	uint64_t rate;        /* bytes per second; 0 = none yet */
	uint64_t measured_ns; /* when `rate` was made */
};

void link_rate_reset(struct link_rate_filter *filter);
/* One reading of the system's latest measurement: `delivery_rate` 0 means
 * the system gave none; `of_link` whether it measured the link. */
void link_rate_add(struct link_rate_filter *filter, uint64_t at_ns, uint64_t delivery_rate,
		   bool of_link);
/* The link's rate made at most `max_age_ns` before `now_ns`; 0 = none. */
uint64_t link_rate_since(const struct link_rate_filter *filter, uint64_t now_ns,
			 uint64_t max_age_ns);

#ifdef __cplusplus
}
#endif
