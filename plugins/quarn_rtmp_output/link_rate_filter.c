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

/* A timed-out retransmission was waited for: busy, nothing delivered. */
static bool timed_out(const struct link_rate_point *p)
{
	return p->recovering && !p->of_link;
}

/* The acknowledged count rose at this reading: a bunch of acknowledgements
 * had just come in. */
static bool count_rose(const struct link_rate_filter *filter, size_t i)
{
	return i > 0 && point_at(filter, i)->acked > point_at(filter, i - 1)->acked;
}

/* Bytes and busy time between readings `from` and `to` of the window,
 * bytes of the pairs ending at `from` + 1 .. `to`, time of those ending at
 * `time_from` + 1 .. `time_to`; pairs with a wait for a timed-out
 * retransmission in them do not count. */
static uint64_t counted_rate(const struct link_rate_filter *filter, size_t from, size_t to,
			     size_t time_from, size_t time_to)
{
	uint64_t bytes = 0, busy_ns = 0;
	for (size_t i = from + 1; i <= to; i++) {
		const struct link_rate_point *p = point_at(filter, i - 1), *q = point_at(filter, i);
		if (!timed_out(p) && !timed_out(q) && p->acked)
			bytes += q->acked - p->acked;
	}
	for (size_t i = time_from + 1; i <= time_to; i++) {
		const struct link_rate_point *p = point_at(filter, i - 1), *q = point_at(filter, i);
		if (!timed_out(p) && !timed_out(q) && p->acked)
			busy_ns += q->at_ns - p->at_ns;
	}
	return busy_rate(bytes, busy_ns);
}

/* What the link carried over its current busy run. Everything before the
 * run (a faster link the stream did not fill, say) is left out, and so is a
 * wait for a timed-out retransmission within it.
 *
 * Where the count rises at (nearly) every reading, from rise to rise, less
 * the pauses now and then: a retransmission waited for while no reading
 * was taken (the socket loop reads only after a send) delivers nothing, and
 * the rise that ends it brings what was held back before it.
 *
 * Where the peer's window opens now and then (a receiver that reads in
 * large pieces behind a slow link), the count rises only in bunches, each a
 * few rises close together after a pause, and a bunch brings what the link
 * carried since the one before. Measured from any rise to any other, a look
 * of a second or two holds a bunch more or less than its time and reads a
 * third too high or too low; from the start of one bunch to the start of a
 * later one it holds whole bunches over their own time. 0 for a run too
 * short to tell. */
static uint64_t run_ack_rate(const struct link_rate_filter *filter)
{
	size_t none = filter->count;
	size_t first_rise = none, last_rise = none, first_start = none, last_start = none;
	uint64_t previous_rise_ns = 0, previous_rise_acked = 0;
	/* From rise to rise within the run, less the pauses. */
	uint64_t stretch_bytes = 0, stretch_ns = 0;
	for (size_t i = 1; i < filter->count; i++) {
		const struct link_rate_point *p = point_at(filter, i);
		/* A wait for a timed-out retransmission is no pause between
		 * bunches: the rise that ends it starts none. */
		if (timed_out(p)) {
			previous_rise_ns = 0;
			continue;
		}
		if (!count_rose(filter, i))
			continue;
		bool after_pause = previous_rise_ns &&
				   p->at_ns - previous_rise_ns > LINK_RATE_BUNCH_GAP_NS;
		/* Less than a segment after a pause answers the sender's probe
		 * of a closed window: the bunch is still to come. */
		if (after_pause && p->acked - point_at(filter, i - 1)->acked < LINK_RATE_BUNCH_MIN_BYTES)
			continue;
		if (previous_rise_ns && !after_pause && previous_rise_ns >= filter->run_start_ns) {
			stretch_bytes += p->acked - previous_rise_acked;
			stretch_ns += p->at_ns - previous_rise_ns;
		}
		previous_rise_ns = p->at_ns;
		previous_rise_acked = p->acked;
		/* The reading that sees a bunch come in finds the window just
		 * opened and the link not busy: a bunch that came just before
		 * the run began (within the pause it ended) still starts it. */
		if (after_pause && p->at_ns + LINK_RATE_BUNCH_GAP_NS >= filter->run_start_ns) {
			if (first_start == none)
				first_start = i;
			last_start = i;
		}
		if (p->at_ns < filter->run_start_ns)
			continue;
		if (first_rise == none)
			first_rise = i;
		last_rise = i;
	}
	if (first_rise == none)
		return 0;
	/* Rises most of the run's time: the stretches between the pauses. */
	uint64_t span_ns = point_at(filter, last_rise)->at_ns - point_at(filter, first_rise)->at_ns;
	if (stretch_ns * 2 >= span_ns)
		return busy_rate(stretch_bytes, stretch_ns);
	if (first_start == none || first_start == last_start)
		return 0;
	/* From the start of the first bunch to the start of the newest: the
	 * bytes that came up to that start, over the time between the two. */
	return counted_rate(filter, first_start - 1, last_start - 1, first_start, last_start);
}

/* Where the run stands after a reading: it starts at one that finds the
 * link busy and ends once it has been found not busy for longer than a
 * moment. A single reading that finds it not busy says little: one taken
 * just as a bunch of acknowledgements opened the window finds data waiting
 * and the window open, though the link never went idle. */
static void follow_run(struct link_rate_filter *filter, const struct link_rate_point *p)
{
	if (p->of_link || p->recovering) {
		if (!filter->in_run && p->of_link) {
			filter->in_run = true;
			filter->run_start_ns = p->at_ns;
		}
		filter->not_busy_since_ns = 0;
	} else if (filter->in_run) {
		if (!filter->not_busy_since_ns)
			filter->not_busy_since_ns = p->at_ns;
		else if (p->at_ns - filter->not_busy_since_ns > LINK_RATE_RUN_GAP_NS)
			filter->in_run = false;
	}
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
	follow_run(filter, point_at(filter, filter->count - 1));
	if (!of_link && !recovering)
		return;
	if (of_link && filter->count >= 2)
		keep_stretch(filter, point_at(filter, filter->count - 2),
			     point_at(filter, filter->count - 1));

	/* The system's measurements taken while recovering make a rate only
	 * where nothing else does: with the acknowledged bytes known, the run
	 * goes on through a fast recovery (what the peer holds out of order
	 * counts), and those measurements may be any old one the system kept. */
	uint64_t rate = 0;
	if (!acked) {
		rate = median_measurement(filter, false);
		if (!rate)
			rate = median_measurement(filter, true);
	} else if (of_link && filter->in_run) {
		rate = run_ack_rate(filter);
	}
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
