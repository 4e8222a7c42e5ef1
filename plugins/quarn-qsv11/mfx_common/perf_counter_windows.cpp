// The performance counter on Windows: QueryPerformanceCounter and its
// frequency.
#include "perf_counter.h"

#include <windows.h>

int64_t PerfCounterNow()
{
	LARGE_INTEGER now;
	QueryPerformanceCounter(&now);
	return now.QuadPart;
}

int64_t PerfCounterFrequency()
{
	LARGE_INTEGER frequency;
	QueryPerformanceFrequency(&frequency);
	return frequency.QuadPart;
}
