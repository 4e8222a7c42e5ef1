// How the output packages the video: FLV codec id 12 with Annex-B bytes,
// enhanced RTMP (FourCC hvc1, length-prefixed NAL units), or automatically
// by what the server says in its answer to connect; and how it carries
// the audio tracks: as streams of their own, or all in one stream as
// enhanced RTMP multitrack. The names are the output's "video_packaging"
// and "audio_tracks_mode" setting values and the --packaging and
// --audio-tracks values.
#pragma once

#include <optional>
#include <string>

namespace quarn::stream {

enum class VideoPackaging {
	codec12,
	enhanced,
	automatic,
};

inline const char *packaging_name(VideoPackaging packaging)
{
	switch (packaging) {
	case VideoPackaging::enhanced:
		return "enhanced";
	case VideoPackaging::automatic:
		return "auto";
	default:
		return "codec12";
	}
}

inline std::optional<VideoPackaging> packaging_from_name(const std::string &name)
{
	if (name == "codec12")
		return VideoPackaging::codec12;
	if (name == "enhanced")
		return VideoPackaging::enhanced;
	if (name == "auto")
		return VideoPackaging::automatic;
	return std::nullopt;
}

enum class AudioTracks {
	streams,
	multitrack,
};

inline const char *audio_tracks_name(AudioTracks tracks)
{
	return tracks == AudioTracks::multitrack ? "multitrack" : "streams";
}

inline std::optional<AudioTracks> audio_tracks_from_name(const std::string &name)
{
	if (name == "streams")
		return AudioTracks::streams;
	if (name == "multitrack")
		return AudioTracks::multitrack;
	return std::nullopt;
}

} // namespace quarn::stream
