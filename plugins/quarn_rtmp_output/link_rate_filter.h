/* The rate a link carries, from the system's view of the connection: the
 * bytes the peer acknowledged (also out of order, so that the count goes on
 * while lost data is recovered) over the link's current busy run, from the
 * reading that found it kept busy to the newest, within the last two
 * seconds. A link that falls from a rate the stream did not fill becomes
 * busy at the fall, so the run holds only what it carries since (a run
 * ends once the link is found not busy for more than a moment); and the
 * whole run counts, not its newest part, since acknowledgements come in
 * bunches (a peer whose window opens now and then, a recovery that holds
 * them back and lets them go at once) that only a longer look evens out.
 * Where the count rises at nearly every reading, from rise to rise less the
 * pauses between (a retransmission waited for between two readings);
 * where it rises only in bunches after pauses, from the start of one bunch
 * to the start of a later one, so that the look holds whole bunches. A
 * time the sender had less to send than the link could take shows what was
 * sent: it ends the run. A wait for a timed-out retransmission shows
 * nothing delivered: it does not count, but the run goes on after it.
 * Where the system counts no acknowledged bytes, the median of its own
 * delivery-rate measurements over that window that measured the link is
 * used (each spans little more than a round trip, so acknowledgements that
 * arrive in bunches make them read high). Not thread-safe: its owner
 * locks. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The readings come after the stream's writes, which a full link holds
 * back for a while: over two seconds, what one reading more or less covers
 * weighs half as much as over one. */
#define LINK_RATE_WINDOW_NS 2000000000ULL
/* A rate needs a busy run this long (within the window): shorter ones are
 * a burst's, which the bunching of the acknowledgements makes read what
 * they like ... */
#define LINK_RATE_MIN_BUSY_NS 500000000ULL
/* ... or, from the system's measurements alone, this many of them. */
#define LINK_RATE_MIN_SAMPLES 3
/* A run ends once the link was found not busy for longer than this. */
#define LINK_RATE_RUN_GAP_NS 100000000ULL
/* A rise of the acknowledged count after a pause longer than this starts a
 * bunch of acknowledgements (the rises within one come a reading or two
 * apart). */
#define LINK_RATE_BUNCH_GAP_NS 100000000ULL
/* ... and brings at least this many bytes, more than a segment. */
#define LINK_RATE_BUNCH_MIN_BYTES 1500
#define LINK_RATE_MAX_SAMPLES 256
/* The busy stretches kept for the longer look of link_rate_busy_since. */
#define LINK_RATE_MAX_STRETCHES 512

struct link_rate_point {
	uint64_t at_ns;
	uint64_t acked; /* bytes; 0 = unknown */
	uint64_t rate;      /* the system's measurement, bytes per second */
	bool of_link;
	bool recovering;
};

/* Bytes acknowledged between two readings that both found the link busy. */
struct link_rate_stretch {
	uint64_t at_ns; /* its end */
	uint64_t bytes;
	uint64_t ns;
};

struct link_rate_filter {
	struct link_rate_point points[LINK_RATE_MAX_SAMPLES]; /* a ring, oldest first */
	size_t first;
	size_t count;
	struct link_rate_stretch stretches[LINK_RATE_MAX_STRETCHES]; /* a ring */
	size_t stretches_first;
	size_t stretches_count;
	bool supported;         /* the system measures delivery rates */
	bool in_run;            /* the link has been busy since run_start_ns */
	uint64_t run_start_ns;  /* the first reading of that busy run */
	uint64_t not_busy_since_ns; /* readings have found it not busy since; 0 = none */
	uint64_t highest_acked; /* the largest count read so far */
	uint64_t rate;        /* bytes per second; 0 = none yet */
	uint64_t measured_ns; /* when `rate` was made */
};

void link_rate_reset(struct link_rate_filter *filter);
/* One reading of the system's view: its latest delivery-rate measurement
 * (0: none), the bytes acknowledged so far (0: unknown), and whether the
 * link was kept busy without recovering lost data (`of_link`) or while
 * recovering it (`recovering`). Readings count only where the system
 * measures delivery rates. Only when neither the acknowledged bytes nor
 * measurements outside recovery tell a rate do the measurements taken while
 * recovering make one: a link that fell and loses data all the time is
 * still followed, and a short recovery never pulls the rate down. Where
 * the acknowledged bytes are known they alone make the rate. */
void link_rate_add(struct link_rate_filter *filter, uint64_t at_ns, uint64_t delivery_rate,
		   uint64_t acked, bool of_link, bool recovering);
/* What the link carried over its busy stretches of the last `window_ns`
 * before `now_ns` (a stream below the link's rate fills it only now and
 * then, at its keyframes, so a longer look than the estimate's sees enough
 * of them); 0 when it was busy for less than the minimum. Bytes per second. */
uint64_t link_rate_busy_since(const struct link_rate_filter *filter, uint64_t now_ns,
			      uint64_t window_ns);
/* The link's rate made at most `max_age_ns` before `now_ns`; 0 = none. */
uint64_t link_rate_since(const struct link_rate_filter *filter, uint64_t now_ns,
			 uint64_t max_age_ns);

#ifdef __cplusplus
}
#endif
