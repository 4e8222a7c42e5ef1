/*
 * Translates the user's settings and the video format into the SDK's HEVC encoding parameters, and
 * builds a second, fixed set for probing. FillMfxEncParams turns setting names into SDK codes
 * through Lookup, derives the GOP from the frame rate and fills the rate-control fields that the
 * chosen method uses. It assigns fields one by one and does not clear the structure, so the caller
 * must pass an initialised one; FillProbeEncParams resets it itself. Both describe progressive
 * NV12 frames in system memory.
 */
#include "mfx_enc_params.h"
#include "mfx_common/sample_utils.h"

#include <util/c99defs.h>
#include <util/dstr.h>

#include <algorithm>

namespace {

// Compares without regard to case, so "cbr" finds CBR. A null or unknown name gives 0, which no
// caller treats as an error.
template <typename T, size_t N> mfxU16 Lookup(const char *name, const T (&table)[N])
{
	for (const T &entry : table) {
		if (name && astrcmpi(name, entry.name) == 0)
			return entry.value;
	}
	return 0;
}

struct NamedValue {
	const char *name;
	mfxU16 value;
};

const NamedValue kLevels[] = {
	{"1", MFX_LEVEL_HEVC_1},    {"2", MFX_LEVEL_HEVC_2},    {"2.1", MFX_LEVEL_HEVC_21},
	{"3", MFX_LEVEL_HEVC_3},    {"3.1", MFX_LEVEL_HEVC_31}, {"4", MFX_LEVEL_HEVC_4},
	{"4.1", MFX_LEVEL_HEVC_41}, {"5", MFX_LEVEL_HEVC_5},    {"5.1", MFX_LEVEL_HEVC_51},
	{"5.2", MFX_LEVEL_HEVC_52}, {"6", MFX_LEVEL_HEVC_6},    {"6.1", MFX_LEVEL_HEVC_61},
	{"6.2", MFX_LEVEL_HEVC_62},
};

const NamedValue kTargetUsages[] = {
	{"quality", MFX_TARGETUSAGE_BEST_QUALITY},
	{"balanced", MFX_TARGETUSAGE_BALANCED},
	{"speed", MFX_TARGETUSAGE_BEST_SPEED},
};

const NamedValue kRateControls[] = {
	{"CBR", MFX_RATECONTROL_CBR},   {"VBR", MFX_RATECONTROL_VBR}, {"CQP", MFX_RATECONTROL_CQP},
	{"AVBR", MFX_RATECONTROL_AVBR}, {"LA", MFX_RATECONTROL_LA},
};

// The SDK's fields are 16 bits wide: an integer setting keeps its low 16.
mfxU16 Low16(obs_data_t *settings, const char *key)
{
	return mfxU16(obs_data_get_int(settings, key));
}

mfxU16 AlignUp16(uint32_t value)
{
	// Adding 15 and clearing the low four bits rounds up to a multiple of 16: 1080 becomes 1088.
	return mfxU16((value + 15) & ~15u);
}

} // namespace

