// HEVC in its length-prefixed form, read apart from the output's own code:
// the HEVCDecoderConfigurationRecord ("hvcC") field by field, its parameter
// sets back as Annex-B, length-prefixed frames back as Annex-B, and FFmpeg's
// own hvcC for the same stream as an independent anchor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn::support {

struct HvccArray {
	bool complete = false; // array_completeness
	int nal_type = -1;
	std::vector<std::vector<uint8_t>> units; // escaped NAL units, header first
};

struct HvccRecord {
	int version = 0;
	int profile_space = 0;
	int tier_flag = 0;
	int profile_idc = 0;
	uint32_t compatibility_flags = 0;
	uint64_t constraint_flags = 0; // 48 bits
	int level_idc = 0;
	int min_spatial_segmentation = 0;
	int parallelism_type = 0;
	int chroma_format = 0;
	int bit_depth_luma_minus8 = 0;
	int bit_depth_chroma_minus8 = 0;
	int avg_frame_rate = 0;
	int constant_frame_rate = 0;
	int num_temporal_layers = 0;
	bool temporal_id_nested = false;
	int length_size_minus_one = 0;
	// The reserved bits that must be all ones (and the array's reserved 0)
	// were as required.
	bool reserved_bits_ok = false;
	std::vector<HvccArray> arrays;
};

// Reads a whole record; nothing when it is malformed or has bytes left over
// (`error` says what).
std::optional<HvccRecord> parse_hvcc(const std::vector<uint8_t> &bytes,
				     std::string *error = nullptr);

// Every unit of every array, each behind a 4-byte start code.
std::vector<uint8_t> hvcc_to_annexb(const HvccRecord &record);

// Length-prefixed NAL units (length_size bytes each, big-endian) back to
// Annex-B with 4-byte start codes. Nothing when a length runs past the end.
std::optional<std::vector<uint8_t>> length_prefixed_to_annexb(const uint8_t *data, size_t size,
							      int length_size = 4);

} // namespace quarn::support
