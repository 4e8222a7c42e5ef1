#include "link_rate_filter.h"

#include <stdlib.h>
#include <string.h>

void link_rate_reset(struct link_rate_filter *filter)
{
	memset(filter, 0, sizeof(*filter));
}

static int compare_rates(const void *a, const void *b)
{
	uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
	return x < y ? -1 : x > y;
}

static const struct link_rate_point *point_at(const struct link_rate_filter *filter, size_t i)
{
	return &filter->points[(filter->first + i) % LINK_RATE_MAX_SAMPLES];
}

static void drop_oldest(struct link_rate_filter *filter)
{
	filter->first = (filter->first + 1) % LINK_RATE_MAX_SAMPLES;
	filter->count--;
}

/* Busy time gathered into intervals of at least this long: readings come in
 * bunches after writes that waited, microseconds apart, and acknowledgements
 * come in steps of segments, so a shorter interval has none as often as it
 * has two. */
#define LINK_RATE_MIN_INTERVAL_NS 100000000ULL

struct interval {
	uint64_t rate; /* bytes per second */
	uint64_t ns;
};

/* Gathers busy time into intervals: `bytes` over `ns` so far, emitted once
 * long enough. */
struct interval_builder {
	struct interval *out;
	size_t count, capacity;
	uint64_t bytes, ns, total_ns;
};

static void add_busy(struct interval_builder *b, uint64_t bytes, uint64_t ns)
{
	b->bytes += bytes;
	b->ns += ns;
	b->total_ns += ns;
	if (b->ns >= LINK_RATE_MIN_INTERVAL_NS && b->count < b->capacity) {
		b->out[b->count++] = (struct interval){b->bytes * 1000000000ULL / b->ns, b->ns};
		b->bytes = b->ns = 0;
	}
}

static int compare_intervals(const void *a, const void *b)
{
	uint64_t x = ((const struct interval *)a)->rate, y = ((const struct interval *)b)->rate;
	return x < y ? -1 : x > y;
}

/* The rate the link kept for a quarter of its busy time, exceeded for
 * another quarter: a bunch of acknowledgements (or of selective ones while
 * lost data is recovered) arriving at once weighs as little as the time it
 * took, and the times counted as busy that were not quite (a round trip
 * that shrinks back only slowly once the queue in front of the link is
 * gone) pull it down no more. 0 when the link was busy for less than the
 * minimum. */
static uint64_t busy_rate(struct interval_builder *b)
{
	if (b->total_ns < LINK_RATE_MIN_BUSY_NS || b->count == 0)
		return 0;
	qsort(b->out, b->count, sizeof(b->out[0]), compare_intervals);
	uint64_t three_quarters = (b->total_ns - b->ns) / 4 * 3, seen = 0;
	for (size_t i = 0; i < b->count; i++) {
		seen += b->out[i].ns;
		if (seen >= three_quarters)
			return b->out[i].rate;
	}
	return b->out[b->count - 1].rate;
}

/* What the link carried over the window's busy stretches: between two
 * readings that both found the link busy. */
static uint64_t busy_ack_rate(const struct link_rate_filter *filter)
{
	struct interval intervals[LINK_RATE_MAX_SAMPLES];
	struct interval_builder b = {intervals, 0, LINK_RATE_MAX_SAMPLES, 0, 0, 0};
	for (size_t i = 1; i < filter->count; i++) {
		const struct link_rate_point *p = point_at(filter, i - 1), *q = point_at(filter, i);
		if (!p->of_link || !q->of_link || !p->acked || q->acked < p->acked)
			continue;
		add_busy(&b, q->acked - p->acked, q->at_ns - p->at_ns);
	}
	return busy_rate(&b);
}

/* The median of the window's measurements of the link (or of those taken
 * while recovering); 0 with too few. */
