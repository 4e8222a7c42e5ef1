// The high-resolution performance counter the surface search measures its
// waiting time with: ticks and ticks per second.
#pragma once

#include <cstdint>

int64_t PerfCounterNow();
int64_t PerfCounterFrequency();
