/*
 * Finds two external FFmpeg programs for the tests and turns the text report of one of them into
 * structs. Both finders take a path from the environment or a default, probe it, and return either
 * a usable path or an empty one with the reason in `why`. The folder found by find_node_av() is
 * meant for read_with_ffmpeg8(), which hands it to a Node script through the child's environment.
 * That script answers in lines whose first word says what they hold, and these fill the reading.
 */
#include "tests/support/ffmpeg_peers.h"

#include "tools/support/subprocess.h"

#include <cstdlib>
#include <sstream>

namespace quarn::support {

namespace {

std::filesystem::path from_env_or(const char *name, const char *fallback)
{
	// A variable that is set but empty counts as unset.
	const char *env = std::getenv(name);
	return env && *env ? env : fallback;
}

int field_int(const std::string &word, const std::string &key, int64_t *out)
{
	// The "=" is part of the match, so a key fits only the whole name: "frames=90" gives 90 for
	// "frames". The value must start with a number, or std::stoll throws.
	if (word.rfind(key + "=", 0) != 0)
		return 0;
	*out = std::stoll(word.substr(key.size() + 1));
	return 1;
}

} // namespace

bool peers_required()
{
	const char *ci = std::getenv("CI");
	// An empty value, "false" and "0" all count as not being in CI.
	return ci && *ci && std::string(ci) != "false" && std::string(ci) != "0";
}

std::filesystem::path find_debian13_ffmpeg(std::string *why)
{
	std::filesystem::path tool = from_env_or("QUARN_DEBIAN13_FFMPEG", kDebian13FfmpegDefault);
	std::error_code ec;
	// The error_code overload reports a failed lookup as absence instead of throwing, so the
	// caller still gets a reason.
	if (!std::filesystem::exists(tool, ec)) {
		*why = "Debian 13's FFmpeg is not unpacked at " + tool.string() +
		       " (tools/install-packages.sh unpacks it; QUARN_DEBIAN13_FFMPEG names another)";
		return {};
	}
	CommandResult version =
		run_command({tool.string(), "-hide_banner", "-version"}, std::chrono::seconds(20));
	// Being there is not enough: the wrapper must also run and name a 7.x release.
	if (version.status != 0 || version.out.find("ffmpeg version 7.") == std::string::npos) {
		*why = tool.string() + " does not run as FFmpeg 7: " + version.err.substr(0, 300);
		return {};
	}
	return tool;
}

std::filesystem::path find_node_av(std::string *why)
{
	if (run_command({"node", "--version"}, std::chrono::seconds(10)).status != 0) {
		*why = "node is not installed (tools/install-packages.sh installs it)";
		return {};
	}
	std::filesystem::path dir = from_env_or("QUARN_NODE_AV", kNodeAvDefaultDir);
	std::error_code ec;
	if (!std::filesystem::exists(dir / "node-av" / "package.json", ec) ||
	    !std::filesystem::exists(dir / "@seydx" / "node-av-linux-x64", ec)) {
		*why = "node-av (FFmpeg 8) is not installed in " + dir.string() +
		       " (tools/install-packages.sh installs it; QUARN_NODE_AV names another "
		       "node_modules folder)";
		return {};
	}
	return dir;
}

std::vector<const Ffmpeg8Stream *> Ffmpeg8Reading::of_kind(const std::string &kind) const
{
	// The pointers lead into `streams`, so they hold only while this reading lives and that vector
	// is unchanged.
	std::vector<const Ffmpeg8Stream *> out;
	for (const auto &s : streams)
		if (s.kind == kind)
			out.push_back(&s);
	return out;
}

Ffmpeg8Reading read_with_ffmpeg8(const std::filesystem::path &node_av,
				 const std::filesystem::path &file)
{
	Ffmpeg8Reading reading;
	std::filesystem::path script =
		std::filesystem::path(QUARN_TEST_SUPPORT_DIR) / "ffmpeg8_read.mjs";
	CommandResult run = run_command({"node", script.string(), file.string()},
					std::chrono::seconds(120),
					{{"QUARN_NODE_AV_DIR", node_av.string()}});
	// stderr is kept here for messages, but only stdout is parsed below.
	reading.output = run.out + run.err;
	std::istringstream lines(run.out);
	std::string line;
	while (std::getline(lines, line)) {
		std::istringstream words(line);
		std::string what;
		words >> what;
		if (what == "error") {
			// Skips "error " (6 characters); the complaint branch skips 10 likewise.
			reading.error = line.substr(6);
		} else if (what == "complaint") {
			reading.complaints.push_back(line.substr(10));
		} else if (what == "stream") {
			Ffmpeg8Stream s;
			words >> s.index >> s.kind >> s.codec;
			std::string word;
			// The key=value words may come in any order; unknown ones are ignored and absent ones
			// leave the defaults.
			while (words >> word) {
				int64_t v = 0;
				if (field_int(word, "packets", &v))
					s.packets = static_cast<int>(v);
				else if (field_int(word, "frames", &v))
					s.frames = static_cast<int>(v);
				else if (field_int(word, "errors", &v))
					s.errors = static_cast<int>(v);
				else if (field_int(word, "monotonic", &v))
					s.monotonic = v != 0;
				else if (field_int(word, "first_dts", &v))
					s.first_dts_ms = v;
				else if (field_int(word, "last_dts", &v))
					s.last_dts_ms = v;
				else if (field_int(word, "sample_rate", &v))
					s.sample_rate = static_cast<int>(v);
				else if (field_int(word, "channels", &v))
					s.channels = static_cast<int>(v);
			}
			reading.streams.push_back(s);
		}
	}
	// The script's own error line takes precedence over its exit status.
	if (reading.error.empty() && run.status != 0)
		reading.error = "the reader ended with " + std::to_string(run.status) + ": " +
				run.err.substr(0, 400);
	return reading;
}

} // namespace quarn::support
