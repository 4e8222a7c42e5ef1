// An FLV file reader for checking recordings, written apart from the
// output's own packaging: file header, every tag with its full timestamp,
// the previous-tag-size trailers, and the audio/video/script bodies.
#pragma once

#include "tools/support/amf0_reader.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn::support {

struct FlvHeader {
	uint8_t version = 0;
	bool has_audio = false;
	bool has_video = false;
	uint32_t header_size = 0; // data offset field, 9 for version 1
};

struct FlvTag {
	static constexpr uint8_t kAudio = 8;
	static constexpr uint8_t kVideo = 9;
	static constexpr uint8_t kScript = 18;

	uint8_t type = 0;       // low 5 bits of the first byte
	bool filtered = false;  // bit 5 of the first byte
	uint32_t data_size = 0; // 24-bit body size
	uint32_t timestamp = 0; // extension byte << 24 | 24-bit timestamp
	uint32_t stream_id = 0; // 24 bits, 0 in valid files
	std::vector<uint8_t> body;
	uint32_t previous_tag_size = 0; // the trailer after the tag
	size_t offset = 0;              // of the tag header in the file

	bool is_audio() const { return type == kAudio; }
	bool is_video() const { return type == kVideo; }
	bool is_script() const { return type == kScript; }
};

struct FlvFile {
	FlvHeader header;
	std::vector<FlvTag> tags;
	// Every inconsistency found, in file order: a bad signature, a
	// non-zero first trailer, a trailer that is not 11 + data size.
	std::vector<std::string> errors;
	bool truncated = false; // the last tag or trailer is cut short

	bool ok() const { return errors.empty() && !truncated; }
	std::vector<const FlvTag *> of_type(uint8_t type) const;
};

// Parses as much as there is; reading never stops at a trailer mismatch.
FlvFile parse_flv(const std::vector<uint8_t> &bytes);
FlvFile read_flv_file(const std::filesystem::path &path);

// The video body header of the FLV video tags used with codec ids 7 (AVC)
// and 12 (HEVC): frame type and codec id, packet type (0 sequence header,
// 1 coded frames, 2 end of sequence) and a signed 24-bit composition time
// offset in ms.
//
// Enhanced tags (bit 7 of the first byte set) carry a FourCC instead of a
// codec id: frame type in bits 6-4, their own packet type in bits 3-0 (0
// sequence start, 1 coded frames with a composition time, 2 sequence end,
// 3 coded frames without one), then the FourCC. `packet_type` then reads as
// for codec ids 7 and 12 (0 header, 1 frames, 2 end; others as they are) and
// `ex_packet_type` keeps the tag's own.
struct FlvVideoHeader {
	uint8_t frame_type = 0; // 1 keyframe, 2 inter frame
	uint8_t codec_id = 0;   // 0 for enhanced tags
	uint8_t packet_type = 0;
	int32_t composition_time = 0;
	size_t payload_offset = 0; // 5 for codec ids 7 and 12, 5 or 8 enhanced, else 1
	bool enhanced = false;
	uint32_t fourcc = 0; // enhanced only, e.g. 'hvc1' = 0x68766331
	uint8_t ex_packet_type = 0;
};
constexpr uint32_t kFourCcHvc1 = 0x68766331;
std::optional<FlvVideoHeader> parse_video_header(const FlvTag &tag);

struct FlvAudioHeader {
	uint8_t sound_format = 0;    // 10 = AAC
	uint8_t sound_rate = 0;      // 0..3 (3 = 44 kHz)
	uint8_t sound_size = 0;      // 1 = 16-bit
	uint8_t sound_type = 0;      // 1 = stereo
	uint8_t aac_packet_type = 0; // AAC only: 0 sequence header, 1 raw
	size_t payload_offset = 0;   // 2 for AAC, else 1
};
std::optional<FlvAudioHeader> parse_audio_header(const FlvTag &tag);

// The AMF0 values of a script tag body (e.g. "onMetaData", {…}).
std::optional<std::vector<AmfValue>> parse_script(const FlvTag &tag, std::string *error = nullptr);

} // namespace quarn::support
