// One streaming run: with no URL it starts a local server first, streams
// on a libobs host of its own (stream_host.h) for the chosen time (or until
// interrupted, or until a piped input ends), gathers the report, and with
// the local server checks its recording afterwards.
#pragma once

#include "console.h"
#include "interrupts.h"
#include "log_route.h"
#include "media_input.h"
#include "options.h"
#include "report.h"

#include <chrono>
#include <memory>

namespace quarn::stream {

// `input` is the opened --input (null for the test pattern); `began` the
// program's start, for the report's wall time.
StreamReport run_stream(const StreamOptions &options, Console &console, LogRoute &log,
			Interrupts &interrupts, std::unique_ptr<MediaInput> input,
			std::chrono::steady_clock::time_point began);

} // namespace quarn::stream
