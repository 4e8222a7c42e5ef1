// Two independent FFmpeg peers of the enhanced RTMP tests, both black boxes:
//
//   Debian 13's FFmpeg 7.1 (reads enhanced RTMP's first revision), unpacked
//   privately by tools/install-debian13-ffmpeg.sh and run through its own
//   loader: find_debian13_ffmpeg() gives its ffmpeg wrapper;
//   FFmpeg 8's libraries through node-av (npm), which read multitrack FLV:
//   read_with_ffmpeg8() demuxes and decodes a file with them.
//
// Both are installed by tools/install-packages.sh, into the folders below,
// or looked for in $QUARN_DEBIAN13_FFMPEG (the ffmpeg wrapper) and
// $QUARN_NODE_AV (a node_modules folder holding node-av).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quarn::support {

inline constexpr const char *kDebian13FfmpegDefault =
	"/usr/local/lib/quarn-peers/debian13-ffmpeg/bin/ffmpeg";
inline constexpr const char *kNodeAvDefaultDir = "/usr/local/lib/quarn-peers/node-av/node_modules";

// The peer when it is there and runs; otherwise empty, and `why` says what
// is missing.
std::filesystem::path find_debian13_ffmpeg(std::string *why);
std::filesystem::path find_node_av(std::string *why);

// True in CI ($CI set), where every peer is installed: a missing one is a
// failure there, not a skip.
bool peers_required();

// What FFmpeg 8 found in a file, per stream, in its stream order.
struct Ffmpeg8Stream {
	int index = -1;
	std::string kind; // "video", "audio" or "other"
	std::string codec;
	int packets = 0;
	int frames = 0; // decoded
	int errors = 0; // packets the decoder refused or complained about
	bool monotonic = true;
	int64_t first_dts_ms = -1;
	int64_t last_dts_ms = -1;
	int sample_rate = 0;
	int channels = 0;
};

struct Ffmpeg8Reading {
	std::string error; // empty when the file was read
	std::vector<Ffmpeg8Stream> streams;
	std::vector<std::string> complaints; // the first decoder messages
	std::string output;                  // everything the reader printed

	std::vector<const Ffmpeg8Stream *> of_kind(const std::string &kind) const;
};

Ffmpeg8Reading read_with_ffmpeg8(const std::filesystem::path &node_av,
				 const std::filesystem::path &file);

} // namespace quarn::support
