// ffmpeg as a black-box RTMP publisher of a short H.264 test pattern (it
// cannot put HEVC in FLV, so it only checks the servers, not our packaging).
#pragma once

#include "tools/support/subprocess.h"

#include <string>
#include <vector>

namespace quarn::support::selftest {

// Real-time, no encoder delay, a keyframe every second.
inline std::vector<std::string> ffmpeg_publish_argv(const std::string &url, int seconds)
{
	return {"ffmpeg",
		"-nostdin",
		"-hide_banner",
		"-loglevel",
		"error",
		"-re",
		"-f",
		"lavfi",
		"-i",
		"testsrc=size=160x120:rate=10",
		"-t",
		std::to_string(seconds),
		"-c:v",
		"libx264",
		"-tune",
		"zerolatency",
		"-g",
		"10",
		"-f",
		"flv",
		url};
}

inline CommandResult publish_with_ffmpeg(const std::string &url, int seconds = 2)
{
	return run_command(ffmpeg_publish_argv(url, seconds), std::chrono::seconds(30 + seconds));
}

} // namespace quarn::support::selftest
