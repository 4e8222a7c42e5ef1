// The stream on a libobs host of its own: chooses the video path, starts
// libobs with the renderer it needs and our modules, sets the encoders,
// the output, the sources or the frame feed up, streams (stream_session.h)
// and shuts libobs down.
#pragma once

#include "console.h"
#include "interrupts.h"
#include "log_route.h"
#include "media_input.h"
#include "options.h"
#include "report.h"
#include "teardown_guard.h"

#include <memory>
#include <string>
#include <vector>

namespace quarn::stream {

// Streams to `url` under `key` with libobs up for the run; fills the
// report. The names of the further tracks' streams are added to
// `stream_names`. The teardown once the stream has ended runs under
// `teardown`; when it overran, this does not return.
void stream_on_host(const StreamOptions &o, Console &console, LogRoute &log, Interrupts &interrupts,
		    StreamReport &report, const std::string &url, const std::string &key,
		    std::unique_ptr<MediaInput> input, std::vector<std::string> *stream_names,
		    TeardownGuard &teardown);

} // namespace quarn::stream
