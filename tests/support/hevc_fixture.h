// The committed HEVC test stream (tests/data/hevc_320x240): a few seconds
// of the moving test pattern encoded with libx265 at 30 fps, closed GOPs
// with an IDR picture every 1.5 s and B-frames (pts != dts).
//
// Files: extradata.bin (Annex-B VPS/SPS/PPS), packets.bin (the packets'
// Annex-B bytes back to back) and packets.txt (the stream's size and rate,
// then one line per packet: size pts dts keyframe priority slice-type).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quarn::support {

struct HevcPacket {
	std::vector<uint8_t> data; // Annex-B access unit
	int64_t pts = 0;           // in frames (time base fps_den / fps_num)
	int64_t dts = 0;
	bool keyframe = false; // an IDR picture
	int priority = 0;      // from the NAL unit types: 3 IRAP, 2 referenced, 0 disposable
	char slice_type = '?'; // x265's choice: I (IDR), i, P, B (referenced B), b
};

struct HevcFixture {
	int width = 0;
	int height = 0;
	int fps_num = 0;
	int fps_den = 0;
	std::vector<uint8_t> extradata;
	std::vector<HevcPacket> packets; // decode order

	// Throws std::runtime_error when a file is missing or inconsistent.
	static HevcFixture load(const std::filesystem::path &dir = default_dir());
	// <source>/tests/data/hevc_320x240 (QUARN_SOURCE_DIR overrides <source>).
	static std::filesystem::path default_dir();
	// Writes the three files (used by the tool that makes the fixture).
	void save(const std::filesystem::path &dir) const;
};

} // namespace quarn::support
