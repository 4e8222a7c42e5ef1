// Why a run failed, in plain words. The output reports a stop code and, for
// some socket and TLS errors, a last-error text; the finer cause (which name
// did not resolve, which certificate check failed, what the server answered)
// is in the log lines of the output and its RTMP client, which the streamer
// keeps. This reads them the way a person reading the log would.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quarn::stream {

// What is known when a run ends early.
struct FailureFacts {
	std::optional<int> stop_code; // the output's; empty: none came
	std::string last_error;       // the output's last-error text
	// The lines of the output and its client since the failing attempt
	// began, oldest first.
	std::vector<std::string> lines;
	bool started = false;  // the server accepted the publish
	double streamed_s = 0; // how long it streamed before the end
	double attempt_s = 0;  // how long the failing connection attempt took
	double connect_timeout_s = 30;
	bool start_timed_out = false; // the streamer's own --connect-timeout passed
	std::string host;             // the server's host and port, for messages
	int port = 0;
	bool tls = false;
	// The server's answer to the attempt (code, level, description).
	std::string answer_code, answer_description;
	// The trusted roots the client was pointed at, for a TLS failure, and
	// whether it found none (it says so when the output is created, before
	// any attempt).
	std::string ssl_cert_file, ssl_cert_dir;
	bool no_trusted_roots = false;
};

struct Cause {
	// A stable name for scripts and the report's "cause":
	// name_resolution, no_usable_address, bind_failed, connection_refused,
	// connect_timeout, connect_failed, no_handshake_answer,
	// handshake_failed, tls_no_answer, tls_handshake_failed,
	// tls_wrong_name, tls_untrusted, tls_expired, tls_no_roots,
	// connect_refused, auth_refused, publish_refused, no_publish_answer,
	// disconnected, encoder_failed, output_error, bad_url, start_timeout,
	// unknown.
	std::string id;
	std::string text; // one or two lines, no trailing line break
};

Cause classify_failure(const FailureFacts &facts);

} // namespace quarn::stream
