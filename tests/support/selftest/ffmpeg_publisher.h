// ffmpeg as a black-box RTMP publisher of a short H.264 test pattern (it
// cannot put HEVC in FLV, so it only checks the servers, not our packaging).
#pragma once

#include "support/subprocess.h"

#include <string>

namespace quarn::support::selftest {

inline CommandResult publish_with_ffmpeg(const std::string &url, int seconds = 2)
{
	return run_command({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
			    "-i", "testsrc=size=160x120:rate=10", "-t", std::to_string(seconds), "-c:v",
			    "libx264", "-g", "10", "-f", "flv", url},
			   std::chrono::seconds(30 + seconds));
}

} // namespace quarn::support::selftest
