/*
 * A command line becomes a StreamOptions through one table of flags, which the parser, the help
 * text and the list of flag names all read. parse_options first applies the flags in the order
 * given, then checks how the options fit together, and stops at the first error. Checks that
 * depend on the encoder wait for that second step, since --encoder may come after the flags it
 * affects. The URL functions work on the text alone and open no connection. Functions that check
 * something answer an error text, and an empty one means success.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace quarn::stream {
namespace {

// One row of the table. Whether `value` is null decides if the parser asks for a value; the
// `apply` of a switch is called with an empty string.
struct Flag {
	const char *name;
	const char *value; // placeholder shown in the help; null: a switch
	const char *help;
	// Applies the value; answers an error text or "".
	std::function<std::string(StreamOptions &, const std::string &)> apply;
};

// Takes a decimal number within min..max, both ends included. *out is written only on success, so
// the caller's value survives an error.
std::string parse_int(const std::string &text, long min, long max, long *out)
{
	long value = 0;
	const char *end = text.data() + text.size();
	auto [ptr, ec] = std::from_chars(text.data(), end, value);
	// from_chars stops at the first character it cannot use, so the test on ptr refuses "12x",
	// where it stops at the x. It skips no leading space and takes no plus sign. A number too
	// large for a long sets ec and gets this message too, not the one about the range.
	if (text.empty() || ec != std::errc() || ptr != end)
		return "'" + text + "' is not a whole number";
	if (value < min || value > max)
		return "'" + text + "' is outside " + std::to_string(min) + ".." +
		       std::to_string(max);
	*out = value;
	return "";
}

std::string parse_seconds(const std::string &text, double min, double max, double *out)
{
	char *end = nullptr;
	// Empty text is kept away from strtod, which would answer 0 and leave end at the terminating
	// zero, just as after a good number. Exponents are accepted, so "1e1" is 10 seconds; "inf" and
	// "nan" also parse and are refused by isfinite.
	double value = text.empty() ? NAN : std::strtod(text.c_str(), &end);
	if (text.empty() || !end || *end != '\0' || !std::isfinite(value))
		return "'" + text + "' is not a number of seconds";
	if (value < min || value > max) {
		std::ostringstream range;
		range << "'" << text << "' is outside " << min << ".." << max;
		return range.str();
	}
	*out = value;
	return "";
}

// Makes the apply function for a numeric field. The cast to T is not checked, so min and max must
// themselves fit T. A refused value leaves the field as it was.
template <typename T> auto int_flag(T StreamOptions::*field, long min, long max)
{
	return [field, min, max](StreamOptions &o, const std::string &v) {
		long value = 0;
		std::string error = parse_int(v, min, max, &value);
		if (error.empty())
			o.*field = static_cast<T>(value);
		return error;
	};
}

// Stores any text, an empty one too, without judging it. What needs checking, such as --preset
// against the encoder, is checked in parse_options once all flags are read.
auto text_flag(std::string StreamOptions::*field)
{
	return [field](StreamOptions &o, const std::string &v) {
		o.*field = v;
		return std::string();
	};
}

// A switch can only be turned on: giving it twice changes nothing, and there is no form that turns
// it off.
auto switch_flag(bool StreamOptions::*field)
{
	return [field](StreamOptions &o, const std::string &) {
		o.*field = true;
		return std::string();
	};
}

std::string read_password_file(const std::string &path, std::string *password)
{
	std::ifstream in(path);
	if (!in)
		return "cannot read the password file '" + path + "'";
	std::string line;
	std::getline(in, line);
	// getline drops the newline but keeps the carriage return of a file with CRLF line ends, which
	// would otherwise become part of the password. An empty file is no error and gives an empty
	// password.
	if (!line.empty() && line.back() == '\r')
		line.pop_back();
	*password = line;
	return "";
}

// The table is built on the first call and lives until the program ends, so the pointers find_flag
// hands out stay valid. Its order is the order of the help text.
const std::vector<Flag> &flags()
{
	static const std::vector<Flag> table = {
		{"--url", "URL",
		 "RTMP server to publish to, SCHEME://HOST[:PORT]/APP with\n"
		 "SCHEME rtmp, rtmps (TLS), rtmpt (HTTP tunnel), rtmpe\n"
		 "(encrypted), rtmpte or rtmpts. Without --url a local\n"
		 "nginx server is started, streamed to, and its recording checked.",
		 [](StreamOptions &o, const std::string &v) {
			 // The message shows the URL through redact_url, since a refused URL may hold a login
			 // or a query that should not end up on the terminal.
			 std::string why = check_url(v);
			 if (!why.empty())
				 return "bad --url '" + redact_url(v) + "': " + why;
			 o.url = v;
			 return std::string();
		 }},
		{"--key", "KEY", "stream key (play path); required with --url, and only with it.",
		 text_flag(&StreamOptions::key)},
		{"--user", "NAME", "publisher user name, for servers that ask for authentication.",
		 text_flag(&StreamOptions::user)},
		{"--password", "PASSWORD",
		 "publisher password. Other users can read it in the process\n"
		 "list: prefer --password-file or QUARN_STREAM_PASSWORD.",
		 text_flag(&StreamOptions::password)},
		{"--password-file", "FILE",
		 "read the publisher password from the first line of FILE.",
		 [](StreamOptions &o, const std::string &v) {
			 // Writes the same field as --password, so of the two flags the later one on the
			 // command line wins.
			 return read_password_file(v, &o.password);
		 }},
		{"--encoder", "qsv|nvenc",
		 "HEVC encoder: qsv (Quick Sync, default; the software Media SDK\n"
		 "runtime of the build tree serves it when no Intel GPU is present)\n"
		 "or nvenc (NVENC; hands over to the host's ffmpeg_nvenc encoder\n"
		 "when it cannot encode textures itself).",
		 [](StreamOptions &o, const std::string &v) {
			 if (v == "qsv")
				 o.encoder = EncoderChoice::Qsv;
			 else if (v == "nvenc")
				 o.encoder = EncoderChoice::Nvenc;
			 else
				 return "unknown --encoder '" + v + "' (qsv or nvenc)";
			 return std::string();
		 }},
		{"--bitrate", "KBPS", "video bitrate in kbit/s, 50..300000 (default 1500).",
		 int_flag(&StreamOptions::bitrate_kbps, 50, 300000)},
		{"--keyint", "SECONDS", "keyframe interval in seconds, 1..20 (default 2).",
		 int_flag(&StreamOptions::keyint_sec, 1, 20)},
		{"--bframes", "N",
		 "B-frames between reference frames, 0..4 (default: the encoder's).",
		 [](StreamOptions &o, const std::string &v) {
			 long value = 0;
			 std::string error = parse_int(v, 0, 4, &value);
			 if (error.empty())
				 o.bframes = static_cast<int>(value);
			 return error;
		 }},
		{"--size", "WxH", "video size, even numbers, 64x64..3840x2160 (default 320x240).",
		 [](StreamOptions &o, const std::string &v) {
			 // "320x240" splits at index 3 into 320 and 240. A second x lands in the height, where
			 // parse_int refuses it. The missing x is tested first, because the parts are cut at
			 // its position. Both sides must be even because I420 stores its colour planes at half
			 // the width and half the height.
			 size_t x = v.find('x');
			 long w = 0, h = 0;
			 if (x == std::string::npos ||
			     !parse_int(v.substr(0, x), 64, 3840, &w).empty() ||
			     !parse_int(v.substr(x + 1), 64, 2160, &h).empty() || w % 2 || h % 2)
				 return "bad --size '" + v + "' (even WxH within 64x64..3840x2160)";
			 o.width = static_cast<uint32_t>(w);
			 o.height = static_cast<uint32_t>(h);
			 return std::string();
		 }},
		{"--fps", "N", "frames per second, 1..120 (default 30).",
		 int_flag(&StreamOptions::fps, 1, 120)},
		{"--input", "FILE|-",
		 "stream FILE (any format libavformat reads), scaled to --size and\n"
		 "played in a loop, instead of the test pattern; its own sound, when\n"
		 "it has any, replaces the tone. '-' reads standard input (a pipe),\n"
		 "played once: the run ends when the input does.",
		 text_flag(&StreamOptions::input)},
		{"--input-format", "NAME",
		 "libavformat's name of the input's format, for input it cannot\n"
		 "recognise by itself: e.g. rawvideo (raw I420 frames of --size at\n"
		 "--fps unless --input-option says otherwise), h264, hevc, mpegts.",
		 text_flag(&StreamOptions::input_format)},
		{"--input-option", "KEY=VALUE",
		 "an option of the input's format, repeatable: e.g.\n"
		 "video_size=640x360, pixel_format=nv12, framerate=25 for rawvideo.",
		 [](StreamOptions &o, const std::string &v) {
			 // The split is at the first '=', so the value may be empty or hold more of them:
			 // a=b=c gives the key a and the value b=c. The key may not be empty. Repeated options
			 // are all kept, in the order given.
			 size_t eq = v.find('=');
			 if (eq == std::string::npos || eq == 0)
				 return "bad --input-option '" + v + "' (KEY=VALUE)";
			 o.input_options.emplace_back(v.substr(0, eq), v.substr(eq + 1));
			 return std::string();
		 }},
		{"--preset", "NAME",
		 "the encoder's preset: for qsv quality, balanced or speed (its\n"
		 "target usage); for nvenc mq, hq, default, hp, ll, llhq or llhp.",
		 text_flag(&StreamOptions::preset)},
		{"--profile", "NAME",
		 "the encoder's profile: for nvenc main, main10 or frext; qsv\n"
		 "encodes main only.",
		 text_flag(&StreamOptions::profile)},
		{"--rate-control", "MODE",
		 "the encoder's rate control: for qsv CBR (default), VBR, AVBR or CQP;\n"
		 "for nvenc CBR, VBR, CQP or lossless. VBR may peak at twice --bitrate;\n"
		 "CQP and lossless ignore --bitrate.",
		 text_flag(&StreamOptions::rate_control)},
		{"--video-path", "auto|memory|drawn",
		 "how frames reach the encoder: memory (the picture is made in memory\n"
		 "and handed to the encoder; nothing is drawn and no renderer is\n"
		 "loaded), drawn (libobs draws the picture with its OpenGL renderer\n"
		 "and hands the encoder what it drew), or auto (default): drawn only\n"
		 "for an encoder that takes textures where libobs shares them, which\n"
		 "libobs on Linux does not, so memory here.",
		 [](StreamOptions &o, const std::string &v) {
			 if (v == "auto")
				 o.video_path = VideoPathChoice::Auto;
			 else if (v == "memory")
				 o.video_path = VideoPathChoice::Memory;
			 else if (v == "drawn")
				 o.video_path = VideoPathChoice::Drawn;
			 else
				 return "unknown --video-path '" + v + "' (auto, memory or drawn)";
			 return std::string();
		 }},
		{"--tracks", "N",
		 "audio tracks, 1..6 (default 1); each is published as a stream of its own. "
		 "Without --url, more than one track goes to the project's RTMP test server "
		 "(Python) instead of nginx, which cannot keep several streams of one "
		 "connection apart.",
		 int_flag(&StreamOptions::tracks, 1, 6)},
		{"--audio-bitrate", "KBPS",
		 "AAC bitrate per track in kbit/s, 32..512 (default 128).",
		 int_flag(&StreamOptions::audio_bitrate_kbps, 32, 512)},
		{"--duration", "SECONDS",
		 "how long to stream before a graceful stop (default 10; 0 streams\n"
		 "until interrupted).",
		 [](StreamOptions &o, const std::string &v) {
			 // Zero is allowed here, unlike for the two timeouts, which start at 0.1. The upper
			 // bound is 604800 seconds, one week.
			 return parse_seconds(v, 0, 7 * 86400, &o.duration_s);
		 }},
		{"--connect-timeout", "SECONDS",
		 "give up when the stream has not started by then (default 30); it\n"
		 "also bounds the TCP connection and each wait for the server.",
		 [](StreamOptions &o, const std::string &v) {
			 return parse_seconds(v, 0.1, 3600, &o.connect_timeout_s);
		 }},
		{"--teardown-timeout", "SECONDS",
		 "once the stream has ended, give libobs that long to shut down\n"
		 "(default 20); past it the report says so and the program ends\n"
		 "without it.",
		 [](StreamOptions &o, const std::string &v) {
			 return parse_seconds(v, 0.1, 3600, &o.teardown_timeout_s);
		 }},
		{"--reconnect", "N",
		 "after a lost connection, reconnect up to N times, 0..100\n"
		 "(default 0: a lost connection ends the run).",
		 int_flag(&StreamOptions::reconnect_retries, 0, 100)},
		{"--reconnect-delay", "SECONDS",
		 "wait before the first reconnect, 1..3600 (default 2); libobs\n"
		 "waits longer before each further one.",
		 int_flag(&StreamOptions::reconnect_delay_s, 1, 3600)},
		{"--new-socket-loop", nullptr,
		 "send through the output's write buffer and socket thread.",
		 switch_flag(&StreamOptions::new_socket_loop)},
		{"--low-latency", nullptr,
		 "pace the socket thread's sends (only with --new-socket-loop).",
		 switch_flag(&StreamOptions::low_latency)},
		{"--dyn-bitrate", nullptr,
		 "lower the video bitrate under congestion and restore it later.",
		 switch_flag(&StreamOptions::dyn_bitrate)},
		{"--packaging", "codec12|enhanced|auto",
		 "how the video goes out: codec12 (FLV codec id 12, default),\n"
		 "enhanced (enhanced RTMP with the FourCC hvc1, which current ingest\n"
		 "services, FFmpeg 6.1+ and node-media-server 4 read), or auto\n"
		 "(enhanced where the server's answer to connect says it takes hvc1,\n"
		 "else codec12). A local run with enhanced or auto records on the\n"
		 "project's RTMP test server, since nginx's recorder keeps no\n"
		 "enhanced video.",
		 [](StreamOptions &o, const std::string &v) {
			 auto packaging = packaging_from_name(v);
			 if (!packaging)
				 return "unknown --packaging '" + v + "' (codec12, enhanced or auto)";
			 o.packaging = *packaging;
			 return std::string();
		 }},
		{"--audio-tracks", "streams|multitrack",
		 "how the --tracks go out: streams (the first with the video, each\n"
		 "further one as a stream of its own, default) or multitrack (all in\n"
		 "one stream as enhanced RTMP multitrack; needs enhanced or auto\n"
		 "packaging and a server whose answer says Multitrack, else streams).",
		 [](StreamOptions &o, const std::string &v) {
			 auto tracks = audio_tracks_from_name(v);
			 if (!tracks)
				 return "unknown --audio-tracks '" + v + "' (streams or multitrack)";
			 o.audio_tracks = *tracks;
			 return std::string();
		 }},
		{"--bind", "IP", "local address to connect from (default: any).",
		 text_flag(&StreamOptions::bind_ip)},
		{"--drop-threshold-ms", "MS",
		 "queued video duration above which frames are dropped, 1..60000\n"
		 "(default: the output's, 700).",
		 [](StreamOptions &o, const std::string &v) {
			 long value = 0;
			 std::string error = parse_int(v, 1, 60000, &value);
			 if (error.empty())
				 o.drop_threshold_ms = static_cast<int>(value);
			 return error;
		 }},
		{"--report", "FILE|-",
		 "write the final report as a JSON object to FILE; '-' writes it to\n"
		 "standard output (the summary then goes to standard error).",
		 text_flag(&StreamOptions::report_path)},
		{"--keep-recordings", "DIR", "local server only: copy its recordings into DIR.",
		 text_flag(&StreamOptions::keep_recordings_dir)},
		{"--log", "FILE",
		 "write every libobs log line, and what the encoders' libraries\n"
		 "print, to FILE, each with the local time to the millisecond.",
		 text_flag(&StreamOptions::log_path)},
		{"--verbose", nullptr,
		 "print those lines on the terminal too (by default it shows only\n"
		 "the streamer's own lines: progress, causes, the summary).",
		 switch_flag(&StreamOptions::verbose)},
		{"--quiet", nullptr, "no progress lines; only the final report.",
		 switch_flag(&StreamOptions::quiet)},
		{"--list-modules", nullptr,
		 "load the modules, print the types they register with their defaults and "
		 "properties, and exit.",
		 switch_flag(&StreamOptions::list_modules)},
		{"--version", nullptr, "show the version and exit.",
		 switch_flag(&StreamOptions::version)},
		{"--help", nullptr, "show this help and exit.", switch_flag(&StreamOptions::help)},
	};
	return table;
}

// Matches the whole name only, so abbreviations are unknown flags. Answers null for an unknown
// name, which the parser also uses to tell a value from a forgotten one.
const Flag *find_flag(const std::string &name)
{
	for (const Flag &flag : flags()) {
		if (name == flag.name)
			return &flag;
	}
	return nullptr;
}

std::string joined(const std::vector<std::string> &values)
{
	std::string out;
	// The separator goes before each value but the first: CBR, VBR and CQP become "CBR, VBR or
	// CQP", and a single value stands alone.
	for (size_t i = 0; i < values.size(); i++)
		out += (i ? i + 1 == values.size() ? " or " : ", " : "") + values[i];
	return out;
}

// --preset and --profile against the chosen encoder's own values.
std::string check_tuning(const StreamOptions &o)
{
	const EncoderTuning &tuning = encoder_tuning(o.encoder);
	const std::string name = encoder_choice_name(o.encoder);
	auto has = [](const std::vector<std::string> &v, const std::string &x) {
		return std::find(v.begin(), v.end(), x) != v.end();
	};
	// An empty preset or profile means the flag was not given and passes.
	if (!o.preset.empty() && !has(tuning.presets, o.preset))
		return "--preset '" + o.preset + "' is not a preset of --encoder " + name + " (" +
		       joined(tuning.presets) + ")";
	// An encoder without a profile_key has no such setting to list values for, so the message says
	// that it encodes main only. Naming main itself still passes, since it is in the list.
	if (!o.profile.empty() && !has(tuning.profiles, o.profile))
		return "--profile '" + o.profile + "' is not a profile of --encoder " + name +
		       (tuning.profile_key ? " (" + joined(tuning.profiles) + ")"
					   : " (it encodes the main profile only)");
	return "";
}

// --rate-control against the encoder's modes, in any letter case; answers
// the mode as the module spells it, or empty.
std::string rate_control_of(const StreamOptions &o)
{
	for (const std::string &mode : encoder_tuning(o.encoder).rate_controls) {
		// The sizes are compared first because this form of std::equal reads as many characters
		// from the second string as the first one has. With both equal in length, "avbr" finds
		// AVBR and "LOSSLESS" finds lossless.
		if (mode.size() == o.rate_control.size() &&
		    std::equal(mode.begin(), mode.end(), o.rate_control.begin(),
			       [](char a, char b) {
				       // tolower is undefined for negative values, which a plain char above 127
				       // can have, hence the casts.
				       return std::tolower(static_cast<unsigned char>(a)) ==
					      std::tolower(static_cast<unsigned char>(b));
			       }))
			return mode;
	}
	return "";
}

// Only `a` is put into lower case, so `b` has to be given in lower case already, as the schemes in
// check_url are.
bool iequals(const std::string &a, const char *b)
{
	size_t n = std::char_traits<char>::length(b);
	if (a.size() != n)
		return false;
	for (size_t i = 0; i < n; i++) {
		if (std::tolower(static_cast<unsigned char>(a[i])) != b[i])
			return false;
	}
	return true;
}

} // namespace

// Answers the options with `ok` set, or `error` with the first thing found wrong. In the second
// case the options may be partly filled in and are not meant for use.
ParseResult parse_options(const std::vector<std::string> &args)
{
	ParseResult result;
	StreamOptions &o = result.options;
	// Remembers that a password flag was given, even with an empty value. The text alone could not
	// tell that from no flag, nor from a password out of the environment.
	bool password_given = false;

	for (size_t i = 0; i < args.size(); i++) {
		std::string arg = args[i];
		std::string value;
		bool has_value = false;
		// Splits --flag=value at the first '=', so --input-option=framerate=25 gives the value
		// framerate=25. Only arguments that start with "--" are split, and a value in the next
		// argument keeps its own '='.
		if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
			value = arg.substr(eq + 1);
			arg = arg.substr(0, eq);
			has_value = true;
		}
		const Flag *flag = find_flag(arg);
		if (!flag) {
			result.error = arg.rfind("-", 0) == 0
					       ? "unknown flag '" + arg + "' (see --help)"
					       : "unexpected argument '" + arg + "' (see --help)";
			return result;
		}
		if (flag->value && !has_value) {
			// "--duration --quiet" lacks a value rather than naming one;
			// a value that looks like a flag goes after '='.
			bool next_is_flag = i + 1 < args.size() &&
					    find_flag(args[i + 1].substr(0, args[i + 1].find('=')));
			// Only names in the table count as flags here, also with a value attached as in
			// --size=64x64. Other text that starts with a dash is taken as the value, which lets
			// "--input -" mean standard input and lets a key begin with a dash.
			if (i + 1 >= args.size() || next_is_flag) {
				result.error = std::string(flag->name) + " needs a value (" +
					       flag->value + ")";
				return result;
			}
			// Moving i on keeps the loop from reading the value as an argument of its own.
			value = args[++i];
		} else if (!flag->value && has_value) {
			result.error = std::string(flag->name) + " takes no value";
			return result;
		}
		// Flags are applied at once, so a repeated one overwrites what the earlier one stored,
		// except --input-option, which adds to its list.
		std::string error = flag->apply(o, value);
		if (!error.empty()) {
			// Messages of a flag that name it already stand alone.
			result.error = error.find(flag->name) != std::string::npos
					       ? error
					       : std::string(flag->name) + ": " + error;
			return result;
		}
		// arg was cut at '=' above, so both ways of writing the flag are caught.
		if (arg == "--password" || arg == "--password-file")
			password_given = true;
	}
	// These three skip the checks on combinations, so --key with --help but without --url still
	// shows the help. They come after the loop, so a bad flag anywhere on the line is reported
	// first.
	if (o.help || o.version || o.list_modules) {
		result.ok = true;
		return result;
	}

	// The environment counts only when no password flag was given; --password= with nothing after
	// it keeps the variable out.
	if (!password_given) {
		if (const char *env = std::getenv("QUARN_STREAM_PASSWORD"))
			o.password = env;
	}
	if (!o.url.empty() && o.key.empty()) {
		result.error = "--url needs --key (the stream key to publish under)";
		return result;
	}
	if (o.url.empty() && !o.key.empty()) {
		result.error = std::string("--key needs --url (a run without --url streams to its "
					   "local server under the key '") +
			       kLocalStreamKey + "')";
		return result;
	}
	// Runs after the loop because the allowed values depend on the final encoder: "--preset hq
	// --encoder nvenc" is right in either order.
	if (std::string why = check_tuning(o); !why.empty()) {
		result.error = why;
		return result;
	}
	// Stores the mode as the encoder's list spells it, so "cbr" goes on as CBR and code after this
	// need not care about letter case. No match gives an empty text and ends in the error.
	if (std::string mode = rate_control_of(o); !mode.empty()) {
		o.rate_control = mode;
	} else {
		result.error = "--rate-control '" + o.rate_control +
			       "' is not a mode of --encoder " + encoder_choice_name(o.encoder) +
			       " (" + joined(encoder_tuning(o.encoder).rate_controls) + ")";
		return result;
	}
	if (o.input.empty() && (!o.input_format.empty() || !o.input_options.empty())) {
		result.error = "--input-format and --input-option need --input";
		return result;
	}
	if (o.url.empty() && !o.user.empty()) {
		result.error = "--user needs --url (the local server asks for no credentials)";
		return result;
	}
	// password_given leaves a password from the environment out of this check, so a run without
	// --user still starts while the variable is set.
	if (!o.password.empty() && o.user.empty() && password_given) {
		result.error = "a password needs --user";
		return result;
	}
	if (!o.url.empty() && !o.keep_recordings_dir.empty()) {
		result.error = "--keep-recordings works only with the local server (no --url)";
		return result;
	}
	if (o.low_latency && !o.new_socket_loop) {
		result.error = "--low-latency needs --new-socket-loop";
		return result;
	}
	// The local key is filled in only now, since the check for --key without --url would take it
	// for one given by the user.
	if (o.url.empty() && o.key.empty())
		o.key = kLocalStreamKey;
	result.ok = true;
	return result;
}

// Puts the table into two columns: the flag with its placeholder on the left, its wrapped
// explanation from column 26 on. A new flag shows up here without a change to this function.
std::string help_text()
{
	std::ostringstream out;
	out << "Usage: quarn-stream [--url URL --key KEY] [options]\n"
	       "\n"
	       "Streams a test pattern with a tone (or an input, with its own sound)\n"
	       "as HEVC over RTMP through the quarn_rtmp_output module, encoded by the\n"
	       "quarn-qsv11 or tarn-nvenc-hevc module, inside a headless libobs. Shows\n"
	       "progress while streaming, the cause of a failure, and a report at the\n"
	       "end.\n"
	       "\n"
	       "Without --url it starts a local nginx RTMP server on a free loopback\n"
	       "port, streams to it, and checks the recording: every video tag HEVC,\n"
	       "sequence headers first, every frame decodable, audio on every track,\n"
	       "and exactly the frames written to the connection in the recording.\n"
	       "\n"
	       "Options:\n";
	// Explanations wrap at 80 columns, in a column of their own.
	constexpr size_t indent = 26, width = 80 - indent;
	for (const Flag &flag : flags()) {
		std::string head = std::string("  ") + flag.name;
		if (flag.value)
			head += std::string(" ") + flag.value;
		// Starts with one empty line, so lines[0] exists even for a flag without an explanation.
		std::vector<std::string> lines(1);
		std::istringstream words(flag.help);
		// Reading word by word treats line breaks in the table's texts as plain spaces, so where
		// those texts break has no effect on the output.
		for (std::string word; words >> word;) {
			// The 1 is the space before the word, and width is 80 - 26 = 54. A word longer than
			// that is not cut and gets a line of its own.
			if (!lines.back().empty() && lines.back().size() + 1 + word.size() > width)
				lines.emplace_back();
			lines.back() += (lines.back().empty() ? "" : " ") + word;
		}
		// "  --fps N" has 9 characters, so 17 spaces lead to the explanation. "
		// --teardown-timeout SECONDS" has 28, more than the column holds, so its explanation
		// starts on the next line.
		if (head.size() < indent)
			out << head << std::string(indent - head.size(), ' ') << lines[0] << "\n";
		else
			out << head << "\n" << std::string(indent, ' ') << lines[0] << "\n";
		for (size_t i = 1; i < lines.size(); i++)
			out << std::string(indent, ' ') << lines[i] << "\n";
	}
	out << "\n"
	       "Environment:\n"
	       "  QUARN_STREAM_PASSWORD   publisher password when no --password is given\n"
	       "  QUARN_BUILD_DIR         build tree holding obs-plugins/ (default: the\n"
	       "                          folder above this program's bin/)\n"
	       "  DISPLAY                 X display for libobs; a private Xvfb is started\n"
	       "                          when it is unset\n"
	       "  SSL_CERT_FILE, SSL_CERT_DIR  trusted roots for rtmps instead of the\n"
	       "                          system's\n"
	       "\n"
	       "Exit status: 0 when the stream ran to its end without an error (and,\n"
	       "with the local server, its recording checked out); 1 when it failed\n"
	       "(the last line and the report's \"cause\" say why); 2 for a command\n"
	       "line this machine cannot serve (bad flags or URL, a bind address it\n"
	       "does not have, a report or log it cannot write, an input it cannot\n"
	       "read), before anything starts; 130 when interrupted before its end.\n";
	return out.str();
}

// Names come with their dashes, in the table's order, as copies the caller may keep.
std::vector<std::string> flag_names()
{
	std::vector<std::string> names;
	for (const Flag &flag : flags())
		names.emplace_back(flag.name);
	return names;
}

// Checks the parts from left to right: scheme, stray characters, host, port, path. Answers what is
// wrong with the first bad one, or an empty text for a URL it accepts. It tells nothing about
// whether the server exists.
std::string check_url(const std::string &url)
{
	size_t sep = url.find("://");
	if (sep == std::string::npos)
		return "no '://' after the scheme";
	std::string scheme = url.substr(0, sep);
	static const char *const schemes[] = {"rtmp",  "rtmps",  "rtmpt",
					      "rtmpe", "rtmpte", "rtmpts"};
	// The client takes "rtmfp" but would speak plain RTMP over TCP to a
	// server that expects RTMFP over UDP.
	if (iequals(scheme, "rtmfp"))
		return "rtmfp (RTMFP, over UDP) is not supported: the output speaks RTMP over "
		       "TCP only (rtmp, rtmps, rtmpt, rtmpe, rtmpte, rtmpts)";
	if (std::none_of(std::begin(schemes), std::end(schemes),
			 [&](const char *s) { return iequals(scheme, s); }))
		return "unknown scheme '" + scheme +
		       "' (rtmp, rtmps, rtmpt, rtmpe, rtmpte, rtmpts)";

	std::string rest = url.substr(sep + 3);
	// The whole rest is searched, so a space in the path is refused as well as one in the host.
	for (char c : rest) {
		if (std::isspace(static_cast<unsigned char>(c)) ||
		    std::iscntrl(static_cast<unsigned char>(c)))
			return "spaces or control characters in the URL";
	}
	size_t slash = rest.find('/');
	// Without a slash this takes the whole rest, and the missing path is reported only at the end,
	// after any mistake in the host or port.
	std::string authority = rest.substr(0, slash);
	// Only the part before the first slash is searched, so an '@' in the path is allowed.
	if (size_t at = authority.rfind('@'); at != std::string::npos)
		return "user information in the URL is not supported (use --user and --password)";

	std::string host = authority, port;
	// An IPv6 address stands in brackets because its own colons would look like the start of a
	// port: "[::1]:1935" gives the host "[::1]" and the port "1935". After the bracket, only a
	// colon with a port may follow.
	if (!authority.empty() && authority[0] == '[') {
		size_t close = authority.find(']');
		if (close == std::string::npos)
			return "unclosed '[' in the host";
		host = authority.substr(0, close + 1);
		std::string after = authority.substr(close + 1);
		if (!after.empty()) {
			if (after[0] != ':')
				return "unexpected text after the host";
			port = after.substr(1);
			if (port.empty())
				return "empty port";
		}
		// The brackets count as part of the host, so "[]" has two characters and no address in it.
		if (host.size() <= 2)
			return "no host";
	} else if (size_t colon = authority.find(':'); colon != std::string::npos) {
		// The first colon splits. An IPv6 address without brackets fails because of that: fe80::1
		// gives the port ":1", which the port check refuses.
		host = authority.substr(0, colon);
		port = authority.substr(colon + 1);
		if (port.empty())
			return "empty port";
	}
	if (host.empty())
		return "no host";
	if (host.size() > 255)
		return "host longer than 255 characters";
	// An empty port means that none was given, since a colon with nothing after it was refused
	// above.
	if (!port.empty()) {
		long value = 0;
		if (!parse_int(port, 1, 65535, &value).empty())
			return "bad port '" + port + "' (1..65535)";
	}
	if (slash == std::string::npos)
		return "no application path (…/APP)";
	std::string app = rest.substr(slash + 1);
	while (!app.empty() && app.back() == '/')
		app.pop_back();
	if (app.empty())
		return "no application path (…/APP)";
	return "";
}

// Has to cope with text that check_url refused, so no part of the URL is taken for granted:
// without "://" the search starts at the beginning.
std::string redact_url(const std::string &url)
{
	std::string out = url;
	size_t sep = out.find("://");
	size_t start = sep == std::string::npos ? 0 : sep + 3;
	size_t slash = out.find('/', start);
	size_t at = out.rfind('@', slash == std::string::npos ? std::string::npos : slash);
	if (at != std::string::npos && at >= start)
		out.replace(start, at + 1 - start, "…@");
	if (size_t query = out.find('?'); query != std::string::npos)
		out = out.substr(0, query) + "?…";
	return out;
}

// These lists decide what --preset, --profile and --rate-control accept and are also printed in
// their error messages. The help texts in the flag table repeat the values by hand and must be
// changed along with them. The references stay valid until the program ends.
const EncoderTuning &encoder_tuning(EncoderChoice choice)
{
	static const EncoderTuning qsv = {"target_usage",
					  {"quality", "balanced", "speed"},
					  nullptr,
					  {"main"},
					  {"CBR", "VBR", "AVBR", "CQP"}};
	static const EncoderTuning nvenc = {"preset",
					    {"mq", "hq", "default", "hp", "ll", "llhq", "llhp"},
					    "profile",
					    {"main", "main10", "frext"},
					    {"CBR", "VBR", "CQP", "lossless"}};
	return choice == EncoderChoice::Nvenc ? nvenc : qsv;
}

std::string version_text()
{
	return std::string("quarn-stream ") + QUARN_STREAM_VERSION;
}

// The same ids are looked up by the module listing to tell whether each encoder registered, so the
// two places have to agree.
const char *encoder_type_id(EncoderChoice choice)
{
	return choice == EncoderChoice::Nvenc ? "tarn_nvenc_hevc" : "obs_quarn_qsv11";
}

// Gives back the names --encoder takes, so an error message quotes the encoder as the user would
// type it.
const char *encoder_choice_name(EncoderChoice choice)
{
	return choice == EncoderChoice::Nvenc ? "nvenc" : "qsv";
}

} // namespace quarn::stream
