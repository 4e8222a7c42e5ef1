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

/* What the link carried over `busy_ns` of busy time: bytes over time, in
 * which a bunch of acknowledgements arriving at once counts for the bytes it
 * brings, no more. 0 when the link was busy for less than the minimum. */
static uint64_t busy_rate(uint64_t bytes, uint64_t busy_ns)
{
	if (busy_ns < LINK_RATE_MIN_BUSY_NS || bytes == 0)
		return 0;
	return bytes * 1000000000ULL / busy_ns;
}

/* What the link carried over the window's newest busy stretches (between
 * two readings that both found the link busy), the minimum of busy time
 * back from the newest: a link that just fell shows its new rate once it
 * settled, not the moment it took. */
static uint64_t busy_ack_rate(const struct link_rate_filter *filter)
{
	uint64_t bytes = 0, busy_ns = 0;
	for (size_t i = filter->count; i-- > 1 && busy_ns < LINK_RATE_MIN_BUSY_NS;) {
		const struct link_rate_point *p = point_at(filter, i - 1), *q = point_at(filter, i);
		if (!p->of_link || !q->of_link || !p->acked)
			continue;
		bytes += q->acked - p->acked;
		busy_ns += q->at_ns - p->at_ns;
	}
	return busy_rate(bytes, busy_ns);
}

/* What the peer took over the newest second, busy or not: the link carries
 * at least that. 0 when the readings span too little of it. */
static uint64_t delivered_lately(const struct link_rate_filter *filter)
{
	if (filter->count < 2)
		return 0;
	const struct link_rate_point *newest = point_at(filter, filter->count - 1);
	for (size_t i = 0; i + 1 < filter->count; i++) {
		const struct link_rate_point *p = point_at(filter, i);
		if (p->at_ns + LINK_RATE_FLOOR_NS < newest->at_ns || !p->acked)
			continue;
		uint64_t span = newest->at_ns - p->at_ns;
		if (span < LINK_RATE_MIN_BUSY_NS)
			return 0;
		return (newest->acked - p->acked) * 1000000000ULL / span;
	}
	return 0;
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
	uint64_t bytes = 0, busy_ns = 0;
	for (size_t i = filter->stretches_count; i-- > 0;) {
		const struct link_rate_stretch *s =
			&filter->stretches[(filter->stretches_first + i) % LINK_RATE_MAX_STRETCHES];
		if (s->at_ns + window_ns < now_ns)
			break;
		bytes += s->bytes;
		busy_ns += s->ns;
	}
	return busy_rate(bytes, busy_ns);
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
	/* Never below what the link was seen to carry anyway. */
	uint64_t floor = rate && acked ? delivered_lately(filter) : 0;
	if (floor > rate)
		rate = floor;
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
