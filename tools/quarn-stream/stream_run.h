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
#include <functional>
#include <memory>

namespace quarn::stream {

// What the program does with the finished report (summary, report file,
// last line); answers the exit status.
using ConcludeRun = std::function<int(const StreamReport &report)>;

// `input` is the opened --input (null for the test pattern); `began` the
// program's start, for the report's wall time. When libobs's teardown
// after the stream outlasts --teardown-timeout, the run is finished without
// it: the report says so, `conclude` gets it, and the process ends with
// its status (this does not return then).
StreamReport run_stream(const StreamOptions &options, Console &console, LogRoute &log,
			Interrupts &interrupts, std::unique_ptr<MediaInput> input,
			std::chrono::steady_clock::time_point began, const ConcludeRun &conclude);

} // namespace quarn::stream
