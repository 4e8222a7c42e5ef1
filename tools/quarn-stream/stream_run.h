// One streaming run: boots the headless libobs host with our modules, wires
// the sources, encoders, service and output, streams for the chosen time
// (or until interrupted, or until a piped input ends), and gathers the
// report; with no URL it starts a local nginx first and checks its
// recording afterwards.
#pragma once

#include "console.h"
#include "log_route.h"
#include "media_input.h"
#include "options.h"
#include "report.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace quarn::stream {

// Interrupts counted by the signal handler: the first asks for a graceful
// stop, the second for an immediate one.
struct Interrupts {
	std::atomic<int> count{0};
};

// `input` is the opened --input (null for the test pattern); `began` the
// program's start, for the report's wall time.
StreamReport run_stream(const StreamOptions &options, Console &console, LogRoute &log,
			Interrupts &interrupts, std::unique_ptr<MediaInput> input,
			std::chrono::steady_clock::time_point began);

} // namespace quarn::stream
