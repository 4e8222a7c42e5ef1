// One streaming run: boots the headless libobs host with our modules, wires
// the sources, encoders, service and output, streams for the chosen time
// (or until interrupted), and gathers the report; with no URL it starts a
// local nginx first and checks its recording afterwards.
#pragma once

#include "console.h"
#include "options.h"
#include "report.h"

#include <atomic>

namespace quarn::stream {

// Interrupts counted by the signal handler: the first asks for a graceful
// stop, the second for an immediate one.
struct Interrupts {
	std::atomic<int> count{0};
};

StreamReport run_stream(const StreamOptions &options, Console &console, Interrupts &interrupts);

} // namespace quarn::stream
