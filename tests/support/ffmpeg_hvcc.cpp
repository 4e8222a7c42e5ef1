#include "tests/support/ffmpeg_hvcc.h"

#include "tests/support/hevc_nal.h"
#include "tools/support/files.h"
#include "tools/support/subprocess.h"

#include <stdexcept>

namespace quarn::support {

std::vector<uint8_t> ffmpeg_hvcc(const std::filesystem::path &scratch,
				 const std::vector<uint8_t> &extradata,
				 const std::vector<std::vector<uint8_t>> &packets)
{
	// The packets go in without parameter sets: FFmpeg adds every VPS, SPS
	// and PPS it meets to its record, so those an encoder repeats in band
	// would be listed twice. Its parser also leaves the zero_byte of a
	// 4-byte start code on the unit before it (a PPS would gain a trailing
	// zero, which no NAL unit ends in): the packets' units follow 3-byte
	// start codes.
	std::vector<uint8_t> stream = extradata;
	for (const auto &p : packets) {
		for (const NalUnit &nal : split_annexb(p.data(), p.size())) {
			if (nal.type == hevc::kVps || nal.type == hevc::kSps ||
			    nal.type == hevc::kPps)
				continue;
			stream.insert(stream.end(), {0, 0, 1});
			stream.insert(stream.end(), nal.data, nal.data + nal.size);
		}
	}
	auto in = scratch / "anchor.hevc";
	auto out = scratch / "anchor.mp4";
	write_file(in, stream);
	CommandResult r = run_command({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f",
				       "hevc", "-i", in.string(), "-c", "copy", "-tag:v", "hvc1",
				       "-f", "mp4", out.string()},
				      std::chrono::seconds(30));
	if (r.status != 0)
		throw std::runtime_error("ffmpeg could not make the MP4 anchor: " + r.err);

	std::vector<uint8_t> mp4 = read_binary_file(out);
	const std::string tag = "hvcC";
	for (size_t i = 4; i + 4 <= mp4.size(); i++) {
		if (std::equal(tag.begin(), tag.end(), mp4.begin() + static_cast<long>(i))) {
			size_t box = static_cast<size_t>(mp4[i - 4]) << 24 | mp4[i - 3] << 16 |
				     mp4[i - 2] << 8 | mp4[i - 1];
			if (box < 8 || i - 4 + box > mp4.size())
				break;
			return std::vector<uint8_t>(mp4.begin() + static_cast<long>(i + 4),
						    mp4.begin() + static_cast<long>(i - 4 + box));
		}
	}
	throw std::runtime_error("ffmpeg's MP4 holds no hvcC box");
}

} // namespace quarn::support
