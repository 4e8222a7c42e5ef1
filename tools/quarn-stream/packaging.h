// How the output packages the video: FLV codec id 12 with Annex-B bytes,
// or enhanced RTMP (FourCC hvc1, length-prefixed NAL units). The names are
// the output's "video_packaging" setting values and the --packaging values.
#pragma once

#include <optional>
#include <string>

namespace quarn::stream {

enum class VideoPackaging {
	codec12,
	enhanced,
};

inline const char *packaging_name(VideoPackaging packaging)
{
	return packaging == VideoPackaging::enhanced ? "enhanced" : "codec12";
}

inline std::optional<VideoPackaging> packaging_from_name(const std::string &name)
{
	if (name == "codec12")
		return VideoPackaging::codec12;
	if (name == "enhanced")
		return VideoPackaging::enhanced;
	return std::nullopt;
}

} // namespace quarn::stream
