// Checking, correcting and completing HEVC encoder parameters the way the
// SDK's Query, QueryIOSurf and Init answer them.
#pragma once

#include <mfxvideo.h>

#include <cstdint>

namespace quarn::mfxrt {

// The limits this runtime serves.
inline constexpr uint16_t kMaxFrameDimension = 8192;
inline constexpr uint16_t kMaxGopRefDist = 8;
inline constexpr uint16_t kMaxRefFrames = 16;
inline constexpr uint16_t kMaxQp = 51;
inline constexpr uint32_t kMaxFrameRate = 300;

// Defaults for fields an application leaves at zero.
inline constexpr uint16_t kDefaultTargetUsage = MFX_TARGETUSAGE_BALANCED;
inline constexpr uint16_t kDefaultGopPicSize = 256;
inline constexpr uint16_t kDefaultAsyncDepth = 4;
inline constexpr uint16_t kDefaultQpI = 26, kDefaultQpP = 28, kDefaultQpB = 30;

struct CheckResult {
	bool unsupported = false; // a field was zeroed: the runtime cannot serve it
	bool corrected = false;   // a field was adjusted to something it can serve

	mfxStatus Status() const
	{
		if (unsupported)
			return MFX_ERR_UNSUPPORTED;
		return corrected ? MFX_WRN_INCOMPATIBLE_VIDEO_PARAM : MFX_ERR_NONE;
	}
};

// Checks `par` in place, as Query does with its output: fields the runtime
// cannot serve are zeroed, fields it can adjust (alignment, ranges, level)
// are adjusted. Extension buffers are not looked at.
CheckResult CheckEncodeParams(mfxVideoParam &par);

// Query's answer for a null input: every field the caller may configure is
// set to a non-zero value, the others to zero. Extension buffers are kept.
void MarkConfigurableFields(mfxVideoParam &par);

// Everything the encoder runs with, with defaults filled in.
struct EncodeConfig {
	uint32_t width = 0, height = 0;                          // surface size (multiples of 16)
	uint32_t crop_x = 0, crop_y = 0, crop_w = 0, crop_h = 0; // coded picture
	uint32_t fps_num = 0, fps_den = 0;
	uint16_t level = 0; // level code without the tier bit
	bool high_tier = false;
	uint16_t target_usage = 0; // 1 (best quality) .. 7 (best speed)
	uint32_t gop_pic_size = 0; // distance between I frames
	uint32_t gop_ref_dist = 1; // distance between anchor frames (1: no B frames)
	bool closed_gop = false;
	uint32_t idr_interval = 0; // 0: only the first I frame is IDR; n: every n-th
	// How I frames other than IDR frames are coded: as CRA pictures (random
	// access points with open GOPs), or as trailing pictures with intra
	// slices only, which are none (the runtime reports both as I frames).
	bool intra_as_trail = false;
	uint16_t rate_control = 0; // as asked; 0 runs constant QP with the defaults
	uint32_t target_kbps = 0, max_kbps = 0;
	uint32_t buffer_kbits = 0, initial_delay_kbits = 0;
	uint16_t qpi = 0, qpp = 0, qpb = 0;
	uint16_t accuracy = 0, convergence = 0;
	uint16_t num_slice = 0, num_ref_frame = 0;
	uint16_t async_depth = 0;
	uint32_t max_frame_bytes = 0; // free bitstream space an encode call needs: the
				      // rate buffer or twice the raw picture, the smaller
};

// Completes parameters that passed CheckEncodeParams for Init. Answers
// MFX_ERR_INVALID_VIDEO_PARAM when something Init needs is missing.
mfxStatus ResolveEncodeConfig(const mfxVideoParam &checked, EncodeConfig &config);

// What GetVideoParam answers: the checked Init parameters with the values the
// runtime chose for the fields left open. `out` keeps its extension buffers.
void ReportEncodeConfig(const EncodeConfig &config, const mfxVideoParam &checked,
			mfxVideoParam &out);

} // namespace quarn::mfxrt
