// What a streaming run found: the output's statistics, how it ended, and
// with the local server the recording check. Printed at the end and, with
// --report, written as JSON.
#pragma once

#include "recording_check.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quarn::stream {

struct StreamReport {
	bool ok = false;
	// The output's stop code (libobs OBS_OUTPUT_*); empty when the stream
	// never got as far as a stop signal.
	std::optional<int> stop_code;
	std::string last_error;     // the output's last-error text
	std::string failure;        // what went wrong, in one line; empty when ok
	bool interrupted = false;   // stopped by a signal before its end
	bool forced_stop = false;   // the stop was forced (second interrupt, time-out)
	// The output did not end even after a forced stop: the process must
	// end without shutting libobs down.
	bool output_stuck = false;

	std::string server;         // redacted URL
	bool local_server = false;
	std::string local_server_name; // "nginx" or "RTMP test server"
	std::string encoder;        // encoder type id
	uint32_t width = 0, height = 0, fps = 0;
	int bitrate_kbps = 0;
	int tracks = 0;

	bool started = false;       // data capture began
	double duration_s = 0;      // from the start of data capture to the stop request or failure
	uint64_t bytes_sent = 0;
	// Video packets the output took and did not drop. A graceful stop sends
	// what is stamped before the stop time, so the last few of these (taken
	// after the stop was asked for) may not have gone out; every packet
	// taken before the request has.
	int64_t frames_sent = 0;
	int64_t frames_before_stop = 0; // frames_sent as it stood at the stop request
	int64_t frames_dropped = 0;
	int64_t frames_expected = 0; // duration × frame rate
	int connect_time_ms = 0;
	double max_congestion = 0;

	std::optional<RecordingCheck> recording;

	double mean_kbps() const;
	std::string to_json() const;
	// The human summary printed at the end, several lines.
	std::string summary() const;
};

// The libobs name and a description of an output stop code.
const char *stop_code_name(int code);
const char *stop_code_text(int code);

} // namespace quarn::stream
