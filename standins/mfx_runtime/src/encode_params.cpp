/*
 * Turns an application's encoder parameters into a complete configuration in two stages.
 * CheckEncodeParams edits the parameters in place, zeroing what cannot be served and adjusting
 * what can, and treats most zero fields as "not given". ResolveEncodeConfig then insists on the
 * fields an encoder needs, fills in defaults and derives the level, rate buffer and largest
 * picture size. ReportEncodeConfig goes the other way and writes the resolved values back into the
 * SDK's fields and units.
 */
#include "encode_params.h"
#include "hevc_levels.h"

#include <algorithm>

namespace quarn::mfxrt {
namespace {

// Scales the 16-bit rate and buffer fields beyond their range: 50000 with a multiplier of 4 means
// 200000. Zero counts as 1.
uint32_t Multiplier(const mfxInfoMFX &mfx)
{
	return mfx.BRCParamMultiplier ? mfx.BRCParamMultiplier : 1;
}

// 1080 + 15 = 1095, and clearing the low four bits gives 1088. Callers pass at most
// kMaxFrameDimension, so the result fits 16 bits.
uint16_t AlignUp16(uint32_t value)
{
	return uint16_t((value + 15) & ~15u);
}

bool UsesBitrate(uint16_t method)
{
	return method == MFX_RATECONTROL_CBR || method == MFX_RATECONTROL_VBR ||
	       method == MFX_RATECONTROL_AVBR;
}

// The highest bitrate the stream may reach, for the level check.
uint32_t PeakKbps(const mfxInfoMFX &mfx)
{
	if (!UsesBitrate(mfx.RateControlMethod))
		return 0;
	uint32_t peak = mfx.TargetKbps;
	// MaxKbps counts for VBR alone, matching how ResolveEncodeConfig sets max_kbps.
	if (mfx.RateControlMethod == MFX_RATECONTROL_VBR)
		peak = std::max<uint32_t>(peak, mfx.MaxKbps);
	return peak * Multiplier(mfx);
}

// Changes a field and records the change in one step, so no edit goes unreported in the result.
class Checker {
public:
	template <typename T> void Unsupported(T &field)
	{
		field = 0;
		result.unsupported = true;
	}
	template <typename T, typename V> void Correct(T &field, V value)
	{
		field = T(value);
		result.corrected = true;
	}
	CheckResult result;
};

// Zero passes as "not given", so that a partly filled structure can be queried;
// ResolveEncodeConfig rejects the gaps that matter.
void CheckFrameInfo(mfxFrameInfo &fi, Checker &check)
{
	if (fi.FourCC != 0 && fi.FourCC != MFX_FOURCC_NV12)
		check.Unsupported(fi.FourCC);
	if (fi.ChromaFormat != 0 && fi.ChromaFormat != MFX_CHROMAFORMAT_YUV420)
		check.Unsupported(fi.ChromaFormat);
	if (fi.Shift)
		check.Unsupported(fi.Shift);
	if (fi.BitDepthLuma != 0 && fi.BitDepthLuma != 8)
		check.Unsupported(fi.BitDepthLuma);
	if (fi.BitDepthChroma != 0 && fi.BitDepthChroma != 8)
		check.Unsupported(fi.BitDepthChroma);
	if (fi.PicStruct != 0 && fi.PicStruct != MFX_PICSTRUCT_PROGRESSIVE)
		check.Unsupported(fi.PicStruct);

	// Sizes are settled before the crop is checked against them: a height of 1080 becomes 1088
	// while a crop height of 1080 stays.
	if (fi.Width > kMaxFrameDimension)
		check.Unsupported(fi.Width);
	else if (fi.Width % 16)
		check.Correct(fi.Width, AlignUp16(fi.Width));
	if (fi.Height > kMaxFrameDimension)
		check.Unsupported(fi.Height);
	else if (fi.Height % 16)
		check.Correct(fi.Height, AlignUp16(fi.Height));

	bool rate_given = fi.FrameRateExtN || fi.FrameRateExtD;
	// Compared by multiplying in 64 bits, which avoids rounding: 30000/1001 passes because 30000
	// is below 300 * 1001 = 300300. Giving only one half of the fraction rejects both.
	if (rate_given && (!fi.FrameRateExtN || !fi.FrameRateExtD ||
			   fi.FrameRateExtN > uint64_t(kMaxFrameRate) * fi.FrameRateExtD)) {
		check.Unsupported(fi.FrameRateExtN);
		check.Unsupported(fi.FrameRateExtD);
	}

	// The coded picture lies inside the surface, on even samples (4:2:0).
	auto check_crop = [&](mfxU16 &offset, mfxU16 &size, mfxU16 extent) {
		// Rounding to even comes before the range checks. In a width of 1920, offset 101 and size
		// 1901 become 100 and 1900; their sum of 2000 is too wide, so the size becomes 1820. The
		// extent is a multiple of 16 here, so that difference is even too.
		if (offset & 1)
			check.Correct(offset, offset & ~1);
		if (size & 1)
			check.Correct(size, size & ~1);
		// The size was not given or has just been zeroed, so there is no range to check against.
		if (!extent)
			return;
		if (offset >= extent)
			check.Correct(offset, 0);
		if (offset + size > extent)
			check.Correct(size, extent - offset);
	};
	check_crop(fi.CropX, fi.CropW, fi.Width);
	check_crop(fi.CropY, fi.CropH, fi.Height);
}

void CheckRateControl(mfxInfoMFX &mfx, Checker &check)
{
	switch (mfx.RateControlMethod) {
	case 0:
	case MFX_RATECONTROL_CBR:
	case MFX_RATECONTROL_VBR:
	case MFX_RATECONTROL_CQP:
	case MFX_RATECONTROL_AVBR:
		break;
	default:
		// The method is now zero, so PeakKbps returns 0 in the level check that follows.
		check.Unsupported(mfx.RateControlMethod);
		return;
	}
	if (mfx.RateControlMethod == MFX_RATECONTROL_CQP) {
		for (mfxU16 *qp : {&mfx.QPI, &mfx.QPP, &mfx.QPB}) {
			if (*qp > kMaxQp)
				check.Correct(*qp, kMaxQp);
		}
	}
	// A MaxKbps of zero is left alone; ResolveEncodeConfig raises it to the target.
	if (mfx.RateControlMethod == MFX_RATECONTROL_VBR && mfx.MaxKbps &&
	    mfx.MaxKbps < mfx.TargetKbps)
		check.Correct(mfx.MaxKbps, mfx.TargetKbps);
}

void CheckGop(mfxInfoMFX &mfx, Checker &check)
{
	// Both limits can apply in turn: a distance of 12 in a GOP of 5 goes to 8, then to 5.
	if (mfx.GopRefDist > kMaxGopRefDist)
		check.Correct(mfx.GopRefDist, kMaxGopRefDist);
	if (mfx.GopPicSize && mfx.GopRefDist > mfx.GopPicSize)
		check.Correct(mfx.GopRefDist, mfx.GopPicSize);
	const mfxU16 known = MFX_GOP_CLOSED | MFX_GOP_STRICT;
	if (mfx.GopOptFlag & ~known)
		check.Correct(mfx.GopOptFlag, mfx.GopOptFlag & known);
}

void CheckLevel(mfxInfoMFX &mfx, Checker &check)
{
	// No level asked for: ResolveEncodeConfig picks the lowest that fits.
	if (!mfx.CodecLevel)
		return;
	const HevcLevelLimits *limits = FindHevcLevel(mfx.CodecLevel);
	if (!limits || (mfx.CodecLevel & ~(0xFF | MFX_TIER_HEVC_HIGH))) {
		check.Correct(mfx.CodecLevel, 0); // an unknown level: Init picks one
		return;
	}
	bool high = mfx.CodecLevel & MFX_TIER_HEVC_HIGH;
	// The level has no high tier, so only the tier is dropped. This comes before the fit test,
	// which then uses the main tier's limits.
	if (high && !limits->max_kbps_high) {
		check.Correct(mfx.CodecLevel, limits->level);
		high = false;
	}
	const mfxFrameInfo &fi = mfx.FrameInfo;
	uint32_t width = fi.CropW ? fi.CropW : fi.Width;
	uint32_t height = fi.CropH ? fi.CropH : fi.Height;
	if (!width || !height)
		return;
	if (HevcLevelFits(*limits, high, width, height, fi.FrameRateExtN, fi.FrameRateExtD,
			  PeakKbps(mfx)))
		return;
	// The search starts from the requested level and keeps the tier. Its result carries no tier
	// bit, so that is added back; zero means that no level fits.
	uint16_t raised = LowestFittingHevcLevel(limits->level, high, width, height,
						 fi.FrameRateExtN, fi.FrameRateExtD, PeakKbps(mfx));
	if (raised)
		check.Correct(mfx.CodecLevel, raised | (high ? MFX_TIER_HEVC_HIGH : 0));
	else
		check.Unsupported(mfx.CodecLevel);
}

} // namespace

CheckResult CheckEncodeParams(mfxVideoParam &par)
{
	Checker check;
	mfxInfoMFX &mfx = par.mfx;

	if (mfx.CodecId != MFX_CODEC_HEVC)
		check.Unsupported(mfx.CodecId);
	if (mfx.CodecProfile != 0 && mfx.CodecProfile != MFX_PROFILE_HEVC_MAIN)
		check.Unsupported(mfx.CodecProfile);
	if (par.Protected)
		check.Unsupported(par.Protected);
	// Input in system memory is all this runtime takes; output patterns
	// mean nothing to an encoder.
	if (par.IOPattern & ~MFX_IOPATTERN_IN_SYSTEM_MEMORY)
		check.Unsupported(par.IOPattern);
	if (mfx.EncodedOrder)
		check.Unsupported(mfx.EncodedOrder);
	if (mfx.TargetUsage > MFX_TARGETUSAGE_BEST_SPEED)
		check.Correct(mfx.TargetUsage, 0);
	if (mfx.NumRefFrame > kMaxRefFrames)
		check.Correct(mfx.NumRefFrame, kMaxRefFrames);

	// The order matters from here on: the slice limit uses the aligned height, and CheckLevel
	// comes last because it reads the corrected size, frame rate and bitrate.
	CheckFrameInfo(mfx.FrameInfo, check);
	// A height of 1088 gives (1088 + 63) / 64 = 17 rows, so at most 17 slices.
	if (mfx.NumSlice && mfx.FrameInfo.Height) {
		// At most one slice per row of 64-sample coding tree blocks.
		mfxU16 rows = mfxU16((mfx.FrameInfo.Height + 63) / 64);
		if (mfx.NumSlice > rows)
			check.Correct(mfx.NumSlice, rows);
	}
	CheckRateControl(mfx, check);
	CheckGop(mfx, check);
	CheckLevel(mfx, check);
	return check.result;
}

void MarkConfigurableFields(mfxVideoParam &par)
{
	mfxExtBuffer **ext = par.ExtParam;
	mfxU16 num_ext = par.NumExtParam;
	par = mfxVideoParam{};
	par.ExtParam = ext;
	par.NumExtParam = num_ext;

	par.AsyncDepth = 1;
	par.IOPattern = 1;
	mfxInfoMFX &mfx = par.mfx;
	mfx.CodecId = MFX_CODEC_HEVC;
	mfx.BRCParamMultiplier = 1;
	for (mfxU16 *field : {&mfx.CodecProfile, &mfx.CodecLevel, &mfx.TargetUsage, &mfx.GopPicSize,
			      &mfx.GopRefDist, &mfx.GopOptFlag, &mfx.IdrInterval,
			      &mfx.RateControlMethod, &mfx.InitialDelayInKB, &mfx.BufferSizeInKB,
			      &mfx.TargetKbps, &mfx.MaxKbps, &mfx.NumSlice, &mfx.NumRefFrame})
		*field = 1;
	mfxFrameInfo &fi = mfx.FrameInfo;
	fi.FourCC = 1;
	fi.ChromaFormat = 1;
	fi.PicStruct = 1;
	fi.FrameRateExtN = fi.FrameRateExtD = 1;
	for (mfxU16 *field : {&fi.Width, &fi.Height, &fi.CropX, &fi.CropY, &fi.CropW, &fi.CropH})
		*field = 1;
}

mfxStatus ResolveEncodeConfig(const mfxVideoParam &checked, EncodeConfig &config)
{
	const mfxInfoMFX &mfx = checked.mfx;
	const mfxFrameInfo &fi = mfx.FrameInfo;
	// These fields have no default. IOPattern may be zero in a query but has to be given here.
	if (mfx.CodecId != MFX_CODEC_HEVC || fi.FourCC != MFX_FOURCC_NV12 || !fi.Width ||
	    !fi.Height || !fi.FrameRateExtN || !fi.FrameRateExtD ||
	    checked.IOPattern != MFX_IOPATTERN_IN_SYSTEM_MEMORY)
		return MFX_ERR_INVALID_VIDEO_PARAM;

	// Built in a local and copied out at the end, so a failure leaves `config` unchanged.
	EncodeConfig c;
	c.width = fi.Width;
	c.height = fi.Height;
	c.crop_x = fi.CropX;
	c.crop_y = fi.CropY;
	// Without a crop size the picture runs from the offset to the surface's edge: width 1920 with
	// offset 16 gives 1904.
	c.crop_w = fi.CropW ? fi.CropW : fi.Width - fi.CropX;
	c.crop_h = fi.CropH ? fi.CropH : fi.Height - fi.CropY;
	if (c.crop_w < 8 || c.crop_h < 8)
		return MFX_ERR_INVALID_VIDEO_PARAM;
	c.fps_num = fi.FrameRateExtN;
	c.fps_den = fi.FrameRateExtD;

	c.target_usage = mfx.TargetUsage ? mfx.TargetUsage : kDefaultTargetUsage;
	c.gop_pic_size = mfx.GopPicSize ? mfx.GopPicSize : kDefaultGopPicSize;
	c.gop_ref_dist = mfx.GopRefDist ? mfx.GopRefDist : 1;
	c.gop_ref_dist = std::min(c.gop_ref_dist, c.gop_pic_size);
	c.closed_gop = mfx.GopOptFlag & MFX_GOP_CLOSED;
	c.idr_interval = mfx.IdrInterval;
	c.num_slice = mfx.NumSlice;
	c.num_ref_frame = mfx.NumRefFrame;
	c.async_depth = checked.AsyncDepth ? checked.AsyncDepth : kDefaultAsyncDepth;

	uint32_t mult = Multiplier(mfx);
	c.rate_control = mfx.RateControlMethod;
	switch (c.rate_control) {
	case MFX_RATECONTROL_CBR:
	case MFX_RATECONTROL_VBR:
	case MFX_RATECONTROL_AVBR:
		// The product of two 16-bit values fits 32 bits.
		c.target_kbps = uint32_t(mfx.TargetKbps) * mult;
		if (!c.target_kbps)
			return MFX_ERR_INVALID_VIDEO_PARAM;
		c.max_kbps = c.target_kbps;
		if (c.rate_control == MFX_RATECONTROL_VBR)
			c.max_kbps = std::max(c.target_kbps, uint32_t(mfx.MaxKbps) * mult);
		// AVBR leaves before the buffer is set, so buffer_kbits stays zero and the picture size
		// alone bounds max_frame_bytes.
		if (c.rate_control == MFX_RATECONTROL_AVBR) {
			c.accuracy = mfx.Accuracy;
			c.convergence = mfx.Convergence;
			break;
		}
		// The rate buffer holds one second at the peak rate unless asked.
		c.buffer_kbits = uint32_t(mfx.BufferSizeInKB) * mult * 8;
		// The fields count kilobytes, hence the factor of 8: 500 KB is 4000 kbits.
		if (!c.buffer_kbits)
			c.buffer_kbits = c.max_kbps;
		// A start-up delay cannot be longer than the buffer it fills.
		c.initial_delay_kbits =
			std::min(uint32_t(mfx.InitialDelayInKB) * mult * 8, c.buffer_kbits);
		break;
	case MFX_RATECONTROL_CQP:
		c.qpi = mfx.QPI ? mfx.QPI : kDefaultQpI;
		c.qpp = mfx.QPP ? mfx.QPP : kDefaultQpP;
		c.qpb = mfx.QPB ? mfx.QPB : kDefaultQpB;
		break;
	// Reached with no method given; any QP values the caller set are ignored.
	default:
		c.qpi = kDefaultQpI;
		c.qpp = kDefaultQpP;
		c.qpb = kDefaultQpB;
		break;
	}

	c.high_tier = mfx.CodecLevel & MFX_TIER_HEVC_HIGH;
	c.level = mfx.CodecLevel & 0xFF;
	if (!c.level) {
		// Under constant QP max_kbps is zero, so the picture size and frame rate decide the level.
		c.level = LowestFittingHevcLevel(0, c.high_tier, c.crop_w, c.crop_h, c.fps_num,
						 c.fps_den, c.max_kbps);
		if (!c.level)
			return MFX_ERR_INVALID_VIDEO_PARAM;
	}
	// The level picked may have no high tier. The lookup's result is used directly because c.level
	// is a known level by now, either checked or found by the search.
	if (c.high_tier && !FindHevcLevel(c.level)->max_kbps_high)
		c.high_tier = false;

	// A picture never needs more than its rate buffer, nor more than twice
	// the raw 4:2:0 picture.
	uint64_t twice_raw = uint64_t(c.crop_w) * c.crop_h * 3;
	// A kilobit is 125 bytes, so 4000 kbits allow 500000 bytes. Twice the raw picture at 1920x1080
	// is 1920 * 1080 * 3 = 6220800 bytes, so the buffer decides here. A zero buffer means there is
	// none to apply.
	uint64_t buffer = uint64_t(c.buffer_kbits) * 125;
	c.max_frame_bytes = uint32_t(buffer ? std::min(buffer, twice_raw) : twice_raw);
	config = c;
	return MFX_ERR_NONE;
}

void ReportEncodeConfig(const EncodeConfig &config, const mfxVideoParam &checked,
			mfxVideoParam &out)
{
	// `out` is overwritten as a whole below, so its extension buffers are saved first.
	mfxExtBuffer **ext = out.ExtParam;
	mfxU16 num_ext = out.NumExtParam;
	out = checked;
	out.ExtParam = ext;
	out.NumExtParam = num_ext;

	out.AsyncDepth = config.async_depth;
	mfxInfoMFX &mfx = out.mfx;
	mfx.CodecProfile = MFX_PROFILE_HEVC_MAIN;
	mfx.CodecLevel = mfxU16(config.level | (config.high_tier ? MFX_TIER_HEVC_HIGH : 0));
	mfx.TargetUsage = config.target_usage;
	mfx.GopPicSize = mfxU16(config.gop_pic_size);
	mfx.GopRefDist = mfxU16(config.gop_ref_dist);
	mfxFrameInfo &fi = mfx.FrameInfo;
	fi.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
	fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
	fi.CropW = mfxU16(config.crop_w);
	fi.CropH = mfxU16(config.crop_h);

	// Taken from the copied Init parameters, so sizes are reported in the units the caller chose.
	uint32_t mult = Multiplier(mfx);
	// Rounds up so that the reported size is never too small, short of the 16-bit cap: 1001 KB
	// with a multiplier of 4 gives 251, meaning 1004 KB.
	auto kb = [mult](uint64_t kbytes) {
		return mfxU16(std::min<uint64_t>((kbytes + mult - 1) / mult, 0xFFFF));
	};
	if (config.rate_control == MFX_RATECONTROL_CBR)
		mfx.MaxKbps = mfx.TargetKbps;
	if (config.rate_control == MFX_RATECONTROL_CBR ||
	    config.rate_control == MFX_RATECONTROL_VBR) {
		mfx.BufferSizeInKB = kb(config.buffer_kbits / 8);
		mfx.InitialDelayInKB = kb(config.initial_delay_kbits / 8);
	} else {
		// Without a rate buffer the largest picture is reported instead, rounded up to whole
		// kilobytes: 6220800 bytes become 6221.
		mfx.BufferSizeInKB = kb((config.max_frame_bytes + 999) / 1000);
	}
}

} // namespace quarn::mfxrt
