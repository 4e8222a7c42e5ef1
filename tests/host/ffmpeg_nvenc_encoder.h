// The host's FFmpeg NVENC encoder, as the test host and the streamer offer
// it: registered under the id "ffmpeg_nvenc" (codec string "h264", like the
// NVENC HEVC encoder that hands instances over to it), it takes raw NV12
// frames and encodes HEVC with libavcodec's "libx265" encoder; its extra
// data is the VPS, SPS and PPS in Annex-B form.
#pragma once

namespace quarn::host {

inline constexpr const char *kFfmpegNvencEncoderId = "ffmpeg_nvenc";

void register_ffmpeg_nvenc_encoder();

// How many instances of it have been created in this process (rerouted
// ones included).
int ffmpeg_nvenc_instances_created();

} // namespace quarn::host
