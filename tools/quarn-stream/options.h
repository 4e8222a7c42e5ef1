// The streamer's command line: every flag, its value checks and the help.
#pragma once

#include "packaging.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn::stream {

enum class EncoderChoice {
	Qsv,
	Nvenc
};

// How frames reach the video encoder (see video_path.h).
enum class VideoPathChoice {
	Auto,
	Memory,
	Drawn
};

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

	// Input instead of the test pattern (and, when it has sound, instead of
	// the tone): a file played in a loop, or "-" for standard input played
	// once (raw or any container libavformat reads).
	std::string input;
	std::string input_format; // libavformat demuxer name; empty: probed
	std::vector<std::pair<std::string, std::string>> input_options; // demuxer options

	// The encoder module's own preset and profile values; empty: its default.
	std::string preset;
	std::string profile;
	// The encoder module's rate-control mode, as the module spells it.
	std::string rate_control = "CBR";

	VideoPathChoice video_path = VideoPathChoice::Auto;

	// libobs's reconnects after a lost connection: attempts, and the delay
	// before the first (libobs lengthens it for each further one).
	int reconnect_retries = 0;
	int reconnect_delay_s = 2;

	double duration_s = 10.0; // 0: until interrupted
	double connect_timeout_s = 30.0;
	// How long libobs's teardown after the stream may take.
	double teardown_timeout_s = 20.0;

	// Output settings.
	bool new_socket_loop = false;
	bool low_latency = false;
	bool dyn_bitrate = false;
	VideoPackaging packaging = VideoPackaging::codec12;
	AudioTracks audio_tracks = AudioTracks::streams;
	std::string bind_ip; // empty: the output's default
	std::optional<int> drop_threshold_ms;

	std::string report_path;
	std::string log_path;
	std::string keep_recordings_dir; // local server only
	bool verbose = false;
	bool quiet = false;
	bool help = false;
	bool version = false;
	bool list_modules = false;

	// "-" as the report path: the JSON goes to standard output.
	bool report_to_stdout() const { return report_path == "-"; }
	bool input_is_stdin() const { return input == "-"; }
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

// Checks an RTMP URL the way a publish needs it: a scheme the output speaks
// (rtmfp is refused: the output speaks RTMP over TCP only), a host, an
// optional port 1..65535 and an application path. Answers an empty string
// when the URL is usable, else why not.
std::string check_url(const std::string &url);

// The URL for messages and reports: user information and query removed, so
// that credentials and tokens carried in a URL are never printed.
std::string redact_url(const std::string &url);

// The values --preset and --profile take for an encoder: the module's own
// setting keys and values ("target_usage" quality|balanced|speed for QSV,
// which encodes the Main profile only; "preset" and "profile" for NVENC).
struct EncoderTuning {
	const char *preset_key;
	std::vector<std::string> presets;
	const char *profile_key; // null: the module has no profile setting
	std::vector<std::string> profiles;
	std::vector<std::string> rate_controls; // "rate_control" values, the first the default
};
const EncoderTuning &encoder_tuning(EncoderChoice choice);

// The program's version, "quarn-stream 0.1.0".
std::string version_text();

// The encoder type id of a choice.
const char *encoder_type_id(EncoderChoice choice);
const char *encoder_choice_name(EncoderChoice choice);

} // namespace quarn::stream
