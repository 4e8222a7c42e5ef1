// FFmpeg's own decoder configuration record for a stream: the anchor the
// output's record is compared with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace quarn::support {

// The hvcC box FFmpeg's MP4 muxer writes (tag hvc1) for an Annex-B stream of
// `extradata` followed by `packets` (without their in-band parameter sets,
// see the .cpp); `scratch` is a directory for the files.
// Throws std::runtime_error when ffmpeg fails or writes no hvcC box.
std::vector<uint8_t> ffmpeg_hvcc(const std::filesystem::path &scratch,
				 const std::vector<uint8_t> &extradata,
				 const std::vector<std::vector<uint8_t>> &packets);

} // namespace quarn::support
