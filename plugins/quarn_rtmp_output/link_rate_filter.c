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

void link_rate_add(struct link_rate_filter *filter, uint64_t at_ns, uint64_t delivery_rate,
		   bool of_link)
{
	if (delivery_rate == 0)
		return;
	filter->supported = true;

	/* Measurements older than the window go, and the oldest when full. */
	while (filter->count && point_at(filter, 0)->at_ns + LINK_RATE_WINDOW_NS < at_ns) {
		filter->first = (filter->first + 1) % LINK_RATE_MAX_SAMPLES;
		filter->count--;
	}
	if (!of_link)
		return;
	if (filter->count == LINK_RATE_MAX_SAMPLES) {
		filter->first = (filter->first + 1) % LINK_RATE_MAX_SAMPLES;
		filter->count--;
	}
	size_t slot = (filter->first + filter->count) % LINK_RATE_MAX_SAMPLES;
	filter->points[slot].at_ns = at_ns;
	filter->points[slot].rate = delivery_rate;
	filter->count++;

	if (filter->count < LINK_RATE_MIN_SAMPLES)
		return;
	uint64_t rates[LINK_RATE_MAX_SAMPLES];
	for (size_t i = 0; i < filter->count; i++)
		rates[i] = point_at(filter, i)->rate;
	qsort(rates, filter->count, sizeof(rates[0]), compare_rates);
	filter->rate = rates[filter->count / 2];
	filter->measured_ns = at_ns;
}

uint64_t link_rate_since(const struct link_rate_filter *filter, uint64_t now_ns,
			 uint64_t max_age_ns)
{
	if (filter->rate == 0 || filter->measured_ns + max_age_ns < now_ns)
		return 0;
	return filter->rate;
}
