// The encoder parameters made from the settings, the frame size and rate.
#include "mfx_enc_params.h"
#include "qsv_properties.h"

#include <gtest/gtest.h>

#include <obs-data.h>

#include <functional>
#include <string>

namespace {

// Settings with the encoder's defaults, then the case's own values.
class Settings {
public:
	// obs_data keeps defaults apart from values set by the user. FillMfxEncParams treats the two
	// differently for "bf", so defaults must not be written here with the plain setters.
	Settings() : m_data(obs_data_create()) { qsv_hevc_get_defaults(m_data); }
	~Settings() { obs_data_release(m_data); }
	// A copy would hold the same pointer and release it a second time.
	Settings(const Settings &) = delete;
	Settings &operator=(const Settings &) = delete;
	// Lends the pointer without adding a reference, so it is good only while this object lives.
	operator obs_data_t *() const { return m_data; }

private:
	obs_data_t *m_data;
};

// One row: the settings callback edits the defaults, and check inspects the filled parameters
// together with the returned B-frame count.
struct ParamsCase {
	const char *name;
	EncoderVideoFormat format;
	std::function<void(obs_data_t *)> settings;
	std::function<void(const mfxVideoParam &, int32_t bframes)> check;
};

class ParamsTable : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(ParamsTable, FillsTheFieldsFromSettings)
{
	const ParamsCase &c = GetParam();
	Settings settings;
	c.settings(settings);
	// Starts from zero, so the rows that expect 0 also cover fields the chosen mode leaves alone.
	mfxVideoParam params = {};
	int32_t bframes = FillMfxEncParams(settings, c.format, params);
	c.check(params, bframes);
}

const EncoderVideoFormat k720p30 = {1280, 720, 30, 1};

// Rows state only what differs from the first one, which pins the full default result.
const ParamsCase kParamsCases[] = {
	{"defaults", k720p30, [](obs_data_t *) {},
	 [](const mfxVideoParam &p, int32_t bframes) {
		 EXPECT_EQ(p.mfx.CodecId, MFX_CODEC_HEVC);
		 EXPECT_EQ(p.mfx.CodecProfile, MFX_PROFILE_HEVC_MAIN);
		 // The level comes from text: "5.1" selects MFX_LEVEL_HEVC_51, and a text with no match,
		 // such as "7", gives 0 rather than this default.
		 EXPECT_EQ(p.mfx.CodecLevel, MFX_LEVEL_HEVC_41);
		 EXPECT_EQ(p.mfx.TargetUsage, MFX_TARGETUSAGE_BALANCED);
		 EXPECT_EQ(p.mfx.RateControlMethod, MFX_RATECONTROL_CBR);
		 // TargetKbps is a 16-bit field, so larger bitrates wrap: 70000 - 65536 = 4464 in the
		 // bitrate_low_16_bits row.
		 EXPECT_EQ(p.mfx.TargetKbps, 1500);
		 EXPECT_EQ(p.mfx.MaxKbps, 3000);
		 EXPECT_EQ(p.mfx.InitialDelayInKB, 0);
		 EXPECT_EQ(p.mfx.BufferSizeInKB, 0);
		 // Three seconds of pictures: 30 * 3 = 90. The product is taken before the division by the
		 // rate's denominator: 60000 * 3 / 1001 = 179.8, cut to 179, where a rate cut to 59 first
		 // would give 177. The result is capped at 255, as when 60 * 5 = 300.
		 EXPECT_EQ(p.mfx.GopPicSize, 90);
		 // The default of 3 B-frames is never used.
		 EXPECT_EQ(p.mfx.GopRefDist, 1);
		 EXPECT_EQ(bframes, 0);
		 EXPECT_EQ(p.mfx.GopOptFlag, 0);
		 EXPECT_EQ(p.mfx.IdrInterval, 2);
		 EXPECT_EQ(p.AsyncDepth, 4);
		 EXPECT_EQ(p.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY);
		 EXPECT_EQ(p.mfx.FrameInfo.FourCC, MFX_FOURCC_NV12);
		 EXPECT_EQ(p.mfx.FrameInfo.ChromaFormat, MFX_CHROMAFORMAT_YUV420);
		 EXPECT_EQ(p.mfx.FrameInfo.PicStruct, MFX_PICSTRUCT_PROGRESSIVE);
		 EXPECT_EQ(p.mfx.FrameInfo.Width, 1280);
		 EXPECT_EQ(p.mfx.FrameInfo.Height, 720);
		 EXPECT_EQ(p.mfx.FrameInfo.FrameRateExtN, 30u);
		 EXPECT_EQ(p.mfx.FrameInfo.FrameRateExtD, 1u);
		 EXPECT_EQ(p.NumExtParam, 0);
	 }},
	{"gop_at_ntsc_60",
	 {1280, 720, 60000, 1001},
	 [](obs_data_t *) {},
	 [](const mfxVideoParam &p, int32_t) { EXPECT_EQ(p.mfx.GopPicSize, 179); }},
	{"gop_capped",
	 {1280, 720, 60, 1},
	 [](obs_data_t *s) { obs_data_set_int(s, "keyint_sec", 5); },
	 [](const mfxVideoParam &p, int32_t) { EXPECT_EQ(p.mfx.GopPicSize, 255); }},
	{"bframes_set_by_user", k720p30, [](obs_data_t *s) { obs_data_set_int(s, "bf", 2); },
	 [](const mfxVideoParam &p, int32_t bframes) {
		 // GopRefDist is the distance between reference pictures, one more than the B-frames
		 // between them: 2 + 1 = 3.
		 EXPECT_EQ(p.mfx.GopRefDist, 3);
		 EXPECT_EQ(bframes, 2);
	 }},
	{"bframes_zero_by_user", k720p30, [](obs_data_t *s) { obs_data_set_int(s, "bf", 0); },
	 [](const mfxVideoParam &p, int32_t bframes) {
		 EXPECT_EQ(p.mfx.GopRefDist, 1);
		 EXPECT_EQ(bframes, 0);
	 }},
	{"bitrate_low_16_bits", k720p30,
	 [](obs_data_t *s) { obs_data_set_int(s, "bitrate", 70000); },
	 [](const mfxVideoParam &p, int32_t) { EXPECT_EQ(p.mfx.TargetKbps, 4464); }},
	{"lower_case_mode", k720p30,
	 [](obs_data_t *s) { obs_data_set_string(s, "rate_control", "cbr"); },
	 [](const mfxVideoParam &p, int32_t) {
		 EXPECT_EQ(p.mfx.RateControlMethod, MFX_RATECONTROL_CBR);
	 }},
	{"vbr", k720p30, [](obs_data_t *s) { obs_data_set_string(s, "rate_control", "VBR"); },
	 [](const mfxVideoParam &p, int32_t) {
		 EXPECT_EQ(p.mfx.RateControlMethod, MFX_RATECONTROL_VBR);
		 EXPECT_EQ(p.mfx.TargetKbps, 1500);
		 EXPECT_EQ(p.mfx.MaxKbps, 3000);
	 }},
	{"cqp", k720p30,
	 [](obs_data_t *s) {
		 obs_data_set_string(s, "rate_control", "Cqp");
		 obs_data_set_int(s, "qpi", 20);
		 obs_data_set_int(s, "qpp", 25);
		 obs_data_set_int(s, "qpb", 30);
	 },
	 [](const mfxVideoParam &p, int32_t) {
		 // The mode name matches in any mix of case. In mfxInfoMFX the three QPs share storage
		 // with InitialDelayInKB, TargetKbps and MaxKbps, so filling the bitrate fields in this
		 // mode would overwrite them.
		 EXPECT_EQ(p.mfx.RateControlMethod, MFX_RATECONTROL_CQP);
		 EXPECT_EQ(p.mfx.QPI, 20);
		 EXPECT_EQ(p.mfx.QPP, 25);
		 EXPECT_EQ(p.mfx.QPB, 30);
	 }},
	{"avbr", k720p30,
	 [](obs_data_t *s) {
		 obs_data_set_string(s, "rate_control", "AVBR");
		 obs_data_set_int(s, "accuracy", 500);
		 obs_data_set_int(s, "convergence", 7);
	 },
	 [](const mfxVideoParam &p, int32_t) {
		 EXPECT_EQ(p.mfx.RateControlMethod, MFX_RATECONTROL_AVBR);
		 // Accuracy shares storage with InitialDelayInKB and Convergence with MaxKbps, so this
		 // mode can carry a target bitrate but no maximum.
		 EXPECT_EQ(p.mfx.Accuracy, 500);
		 EXPECT_EQ(p.mfx.TargetKbps, 1500);
		 EXPECT_EQ(p.mfx.Convergence, 7);
	 }},
	{"icq_leaves_method_and_rates_zero", k720p30,
	 [](obs_data_t *s) { obs_data_set_string(s, "rate_control", "ICQ"); },
	 [](const mfxVideoParam &p, int32_t) {
		 // ICQ sets no method, and the rate fields stay at zero with it.
		 EXPECT_EQ(p.mfx.RateControlMethod, 0);
		 EXPECT_EQ(p.mfx.InitialDelayInKB, 0);
		 EXPECT_EQ(p.mfx.TargetKbps, 0);
		 EXPECT_EQ(p.mfx.MaxKbps, 0);
	 }},
	{"look_ahead_without_bitrate", k720p30,
	 [](obs_data_t *s) { obs_data_set_string(s, "rate_control", "LA"); },
	 [](const mfxVideoParam &p, int32_t) {
		 EXPECT_EQ(p.mfx.RateControlMethod, MFX_RATECONTROL_LA);
		 // Look-ahead sets its method but does not pass the bitrate on, which is why it counts as
		 // not following "bitrate" in the test further down.
		 EXPECT_EQ(p.mfx.TargetKbps, 0);
		 EXPECT_EQ(p.mfx.MaxKbps, 0);
	 }},
	{"unaligned_size",
	 {1366, 768, 30, 1},
	 [](obs_data_t *) {},
	 [](const mfxVideoParam &p, int32_t) {
		 // The width is rounded up to a multiple of 16: 1366 becomes 86 * 16 = 1376, while 768 is
		 // already 48 * 16. The crop keeps the real picture size.
		 EXPECT_EQ(p.mfx.FrameInfo.Width, 1376);
		 EXPECT_EQ(p.mfx.FrameInfo.Height, 768);
		 EXPECT_EQ(p.mfx.FrameInfo.CropW, 1366);
		 EXPECT_EQ(p.mfx.FrameInfo.CropH, 768);
		 EXPECT_EQ(p.mfx.FrameInfo.CropX, 0);
	 }},
	{"unknown_level", k720p30, [](obs_data_t *s) { obs_data_set_string(s, "level", "7"); },
	 [](const mfxVideoParam &p, int32_t) { EXPECT_EQ(p.mfx.CodecLevel, 0); }},
	{"level_5_1", k720p30, [](obs_data_t *s) { obs_data_set_string(s, "level", "5.1"); },
	 [](const mfxVideoParam &p, int32_t) { EXPECT_EQ(p.mfx.CodecLevel, MFX_LEVEL_HEVC_51); }},
	{"speed", k720p30, [](obs_data_t *s) { obs_data_set_string(s, "target_usage", "SPEED"); },
	 [](const mfxVideoParam &p, int32_t) {
		 // Usage names ignore case too; one that matches nothing, such as "fast", leaves
		 // TargetUsage at 0.
		 EXPECT_EQ(p.mfx.TargetUsage, MFX_TARGETUSAGE_BEST_SPEED);
	 }},
	{"quality", k720p30,
	 [](obs_data_t *s) { obs_data_set_string(s, "target_usage", "quality"); },
	 [](const mfxVideoParam &p, int32_t) {
		 EXPECT_EQ(p.mfx.TargetUsage, MFX_TARGETUSAGE_BEST_QUALITY);
	 }},
	{"unknown_usage", k720p30,
	 [](obs_data_t *s) { obs_data_set_string(s, "target_usage", "fast"); },
	 [](const mfxVideoParam &p, int32_t) { EXPECT_EQ(p.mfx.TargetUsage, 0); }},
	{"async_depth", k720p30, [](obs_data_t *s) { obs_data_set_int(s, "async_depth", 7); },
	 [](const mfxVideoParam &p, int32_t) { EXPECT_EQ(p.AsyncDepth, 7); }},
};

// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Settings, ParamsTable, ::testing::ValuesIn(kParamsCases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// The output may change the bitrate while encoding only where the mode the
// settings select takes it from "bitrate".
TEST(RateControlFollowsBitrate, OnlyTheBitrateModes)
{
	const struct {
		const char *rate_control;
		bool follows;
	} cases[] = {{"CBR", true}, {"vbr", true},  {"AVBR", true}, {"CQP", false},
		     {"LA", false}, {"ICQ", false}, {"", false}};
	for (const auto &c : cases) {
		Settings settings;
		obs_data_set_string(settings, "rate_control", c.rate_control);
		mfxVideoParam params = {};
		// Goes through the real mapping from text to method, so the predicate is tested on the
		// values the encoder would see. In CQP mode, for instance, a bitrate written to TargetKbps
		// would land on QPP.
		FillMfxEncParams(settings, k720p30, params);
		EXPECT_EQ(RateControlFollowsBitrate(params.mfx.RateControlMethod), c.follows)
			<< c.rate_control;
	}
}

TEST(ProbeParams, AreTheFixedTrialValues)
{
	mfxVideoParam p;
	// Fills the plain struct with a non-zero pattern, so a field that FillProbeEncParams fails to
	// set or clear shows up in the checks.
	memset(&p, 0xAB, sizeof(p));
	FillProbeEncParams(p);
	EXPECT_EQ(p.mfx.CodecLevel, MFX_LEVEL_HEVC_31);
	EXPECT_EQ(p.mfx.GopPicSize, 90);
	// Left at 0, unlike FillMfxEncParams, which gives 1 when there are no B-frames.
	EXPECT_EQ(p.mfx.GopRefDist, 0);
	EXPECT_EQ(p.mfx.TargetKbps, 1000);
	EXPECT_EQ(p.mfx.MaxKbps, 1500);
	EXPECT_EQ(p.mfx.FrameInfo.FrameRateExtN, 20u);
	EXPECT_EQ(p.mfx.FrameInfo.CropW, 1280);
	EXPECT_EQ(p.mfx.NumSlice, 0) << "every other field is zero";
	EXPECT_EQ(p.ExtParam, nullptr);
}

} // namespace
