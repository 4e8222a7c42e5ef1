// An FLV file as quarn-publish sends it: every tag whole (11-byte header,
// body, 4-byte trailer), as the RTMP client writes tags, with its type and
// timestamp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarn::publish {

struct FlvFileTag {
	uint8_t type = 0;       // 8 audio, 9 video, 18 script data
	uint32_t timestamp = 0; // milliseconds (the extension byte included)
	std::vector<uint8_t> bytes;
};

struct FlvFile {
	std::vector<FlvFileTag> tags;
	// The video is enhanced RTMP (its first video tag has the extended
	// header), which the connect announces.
	bool enhanced_video = false;
	uint64_t media_bytes = 0; // tag bodies
};

// Reads the file; false with the reason in `error` when it is no FLV or is
// cut short (a last tag cut off is reported, not dropped silently).
bool read_flv_file(const std::string &path, FlvFile &file, std::string &error);

} // namespace quarn::publish
