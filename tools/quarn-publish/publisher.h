// Publishes the tags of an FLV file in real time through the stream
// output's RTMP client and send paths: the plain one (the send thread's
// bounded blocking send) or, with the socket loop, the write buffer that the
// output's socket thread drains. The tags go as they are in the file, each
// when its timestamp comes due; a link slower than the stream makes them
// late instead of dropping any.
#pragma once

#include "flv_file.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace quarn::publish {

struct PublishOptions {
	std::string url;
	std::string key;
	bool socket_loop = false;
};

struct PublishResult {
	int stop_code = 0; // the output's stop codes (OBS_OUTPUT_*)
	std::string error; // why it stopped, when it failed
	size_t tags_sent = 0;
	uint64_t bytes_sent = 0; // FLV tag bodies
	double seconds = 0;      // from the first tag to the end of the session
	double late_seconds = 0; // how far the last tag went out after it was due
};

// The name of a stop code ("success", "disconnected", ...).
const char *stop_code_name(int code);

// `interrupted` ends the stream early (the tags sent stay sent).
PublishResult publish_file(const PublishOptions &options, const FlvFile &file,
			   const std::atomic<bool> &interrupted);

} // namespace quarn::publish
