// The streamer's command line: every flag, its value checks and the help.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn::stream {

enum class EncoderChoice { Qsv, Nvenc };

struct StreamOptions {
	// Server and credentials. An empty url means: start a local server.
	std::string url;
	std::string key;
	std::string user;
	std::string password;

	EncoderChoice encoder = EncoderChoice::Qsv;
	int bitrate_kbps = 1500;
	int keyint_sec = 2;
	std::optional<int> bframes; // unset: the encoder's own default
	int audio_bitrate_kbps = 128;
	int tracks = 1;
	uint32_t width = 320;
	uint32_t height = 240;
	uint32_t fps = 30;
	std::string input; // video file played in a loop instead of the pattern

	double duration_s = 10.0; // 0: until interrupted
	double connect_timeout_s = 30.0;

	// Output settings.
	bool new_socket_loop = false;
	bool low_latency = false;
	bool dyn_bitrate = false;
	std::string bind_ip;             // empty: the output's default
	std::optional<int> drop_threshold_ms;

	std::string report_path;
	std::string log_path;
	std::string keep_recordings_dir; // local server only
	bool verbose = false;
	bool quiet = false;
	bool help = false;
};

// The key a local run publishes under when --key is not given.
inline constexpr const char *kLocalStreamKey = "quarn-stream";

struct ParseResult {
	bool ok = false;
	StreamOptions options;
	std::string error; // one line, without the program name
};

// Parses argv[1..]. Flags take their value as the next argument or after
// '='. The password may also come from --password-file or the environment
// variable QUARN_STREAM_PASSWORD, which keeps it off the process list.
ParseResult parse_options(const std::vector<std::string> &args);

// The text --help prints.
std::string help_text();

// The names of every flag (without values), in help order.
std::vector<std::string> flag_names();

// Checks an RTMP URL the way a publish needs it: a known scheme, a host, an
// optional port 1..65535 and an application path. Answers an empty string
// when the URL is usable, else why not.
std::string check_url(const std::string &url);

// The URL for messages and reports: user information and query removed, so
// that credentials and tokens carried in a URL are never printed.
std::string redact_url(const std::string &url);

// The encoder type id of a choice.
const char *encoder_type_id(EncoderChoice choice);
const char *encoder_choice_name(EncoderChoice choice);

} // namespace quarn::stream