int32_t FillMfxEncParams(obs_data_t *settings, const EncoderVideoFormat &format,
			 mfxVideoParam &params)
{
	mfxInfoMFX &mfx = params.mfx;
	mfx.CodecId = MFX_CODEC_HEVC;
	mfx.CodecProfile = MFX_PROFILE_HEVC_MAIN;
	mfx.CodecLevel = Lookup(obs_data_get_string(settings, "level"), kLevels);
	mfx.TargetUsage = Lookup(obs_data_get_string(settings, "target_usage"), kTargetUsages);
	mfxU16 method = Lookup(obs_data_get_string(settings, "rate_control"), kRateControls);
	mfx.RateControlMethod = method;

	uint32_t keyint = uint32_t(obs_data_get_int(settings, "keyint_sec"));
	// Seconds become frames, rounded down: 2 seconds at 30000/1001 give 60000 / 1001 = 59. fps_den
	// must not be 0. The result is capped at 255, so 10 seconds at 30 fps yield 255 and not 300.
	uint32_t gop = uint32_t(keyint * format.fps_num) / format.fps_den;
	mfx.GopPicSize = mfxU16(std::min<uint32_t>(gop, 255));

	// The B-frame count is the user's only when the user set one.
	int32_t bframes = 0;
	if (obs_data_has_user_value(settings, "bf"))
		bframes = int32_t(obs_data_get_int(settings, "bf"));
	// GopRefDist is the distance between reference frames, one more than the B-frames between
	// them: 2 B-frames give 3, none gives 1. The plain count is returned to the caller.
	mfx.GopRefDist = mfxU16(bframes + 1);
	mfx.GopOptFlag = 0;
	mfx.IdrInterval = 2;
	mfx.NumRefFrame = 0;
	mfx.NumSlice = 0;
	mfx.EncodedOrder = 0;
	mfx.BufferSizeInKB = 0;

	// The SDK overlays these fields in unions: InitialDelayInKB with QPI and Accuracy, TargetKbps
	// with QPP, MaxKbps with QPB and Convergence. Writing another method's fields as well would
	// overwrite the values just set.
	switch (method) {
	case MFX_RATECONTROL_CBR:
	case MFX_RATECONTROL_VBR:
		mfx.InitialDelayInKB = 0;
		mfx.TargetKbps = Low16(settings, "bitrate");
		mfx.MaxKbps = Low16(settings, "max_bitrate");
		break;
	case MFX_RATECONTROL_CQP:
		mfx.QPI = Low16(settings, "qpi");
		mfx.QPP = Low16(settings, "qpp");
		mfx.QPB = Low16(settings, "qpb");
		break;
	case MFX_RATECONTROL_AVBR:
		mfx.Accuracy = Low16(settings, "accuracy");
		mfx.TargetKbps = Low16(settings, "bitrate");
		mfx.Convergence = Low16(settings, "convergence");
		break;
	// LA and an unknown method name end up here with no bitrate set.
	default:
		mfx.InitialDelayInKB = 0;
		mfx.TargetKbps = 0;
		mfx.MaxKbps = 0;
		break;
	}

	params.AsyncDepth = Low16(settings, "async_depth");
	params.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;

	mfxFrameInfo &fi = mfx.FrameInfo;
	fi.FourCC = MFX_FOURCC_NV12;
	fi.ChromaFormat = ChromaFormatOfFourCC(MFX_FOURCC_NV12);
	fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
	fi.Shift = 0;
	// The coded size is padded to 16, while the crop fields keep the real picture size, so 1080
	// visible rows sit in 1088 coded ones.
	fi.Width = AlignUp16(format.width);
	fi.Height = AlignUp16(format.height);
	fi.CropX = 0;
	fi.CropY = 0;
	fi.CropW = mfxU16(format.width);
	fi.CropH = mfxU16(format.height);
	fi.FrameRateExtN = format.fps_num;
	fi.FrameRateExtD = format.fps_den;
	return bframes;
}

bool RateControlFollowsBitrate(mfxU16 method)
{
	// These are the methods for which FillMfxEncParams reads the "bitrate" setting; CQP and LA do
	// not use it.
	return method == MFX_RATECONTROL_CBR || method == MFX_RATECONTROL_VBR ||
	       method == MFX_RATECONTROL_AVBR;
}

void FillProbeEncParams(mfxVideoParam &params)
{
	// Resetting everything first makes the probe independent of what the caller's structure held.
	params = mfxVideoParam{};
	mfxInfoMFX &mfx = params.mfx;
	mfx.CodecId = MFX_CODEC_HEVC;
	mfx.CodecProfile = MFX_PROFILE_HEVC_MAIN;
	mfx.CodecLevel = MFX_LEVEL_HEVC_31;
	mfx.TargetUsage = MFX_TARGETUSAGE_BALANCED;
	mfx.GopPicSize = 90;
	mfx.GopRefDist = 0;
	mfx.GopOptFlag = 0;
	mfx.IdrInterval = 2;
	mfx.RateControlMethod = MFX_RATECONTROL_CBR;
	mfx.InitialDelayInKB = 0;
	mfx.BufferSizeInKB = 0;
	mfx.TargetKbps = 1000;
	mfx.MaxKbps = 1500;
	params.AsyncDepth = 4;
	params.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;

	mfxFrameInfo &fi = mfx.FrameInfo;
	fi.FourCC = MFX_FOURCC_NV12;
	fi.ChromaFormat = ChromaFormatOfFourCC(MFX_FOURCC_NV12);
	// Both 1280 and 720 are multiples of 16, so the size needs no padding and equals the crop.
	fi.Width = 1280;
	fi.Height = 720;
	fi.CropW = 1280;
	fi.CropH = 720;
	fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
	fi.FrameRateExtN = 20;
	fi.FrameRateExtD = 1;
}
