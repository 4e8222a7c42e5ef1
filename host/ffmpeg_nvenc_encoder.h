// The host's FFmpeg NVENC encoder, as the test host and the streamer offer
// it: registered under the id "ffmpeg_nvenc" (codec string "hevc", like the
// NVENC HEVC encoder that hands instances over to it), it takes raw NV12
// frames and encodes HEVC with libx265, honouring the NVENC settings' rate
// control (CBR padded to its rate, VBR, CQP, lossless) and bitrate changes
// while encoding (it declares the dynamic-bitrate capability); its extra
// data is the VPS, SPS and PPS in Annex-B form.
#pragma once

namespace quarn::host {

inline constexpr const char *kFfmpegNvencEncoderId = "ffmpeg_nvenc";

void register_ffmpeg_nvenc_encoder();

// How many instances of it have been created in this process (rerouted
// ones included).
int ffmpeg_nvenc_instances_created();

} // namespace quarn::host
