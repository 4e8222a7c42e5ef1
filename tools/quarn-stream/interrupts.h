// Interrupts counted by the signal handler: the first asks for a graceful
// stop, the second for an immediate one.
#pragma once

#include <atomic>

namespace quarn::stream {

struct Interrupts {
	std::atomic<int> count{0};
};

} // namespace quarn::stream
