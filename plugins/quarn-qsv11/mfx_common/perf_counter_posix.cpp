// The performance counter on POSIX systems: the host's monotonic clock in
// nanoseconds.
#include "perf_counter.h"

#include <util/platform.h>

int64_t PerfCounterNow()
{
	return int64_t(os_gettime_ns());
}

int64_t PerfCounterFrequency()
{
	return 1000000000;
}