static uint64_t median_measurement(const struct link_rate_filter *filter, bool recovering)
{
	uint64_t rates[LINK_RATE_MAX_SAMPLES];
	size_t n = 0;
	for (size_t i = 0; i < filter->count; i++) {
		const struct link_rate_point *p = point_at(filter, i);
		if ((recovering ? p->recovering : p->of_link) && p->rate)
			rates[n++] = p->rate;
	}
	if (n < LINK_RATE_MIN_SAMPLES)
		return 0;
	qsort(rates, n, sizeof(rates[0]), compare_rates);
	return rates[n / 2];
}

static void keep_stretch(struct link_rate_filter *filter, const struct link_rate_point *a,
			 const struct link_rate_point *b)
{
	if (!a->of_link || !a->acked || b->acked < a->acked || b->at_ns <= a->at_ns)
		return;
	if (filter->stretches_count == LINK_RATE_MAX_STRETCHES) {
		filter->stretches_first = (filter->stretches_first + 1) % LINK_RATE_MAX_STRETCHES;
		filter->stretches_count--;
	}
	size_t slot = (filter->stretches_first + filter->stretches_count) % LINK_RATE_MAX_STRETCHES;
	filter->stretches[slot] =
		(struct link_rate_stretch){b->at_ns, b->acked - a->acked, b->at_ns - a->at_ns};
	filter->stretches_count++;
}

uint64_t link_rate_busy_since(const struct link_rate_filter *filter, uint64_t now_ns,
			      uint64_t window_ns)
{
	struct interval intervals[LINK_RATE_MAX_STRETCHES];
	struct interval_builder b = {intervals, 0, LINK_RATE_MAX_STRETCHES, 0, 0, 0};
	size_t first = filter->stretches_count;
	while (first > 0) {
		const struct link_rate_stretch *s =
			&filter->stretches[(filter->stretches_first + first - 1) %
					   LINK_RATE_MAX_STRETCHES];
		if (s->at_ns + window_ns < now_ns)
			break;
		first--;
	}
	for (size_t i = first; i < filter->stretches_count; i++) {
		const struct link_rate_stretch *s =
			&filter->stretches[(filter->stretches_first + i) % LINK_RATE_MAX_STRETCHES];
		add_busy(&b, s->bytes, s->ns);
	}
	return busy_rate(&b);
}

void link_rate_add(struct link_rate_filter *filter, uint64_t at_ns, uint64_t delivery_rate,
		   uint64_t acked, bool of_link, bool recovering)
{
	if (delivery_rate == 0)
		return;
	filter->supported = true;
	/* What the peer holds out of order is counted in segments; when the
	 * gap before it is filled, the acknowledgement may move on a reading
	 * after that count fell: the count only ever goes up, so nothing is
	 * counted twice. */
	if (acked && acked < filter->highest_acked)
		acked = filter->highest_acked;
	if (acked)
		filter->highest_acked = acked;

	/* Readings older than the window go, and the oldest when full. */
	while (filter->count && point_at(filter, 0)->at_ns + LINK_RATE_WINDOW_NS < at_ns)
		drop_oldest(filter);
	if (filter->count == LINK_RATE_MAX_SAMPLES)
		drop_oldest(filter);
	size_t slot = (filter->first + filter->count) % LINK_RATE_MAX_SAMPLES;
	filter->points[slot] =
		(struct link_rate_point){at_ns, acked, delivery_rate, of_link, recovering};
	filter->count++;
	if (!of_link && !recovering)
		return;
	if (of_link && filter->count >= 2)
		keep_stretch(filter, point_at(filter, filter->count - 2),
			     point_at(filter, filter->count - 1));

	uint64_t rate = acked ? busy_ack_rate(filter) : median_measurement(filter, false);
	if (!rate)
		rate = median_measurement(filter, true);
	if (rate) {
		filter->rate = rate;
		filter->measured_ns = at_ns;
	}
}

uint64_t link_rate_since(const struct link_rate_filter *filter, uint64_t now_ns,
			 uint64_t max_age_ns)
{
	if (filter->rate == 0 || filter->measured_ns + max_age_ns < now_ns)
		return 0;
	return filter->rate;
}
