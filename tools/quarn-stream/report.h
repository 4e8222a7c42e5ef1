// What a streaming run found: what reached the connection, how long it took,
// how the encoder kept up, how the run ended and why, and with the local
// server the recording check. Printed at the end and, with --report,
// written as JSON.
#pragma once

#include "recording_check.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn::stream {

// One reconnect libobs made after a lost connection.
struct ReconnectAttempt {
	double at_s = 0; // since the stream started
	int delay_s = 0; // libobs's wait before it
	bool connected = false;
	std::string cause; // why it failed, when it did
};

// A settings object as the run passed it: every key with its value in
// effect, as JSON text (strings quoted).
using SettingsList = std::vector<std::pair<std::string, std::string>>;

struct StreamReport {
	bool ok = false;
	// The output's stop code (libobs OBS_OUTPUT_*); empty when the stream
	// never got as far as a stop signal.
	std::optional<int> stop_code;
	std::string last_error;   // the output's last-error text
	std::string failure;      // what went wrong, in one line; empty when ok
	std::string cause;        // a stable name of the cause (failure_cause.h)
	std::string cause_text;   // the cause in plain words, one or two lines
	bool interrupted = false; // stopped by a signal before its end
	bool forced_stop = false; // the stop was forced (second interrupt, time-out)
	// The output did not end even after a forced stop: the process must
	// end without shutting libobs down.
	bool output_stuck = false;
	// libobs's teardown after the stream ended in time (--teardown-timeout).
	bool teardown_finished = true;
	std::vector<std::string> warnings; // said during the run, kept for the summary

	std::string version;
	std::string server; // redacted URL
	bool local_server = false;
	std::string local_server_name; // "nginx" or "RTMP test server"
	std::string encoder;           // the encoder type id the run asked for
	std::string encoder_active;    // the one that encoded (after a hand-over)
	uint32_t width = 0, height = 0, fps = 0;
	int bitrate_kbps = 0;
	// How frames reached the encoder: "memory" (made in memory, nothing
	// drawn) or "drawn" (libobs drew them), and their pixel format.
	std::string video_path;
	std::string frame_format;
	// Whether libobs's renderer shares NV12 textures with encoders.
	bool textures_shared = false;
	int tracks = 0;
	std::string packaging;    // asked for: "codec12", "enhanced" or "auto"
	std::string audio_tracks; // asked for: "streams" or "multitrack"
	// What connect settled on (the output's get_negotiation).
	std::string negotiated_packaging;    // "codec12" or "enhanced"
	std::string negotiated_audio_tracks; // "streams" or "multitrack"
	std::string server_caps;             // the server's enhanced RTMP answer
	std::string input;        // --input, or "" for the test pattern
	std::string input_format; // what the input turned out to be
	std::string audio_source; // "tone" or "input"
	SettingsList output_settings, video_settings, audio_settings;

	bool started = false;   // data capture began
	double wall_time_s = 0; // the whole run, from the start of the program
	double duration_s = 0;  // from the start of data capture to the stop request or failure
	// From the start of data capture to the output's end: the time the
	// bytes took to leave, a drain at the stop included.
	double sending_s = 0;
	double drain_s = 0;       // from the stop request to the output's end
	double lag_at_stop_s = 0; // video queued in the output when the stop came
	// How long the last connection attempt took: to the start of
	// streaming, or to its failure.
	double attempt_s = 0;
	int connect_time_ms = 0;
	double max_congestion = 0;
	std::string server_answer_code, server_answer_level, server_answer_description;

	// Over every session of the run (reconnects included).
	uint64_t bytes_sent = 0;
	int64_t frames_taken = 0;       // video frames libobs handed the output
	int64_t frames_sent = 0;        // written to the connection
	int64_t frames_before_stop = 0; // frames_sent as it stood at the stop request
	int64_t dropped_congestion = 0; // dropped by the output under congestion
	int64_t discarded_at_stop = 0;  // taken, not sent: after the stop time
	int64_t unsent_at_loss = 0;     // taken, not sent: the connection was lost
	int64_t frames_expected = 0;    // duration × frame rate
	// Frames libobs's video pipeline skipped while streaming because the
	// encoder had not taken the one before (encoder lag).
	int64_t encoder_lag_frames = 0;
	// Frames the encoder handed the output per frame of real time, from a
	// second into the stream to the stop (1 = keeps up).
	double speed = 0;
	std::vector<ReconnectAttempt> reconnects;

	std::optional<RecordingCheck> recording;

	double mean_kbps() const;
	std::string to_json() const;
	// The human summary printed at the end, several lines.
	std::string summary() const;
};

// The text with every secret (the stream key, the password) that stands as
// a word of its own replaced by "…": servers echo stream names in their
// answers. A secret inside a longer word is no echo of it and stays.
std::string without_secrets(std::string text, const std::vector<std::string> &secrets);

// Encoding below this share of real time is warned about.
inline constexpr double kSlowSpeed = 0.95;
// A stop that drains longer than this is said.
inline constexpr double kLongDrainSeconds = 1.0;

// The libobs name and a description of an output stop code.
const char *stop_code_name(int code);
const char *stop_code_text(int code);

} // namespace quarn::stream
