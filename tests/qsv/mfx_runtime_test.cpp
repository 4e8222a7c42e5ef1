// The software Media SDK runtime as applications reach it: through the libmfx
// dispatcher, which finds it on the library search path.
#include "mfx_test_support.h"

#include "tests/support/hevc_nal.h"
#include "tests/support/scoped_env.h"
#include "va_display_double.h"

#include <va/va.h>
#include <va/va_drm.h>

#include <gtest/gtest.h>

#include <mfxvideo.h>

#include <functional>
#include <set>
#include <string>

namespace quarn::qsvtest {
namespace {

// Fixture whose session is a member: googletest builds a new fixture object for each test, so no
// test inherits an open encoder or a device from another. The tests drive the C API with the
// session directly and leave surface pools, pattern frames and decoding to the helpers of
// mfx_test_support.h.
class RuntimeTest : public ::testing::Test {
protected:
	// A fatal failure in SetUp keeps the test body from running, so the bodies may use the session
	// without checking it again.
	void SetUp() override { ASSERT_EQ(session.status(), MFX_ERR_NONE) << "runtime not found"; }
	MfxSession session;
};

TEST_F(RuntimeTest, SessionReportsHardwareImplementationAndApi135)
{
	mfxVersion version = {};
	ASSERT_EQ(MFXQueryVersion(session, &version), MFX_ERR_NONE);
	EXPECT_EQ(version.Major, 1);
	EXPECT_EQ(version.Minor, 35);
	mfxIMPL impl = 0;
	ASSERT_EQ(MFXQueryIMPL(session, &impl), MFX_ERR_NONE);
	// The implementation value can also carry flags for the acceleration interface. The macro
	// masks them off, so that only the base type is compared.
	EXPECT_EQ(MFX_IMPL_BASETYPE(impl), MFX_IMPL_HARDWARE);
}

// One row of the Query table: `change` spoils a request that is valid as it stands, `status` is
// the answer expected, and `check` looks at the record Query wrote. `check` runs after errors too,
// so a refusing row can state what becomes of the refused field.
struct QueryCase {
	const char *name;
	std::function<void(mfxVideoParam &)> change;
	mfxStatus status;
	std::function<void(const mfxVideoParam &)> check;
};

// Joins the session fixture with a table parameter, which gives each row a session of its own.
class QueryTable : public RuntimeTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryTable, CorrectsOrRefusesParameters)
{
	const QueryCase &c = GetParam();
	// The request that the rows start from: 1280x720, CBR at 1500 kbit/s, level 4.1. The "valid"
	// row shows that it passes unchanged, so a different answer in another row comes from that
	// row's change.
	EncodeSetup setup;
	setup.width = 1280;
	setup.height = 720;
	setup.rate_control = MFX_RATECONTROL_CBR;
	setup.kbps = 1500;
	mfxVideoParam in = MakeEncodeParams(setup);
	in.mfx.CodecLevel = MFX_LEVEL_HEVC_41;
	c.change(in);
	mfxVideoParam out = {};
	// EXPECT and not ASSERT: the check of the output and the in-place call below still run when
	// the status is wrong, which tells more about a failing row.
	EXPECT_EQ(MFXVideoENCODE_Query(session, &in, &out), c.status);
	c.check(out);
	// Query with one record as both input and output answers the same.
	mfxVideoParam same = in;
	EXPECT_EQ(MFXVideoENCODE_Query(session, &same, &same), c.status);
	// Compares the whole records byte by byte. `out` started as zeros and `same` as a copy of the
	// input, so a non-zero input field that Query neither carries over nor clears shows up here as
	// a difference.
	EXPECT_EQ(memcmp(&same, &out, sizeof(out)), 0);
}

// The rows show three kinds of answer. MFX_ERR_NONE leaves the values as asked.
// MFX_WRN_INCOMPATIBLE_VIDEO_PARAM means the output holds a corrected value, which may be 0 when
// there is no sensible neighbour, as for level 70 or target usage 9. MFX_ERR_UNSUPPORTED sets the
// offending field to 0, which tells the caller what was refused. A new row has to state both the
// status and the resulting field.
const QueryCase kQueryCases[] = {
	{"valid", [](mfxVideoParam &) {}, MFX_ERR_NONE,
	 [](const mfxVideoParam &p) {
		 EXPECT_EQ(p.mfx.FrameInfo.Width, 1280);
		 EXPECT_EQ(p.mfx.TargetKbps, 1500);
		 EXPECT_EQ(p.mfx.CodecLevel, MFX_LEVEL_HEVC_41);
	 }},
	{"unaligned_size",
	 [](mfxVideoParam &p) {
		 // Surface sizes are rounded up to a multiple of 16, so 1366 becomes 1376 (86 x 16) and
		 // 770 becomes 784 (49 x 16). The crop rectangle is even and fits inside, so it must come
		 // back untouched.
		 p.mfx.FrameInfo.Width = 1366;
		 p.mfx.FrameInfo.CropW = 1366;
		 p.mfx.FrameInfo.Height = 770;
		 p.mfx.FrameInfo.CropH = 768;
	 },
	 MFX_WRN_INCOMPATIBLE_VIDEO_PARAM,
	 [](const mfxVideoParam &p) {
		 EXPECT_EQ(p.mfx.FrameInfo.Width, 1376);
		 EXPECT_EQ(p.mfx.FrameInfo.Height, 784);
		 EXPECT_EQ(p.mfx.FrameInfo.CropW, 1366);
		 EXPECT_EQ(p.mfx.FrameInfo.CropH, 768);
	 }},
	{"crop_outside_surface",
	 [](mfxVideoParam &p) {
		 // The crop would end at 100 + 1280 = 1380 on a surface 1280 wide. The offset is kept and
		 // the width gives way: 1280 - 100 = 1180.
		 p.mfx.FrameInfo.CropX = 100;
		 p.mfx.FrameInfo.CropW = 1280;
	 },
	 MFX_WRN_INCOMPATIBLE_VIDEO_PARAM,
	 [](const mfxVideoParam &p) { EXPECT_EQ(p.mfx.FrameInfo.CropW, 1180); }},
	{"odd_crop", [](mfxVideoParam &p) { p.mfx.FrameInfo.CropW = 1275; },
	 MFX_WRN_INCOMPATIBLE_VIDEO_PARAM,
	 [](const mfxVideoParam &p) { EXPECT_EQ(p.mfx.FrameInfo.CropW, 1274); }},
	{"too_large", [](mfxVideoParam &p) { p.mfx.FrameInfo.Width = 8208; }, MFX_ERR_UNSUPPORTED,
	 [](const mfxVideoParam &p) { EXPECT_EQ(p.mfx.FrameInfo.Width, 0); }},
	{"other_fourcc", [](mfxVideoParam &p) { p.mfx.FrameInfo.FourCC = MFX_FOURCC_YUY2; },
	 MFX_ERR_UNSUPPORTED,
	 [](const mfxVideoParam &p) { EXPECT_EQ(p.mfx.FrameInfo.FourCC, 0u); }},
	{"other_codec", [](mfxVideoParam &p) { p.mfx.CodecId = MFX_CODEC_AVC; },
	 MFX_ERR_UNSUPPORTED, [](const mfxVideoParam &p) { EXPECT_EQ(p.mfx.CodecId, 0u); }},
	{"main10_profile", [](mfxVideoParam &p) { p.mfx.CodecProfile = MFX_PROFILE_HEVC_MAIN10; },
	 MFX_ERR_UNSUPPORTED, [](const mfxVideoParam &p) { EXPECT_EQ(p.mfx.CodecProfile, 0); }},
	{"interlaced",
	 [](mfxVideoParam &p) { p.mfx.FrameInfo.PicStruct = MFX_PICSTRUCT_FIELD_TFF; },
	 MFX_ERR_UNSUPPORTED,
	 [](const mfxVideoParam &p) { EXPECT_EQ(p.mfx.FrameInfo.PicStruct, 0); }},
	{"video_memory", [](mfxVideoParam &p) { p.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY; },
	 MFX_ERR_UNSUPPORTED, [](const mfxVideoParam &p) { EXPECT_EQ(p.IOPattern, 0); }},
	{"look_ahead", [](mfxVideoParam &p) { p.mfx.RateControlMethod = MFX_RATECONTROL_LA; },
	 MFX_ERR_UNSUPPORTED,
	 [](const mfxVideoParam &p) { EXPECT_EQ(p.mfx.RateControlMethod, 0); }},
	{"no_method",
	 [](mfxVideoParam &p) {
		 // Leaving the method open is no error: Query passes the 0 through without a warning, and
		 // with no method the missing bitrate is not held against the request.
		 p.mfx.RateControlMethod = 0;
		 p.mfx.TargetKbps = 0;
	 },
	 MFX_ERR_NONE, [](const mfxVideoParam &p) { EXPECT_EQ(p.mfx.RateControlMethod, 0); }},
	{"vbr_max_below_target",
	 [](mfxVideoParam &p) {
		 p.mfx.RateControlMethod = MFX_RATECONTROL_VBR;
		 // A maximum of 1000 lies below the target of 1500 that the base request sets. The target
		 // wins and the maximum is raised to it.
		 p.mfx.MaxKbps = 1000;
	 },
	 MFX_WRN_INCOMPATIBLE_VIDEO_PARAM,
	 [](const mfxVideoParam &p) { EXPECT_EQ(p.mfx.MaxKbps, 1500); }},
	{"qp_out_of_range",
	 [](mfxVideoParam &p) {
		 p.mfx.RateControlMethod = MFX_RATECONTROL_CQP;
		 // HEVC quantisers for 8-bit video end at 51, so 60 and 52 are both cut to 51. 52 tests
		 // the first value past the limit, and 30 shows that a valid neighbour is left alone.
		 p.mfx.QPI = 60;
		 p.mfx.QPP = 30;
		 p.mfx.QPB = 52;
	 },
	 MFX_WRN_INCOMPATIBLE_VIDEO_PARAM,
	 [](const mfxVideoParam &p) {
		 EXPECT_EQ(p.mfx.QPI, 51);
		 EXPECT_EQ(p.mfx.QPP, 30);
		 EXPECT_EQ(p.mfx.QPB, 51);
	 }},
	{"ref_dist_over_limit", [](mfxVideoParam &p) { p.mfx.GopRefDist = 12; },
	 MFX_WRN_INCOMPATIBLE_VIDEO_PARAM,
	 [](const mfxVideoParam &p) { EXPECT_EQ(p.mfx.GopRefDist, 8); }},
	{"ref_dist_over_gop",
	 [](mfxVideoParam &p) {
		 // The distance between reference frames cannot exceed the GOP, so 4 comes down to 2 here.
		 // The row above meets the other bound, the fixed limit of 8.
		 p.mfx.GopPicSize = 2;
		 p.mfx.GopRefDist = 4;
	 },
	 MFX_WRN_INCOMPATIBLE_VIDEO_PARAM,
	 [](const mfxVideoParam &p) { EXPECT_EQ(p.mfx.GopRefDist, 2); }},
	{"level_too_low_for_size",
	 [](mfxVideoParam &p) {
		 // A level that cannot hold the picture is raised to the lowest that can, and not refused.
		 // 1920x1088 has 2,088,960 luma samples, too many for level 3.1 but within level 4, and
		 // 1500 kbit/s asks for nothing higher.
		 p.mfx.CodecLevel = MFX_LEVEL_HEVC_31;
		 p.mfx.FrameInfo.Width = p.mfx.FrameInfo.CropW = 1920;
		 p.mfx.FrameInfo.Height = 1088;
		 p.mfx.FrameInfo.CropH = 1080;
	 },
	 MFX_WRN_INCOMPATIBLE_VIDEO_PARAM,
	 [](const mfxVideoParam &p) { EXPECT_EQ(p.mfx.CodecLevel, MFX_LEVEL_HEVC_4); }},
	{"level_too_low_for_bitrate",
	 [](mfxVideoParam &p) {
		 p.mfx.CodecLevel = MFX_LEVEL_HEVC_41;
		 // Here the picture size fits the level and the bitrate does not: 24000 kbit/s is over the
		 // 20000 that level 4.1 allows in the main tier, and within the 25000 of level 5.
		 p.mfx.TargetKbps = 24000;
	 },
	 MFX_WRN_INCOMPATIBLE_VIDEO_PARAM,
	 [](const mfxVideoParam &p) { EXPECT_EQ(p.mfx.CodecLevel, MFX_LEVEL_HEVC_5); }},
	{"unknown_level", [](mfxVideoParam &p) { p.mfx.CodecLevel = 70; },
	 MFX_WRN_INCOMPATIBLE_VIDEO_PARAM,
	 [](const mfxVideoParam &p) { EXPECT_EQ(p.mfx.CodecLevel, 0); }},
	{"no_level", [](mfxVideoParam &p) { p.mfx.CodecLevel = 0; }, MFX_ERR_NONE,
	 [](const mfxVideoParam &p) { EXPECT_EQ(p.mfx.CodecLevel, 0); }},
	{"target_usage_over_range", [](mfxVideoParam &p) { p.mfx.TargetUsage = 9; },
	 MFX_WRN_INCOMPATIBLE_VIDEO_PARAM,
	 [](const mfxVideoParam &p) { EXPECT_EQ(p.mfx.TargetUsage, 0); }},
	{"encoded_order", [](mfxVideoParam &p) { p.mfx.EncodedOrder = 1; }, MFX_ERR_UNSUPPORTED,
	 [](const mfxVideoParam &p) { EXPECT_EQ(p.mfx.EncodedOrder, 0); }},
};

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Query, QueryTable, ::testing::ValuesIn(kQueryCases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(RuntimeTest, QueryWithoutInputMarksConfigurableFields)
{
	mfxVideoParam out = {};
	// With no input Query describes the encoder instead of checking a request: a non-zero field in
	// the output is one the caller may set, and 0 marks one that is not supported.
	ASSERT_EQ(MFXVideoENCODE_Query(session, nullptr, &out), MFX_ERR_NONE);
	EXPECT_EQ(out.mfx.CodecId, MFX_CODEC_HEVC);
	EXPECT_NE(out.mfx.FrameInfo.Width, 0);
	EXPECT_NE(out.mfx.RateControlMethod, 0);
	EXPECT_NE(out.mfx.GopRefDist, 0);
	// Agrees with the "encoded_order" row of the table, where asking for it is refused.
	EXPECT_EQ(out.mfx.EncodedOrder, 0);
	EXPECT_EQ(out.Protected, 0);
}

TEST_F(RuntimeTest, QueryRefusesExtensionBuffersOnInput)
{
	mfxVideoParam in = MakeEncodeParams({});
	mfxExtCodingOptionVPS vps = {};
	vps.Header.BufferId = MFX_EXTBUFF_CODING_OPTION_VPS;
	vps.Header.BufferSz = sizeof(vps);
	// Extension buffers are passed as an array of pointers to their headers. Both the array and
	// the buffer live on this stack frame and must outlast the calls that read `in`.
	mfxExtBuffer *ext[] = {&vps.Header};
	in.ExtParam = ext;
	in.NumExtParam = 1;
	mfxVideoParam out = {};
	EXPECT_EQ(MFXVideoENCODE_Query(session, &in, &out), MFX_ERR_UNSUPPORTED);
	EXPECT_EQ(out.ExtParam, nullptr) << "the output must keep its own extension buffers";
	// The same request gets another status from each call: Query says unsupported, while Init says
	// that the parameters are invalid.
	EXPECT_EQ(MFXVideoENCODE_Init(session, &in), MFX_ERR_INVALID_VIDEO_PARAM);
}

TEST_F(RuntimeTest, QueryIOSurfAsksForSystemMemoryFramesForHeldPictures)
{
	// A distance of 1 has no B frames and 3 has them, so the surface count is checked both without
	// and with pictures waiting to be reordered.
	for (uint16_t ref_dist : {1, 3}) {
		EncodeSetup setup;
		setup.gop_ref_dist = ref_dist;
		setup.async_depth = 3;
		mfxVideoParam par = MakeEncodeParams(setup);
		mfxFrameAllocRequest request = {};
		ASSERT_EQ(MFXVideoENCODE_QueryIOSurf(session, &par, &request), MFX_ERR_NONE);
		EXPECT_EQ(request.Type, MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE |
						MFX_MEMTYPE_SYSTEM_MEMORY);
		EXPECT_EQ(memcmp(&request.Info, &par.mfx.FrameInfo, sizeof(request.Info)), 0);
		// With an async depth of 3, two more operations can be in flight beside the first, hence
		// two surfaces above the minimum.
		EXPECT_EQ(request.NumFrameSuggested, request.NumFrameMin + 2);

		// The encoder holds back exactly NumFrameMin - 1 pictures before
		// the first comes out, so a pool of NumFrameMin always has one
		// surface free.
		ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
		int held = 0;
		auto pictures = EncodePattern(session, par, 20, true, &held);
		EXPECT_EQ(held, request.NumFrameMin - 1) << "GopRefDist " << ref_dist;
		EXPECT_EQ(pictures.size(), 20u);
		// The next round calls Init on the same session, which would be refused while this encoder
		// is open.
		ASSERT_EQ(MFXVideoENCODE_Close(session), MFX_ERR_NONE);
	}
}

TEST_F(RuntimeTest, InitRefusesWhatItCannotServe)
{
	struct Case {
		const char *name;
		std::function<void(mfxVideoParam &)> change;
	};
	// Apart from look-ahead, which is not supported at all, these requests lack a value that
	// encoding cannot do without.
	const Case cases[] = {
		{"look_ahead",
		 [](mfxVideoParam &p) { p.mfx.RateControlMethod = MFX_RATECONTROL_LA; }},
		{"no_width", [](mfxVideoParam &p) { p.mfx.FrameInfo.Width = 0; }},
		{"no_frame_rate", [](mfxVideoParam &p) { p.mfx.FrameInfo.FrameRateExtN = 0; }},
		{"no_fourcc", [](mfxVideoParam &p) { p.mfx.FrameInfo.FourCC = 0; }},
		{"no_io_pattern", [](mfxVideoParam &p) { p.IOPattern = 0; }},
		{"cbr_without_bitrate",
		 [](mfxVideoParam &p) {
			 p.mfx.RateControlMethod = MFX_RATECONTROL_CBR;
			 p.mfx.TargetKbps = 0;
		 }},
	};
	for (const Case &c : cases) {
		// Starts again from valid parameters for each case, so that only one thing is wrong at a
		// time.
		mfxVideoParam par = MakeEncodeParams({});
		c.change(par);
		EXPECT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_INVALID_VIDEO_PARAM)
			<< c.name;
	}
	// A refused Init must leave nothing half open: after all those attempts the session still
	// answers as one without an encoder.
	EXPECT_EQ(MFXVideoENCODE_Close(session), MFX_ERR_NOT_INITIALIZED);
	mfxVideoParam par = {};
	EXPECT_EQ(MFXVideoENCODE_GetVideoParam(session, &par), MFX_ERR_NOT_INITIALIZED);
}

TEST_F(RuntimeTest, InitTwiceIsRefusedAndCloseAllowsAnotherInit)
{
	mfxVideoParam par = MakeEncodeParams({});
	ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
	EXPECT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_UNDEFINED_BEHAVIOR);
	// Succeeds because the refused second Init left the first encoder running.
	EXPECT_EQ(MFXVideoENCODE_Close(session), MFX_ERR_NONE);
	EXPECT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
}

TEST_F(RuntimeTest, InitWithoutRateControlMethodRunsConstantQuality)
{
	mfxVideoParam par = MakeEncodeParams({});
	// Query lets a request without a method pass, so Init has to find a usable mode by itself. The
	// quantisers are cleared as well, so that none of them hints at constant QP, and the PSNR
	// bound below shows that the choice gives a decent picture.
	par.mfx.RateControlMethod = 0;
	par.mfx.QPI = par.mfx.QPP = par.mfx.QPB = 0;
	ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
	auto pictures = EncodePattern(session, par, 5);
	DecodeCheck check = DecodeAndCompare(ParameterSets(session), pictures, 320, 240);
	EXPECT_EQ(check.decoded, 5);
	EXPECT_GT(check.min_psnr_y, 30.0);
}

TEST_F(RuntimeTest, GetVideoParamGivesParameterSetsAndChosenValues)
{
	EncodeSetup setup;
	setup.rate_control = MFX_RATECONTROL_CBR;
	setup.kbps = 800;
	// A maximum above the target is set on purpose: CBR has to ignore it, and GetVideoParam must
	// report 800, the rate in use, and not the 2000 asked for. The buffer size follows from the
	// same rate, 800 kbit / 8 = 100 KB.
	setup.max_kbps = 2000;
	mfxVideoParam par = MakeEncodeParams(setup);
	// 0 leaves the distance to the runtime. GetVideoParam below must give the value chosen, 1, and
	// not echo the 0.
	par.mfx.GopRefDist = 0;
	ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);

	std::vector<uint8_t> sets = ParameterSets(session);
	std::vector<int> types;
	for (const support::NalUnit &nal : support::split_annexb(sets.data(), sets.size()))
		types.push_back(nal.type);
	EXPECT_EQ(types, (std::vector<int>{support::hevc::kVps, support::hevc::kSps,
					   support::hevc::kPps}));
	// Keeps the indexing below within the vector.
	ASSERT_GE(sets.size(), 4u);
	// Annex B start codes begin with two zero bytes in both the three-byte and the four-byte form,
	// so this check does not depend on which one is written.
	EXPECT_EQ(sets[0], 0);
	EXPECT_EQ(sets[1], 0);

	mfxVideoParam out = {};
	ASSERT_EQ(MFXVideoENCODE_GetVideoParam(session, &out), MFX_ERR_NONE);
	EXPECT_EQ(out.mfx.GopRefDist, 1);
	EXPECT_EQ(out.mfx.CodecProfile, MFX_PROFILE_HEVC_MAIN);
	EXPECT_NE(out.mfx.CodecLevel, 0) << "the runtime picks a level when none was asked";
	EXPECT_EQ(out.mfx.MaxKbps, 800) << "CBR runs at the target rate";
	EXPECT_EQ(out.mfx.BufferSizeInKB, 100) << "one second at 800 kbit/s";
	EXPECT_EQ(out.mfx.FrameInfo.CropW, 320);

	// Buffers too small for a parameter set are refused.
	mfxU8 small[4];
	mfxExtCodingOptionVPS vps = {};
	vps.Header.BufferId = MFX_EXTBUFF_CODING_OPTION_VPS;
	vps.Header.BufferSz = sizeof(vps);
	vps.VPSBuffer = small;
	vps.VPSBufSize = sizeof(small);
	mfxExtBuffer *ext[] = {&vps.Header};
	out.ExtParam = ext;
	out.NumExtParam = 1;
	EXPECT_EQ(MFXVideoENCODE_GetVideoParam(session, &out), MFX_ERR_NOT_ENOUGH_BUFFER);
	// The size still says 4 bytes, so the answer shows that a missing buffer is told apart from
	// one that is too short.
	vps.VPSBuffer = nullptr;
	EXPECT_EQ(MFXVideoENCODE_GetVideoParam(session, &out), MFX_ERR_NULL_PTR);
}

TEST_F(RuntimeTest, EncodesDecodablePicturesCarryingTimestampsAndGopTypes)
{
	// A GOP as long as a second, too: libx265 must not turn those I frames
	// into IDR frames of its own.
	for (auto [method, gop] :
	     {std::pair{MFX_RATECONTROL_CQP, 10}, std::pair{MFX_RATECONTROL_CBR, 30}}) {
		SCOPED_TRACE("rate control " + std::to_string(method));
		const int frames = 3 * gop;
		EncodeSetup setup;
		setup.gop_pic_size = uint16_t(gop);
		setup.idr_interval = 2;
		setup.qp = 22;
		setup.rate_control = method;
		setup.kbps = 3000;
		mfxVideoParam par = MakeEncodeParams(setup);
		ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
		auto pictures = EncodePattern(session, par, frames);
		ASSERT_EQ(pictures.size(), size_t(frames));

		for (size_t i = 0; i < pictures.size(); i++) {
			const EncodedPicture &pic = pictures[i];
			// Timestamps equal to the output index also show that nothing is reordered in this
			// setup.
			EXPECT_EQ(pic.pts, int64_t(i));
			// Every I frame starts a GOP; every second one is IDR.
			uint16_t want = MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF;
			// The IDR case must be tested first, since a multiple of two GOPs is a multiple of one
			// GOP as well.
			if (i % (2 * gop) == 0)
				want = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
			else if (i % gop == 0)
				want = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF;
			EXPECT_EQ(pic.frame_type, want) << "picture " << i;
			auto nals = support::split_annexb(pic.data.data(), pic.data.size());
			ASSERT_FALSE(nals.empty());
			bool intra = want & MFX_FRAMETYPE_I;
			// Every I picture is a random access point: IDR, or CRA
			// between IDR pictures (open GOPs). Parameter sets travel
			// ahead of each.
			int vcl = support::first_vcl_type(pic.data);
			if (want & MFX_FRAMETYPE_IDR)
				EXPECT_TRUE(vcl == support::hevc::kIdrWRadl ||
					    vcl == support::hevc::kIdrNLp)
					<< "IDR at " << i << ": " << vcl;
			else if (intra)
				EXPECT_EQ(vcl, support::hevc::kCra) << "CRA at " << i;
			else
				EXPECT_FALSE(support::hevc::is_irap(vcl)) << "picture " << i;
			EXPECT_EQ(nals.front().type == support::hevc::kVps, intra)
				<< "picture " << i;
			EXPECT_EQ(PacketSliceType(pic.data.data(), pic.data.size()), intra ? 2 : 1);
		}
		// The parameter sets come from the open encoder, so they have to be fetched before Close.
		DecodeCheck check = DecodeAndCompare(ParameterSets(session), pictures, 320, 240);
		EXPECT_EQ(check.decoded, frames);
		EXPECT_EQ(check.errors, 0);
		EXPECT_GT(check.min_psnr_y, 35.0);
		ASSERT_EQ(MFXVideoENCODE_Close(session), MFX_ERR_NONE);
	}
}

// With QUARN_MFX_INTRA_CODING=trail the runtime codes the I frames between
// IDR frames as trailing pictures with intra slices only, which are no
// random access points, and still reports them as I frames: a frame type
// that disagrees with the bitstream, as a real runtime's may.
TEST(RuntimeModes, TrailingIntraFramesAreReportedAsIFrames)
{
	// The variable must be set before the session opens. A fixture's session member would exist
	// before the test body starts, which is why this is a plain TEST. As the guard is declared
	// first it is destroyed last, and the variable stays set for the session's whole life.
	support::ScopedEnv trail("QUARN_MFX_INTRA_CODING", "trail");
	MfxSession session;
	ASSERT_EQ(session.status(), MFX_ERR_NONE);
	EncodeSetup setup;
	setup.gop_pic_size = 10;
	setup.gop_ref_dist = 3;
	setup.idr_interval = 2;
	mfxVideoParam par = MakeEncodeParams(setup);
	ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
	const int frames = 30;
	auto pictures = EncodePattern(session, par, frames, true);
	ASSERT_EQ(pictures.size(), size_t(frames));

	int trailing_intra = 0;
	for (const EncodedPicture &pic : pictures) {
		int vcl = support::first_vcl_type(pic.data);
		// B frames make the output order differ from the display order, so a picture's place in
		// the GOP is taken from its timestamp and not from its index.
		if (pic.pts % 20 == 0) {
			EXPECT_TRUE(pic.frame_type & MFX_FRAMETYPE_IDR) << "pts " << pic.pts;
			EXPECT_TRUE(vcl == support::hevc::kIdrWRadl ||
				    vcl == support::hevc::kIdrNLp);
		} else if (pic.pts % 10 == 0) {
			EXPECT_EQ(pic.frame_type, MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF)
				<< "pts " << pic.pts;
			EXPECT_EQ(vcl, 1) << "TRAIL_R at " << pic.pts;
			// The NAL type alone would also fit a P picture. Looking at the slices proves that the
			// picture really is intra coded.
			EXPECT_TRUE(support::is_intra_only(pic.data));
			trailing_intra++;
		} else {
			EXPECT_FALSE(support::hevc::is_irap(vcl)) << "pts " << pic.pts;
			EXPECT_FALSE(support::hevc::is_rasl(vcl)) << "no leading pictures";
		}
	}
	// Guards against the branch above never being taken, which would let the test pass without
	// checking an intra picture.
	EXPECT_EQ(trailing_intra, 1);
	DecodeCheck check = DecodeAndCompare(ParameterSets(session), pictures, 320, 240);
	EXPECT_EQ(check.decoded, frames);
	EXPECT_EQ(check.errors, 0);
	ASSERT_EQ(MFXVideoENCODE_Close(session), MFX_ERR_NONE);
}

TEST_F(RuntimeTest, CropSizeIsTheCodedPicture)
{
	EncodeSetup setup;
	setup.width = 1366;
	setup.height = 768;
	mfxVideoParam par = MakeEncodeParams(setup);
	// Makes sure there is padding to test: ten columns of the surface, 1376 - 1366, lie outside
	// the crop and must not appear in the decoded picture.
	ASSERT_EQ(par.mfx.FrameInfo.Width, 1376);
	ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
	auto pictures = EncodePattern(session, par, 3);
	DecodeCheck check = DecodeAndCompare(ParameterSets(session), pictures, 1366, 768);
	EXPECT_EQ(check.decoded, 3);
	EXPECT_EQ(check.width, 1366);
	EXPECT_EQ(check.height, 768);
	EXPECT_GT(check.min_psnr_y, 30.0);
}

TEST_F(RuntimeTest, BFramesReorderHoldSurfacesAndDrain)
{
	EncodeSetup setup;
	setup.gop_ref_dist = 3;
	mfxVideoParam par = MakeEncodeParams(setup);
	ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
	mfxFrameAllocRequest request = {};
	ASSERT_EQ(MFXVideoENCODE_QueryIOSurf(session, &par, &request), MFX_ERR_NONE);
	// The suggested count is above the minimum, so a surface is free for each new frame even with
	// the held ones locked.
	SurfacePool pool(par.mfx.FrameInfo, request.NumFrameSuggested);

	OutputBitstream output;
	mfxBitstream &bs = output.bs;
	std::vector<int64_t> pts;
	std::set<uint16_t> types;
	const int frames = 24;
	// One less than the minimum is the number of pictures the encoder keeps back, so the calls
	// below fall into two phases: the first `held_max` only fill the reorder queue, and the later
	// ones each complete a picture.
	int held_max = int(request.NumFrameMin) - 1;
	for (int i = 0; i < frames; i++) {
		mfxFrameSurface1 *surface = pool.Free();
		ASSERT_NE(surface, nullptr);
		// Fill takes an index, which is recovered from the pointer. This relies on the pool
		// storing its surfaces side by side.
		pool.Fill(size_t(surface - &pool[0]), support::make_moving_pattern(320, 240, i));
		surface->Data.TimeStamp = mfxU64(i);
		mfxSyncPoint sync = nullptr;
		mfxStatus sts =
			MFXVideoENCODE_EncodeFrameAsync(session, nullptr, surface, &bs, &sync);
		if (i < held_max) {
			// Frames held back keep their surfaces locked.
			EXPECT_EQ(sts, MFX_ERR_MORE_DATA) << i;
			EXPECT_EQ(sync, nullptr);
			EXPECT_EQ(pool.LockedCount(), size_t(i + 1));
			continue;
		}
		ASSERT_EQ(sts, MFX_ERR_NONE) << i;
		// The frame is read when its operation is synchronised, not
		// before: its surface stays locked until then.
		EXPECT_EQ(pool.LockedCount(), size_t(held_max + 1));
		ASSERT_EQ(MFXVideoCORE_SyncOperation(session, sync, 1000), MFX_ERR_NONE);
		// Each synchronised operation frees one surface, so the count falls from held_max + 1 back
		// to held_max and the pool never runs dry.
		EXPECT_EQ(pool.LockedCount(), size_t(held_max));
		pts.push_back(int64_t(bs.TimeStamp));
		types.insert(bs.FrameType);
		// Resets the bitstream so that the next picture starts with an empty buffer. Otherwise the
		// coded data would pile up behind the earlier pictures.
		bs.DataLength = 0;
	}
	// Draining gives the rest and frees every surface.
	for (;;) {
		// A null surface asks for the pictures still held. During draining MFX_ERR_MORE_DATA
		// changes its meaning from "give me another frame" to "nothing is left", so it ends the
		// loop.
		mfxSyncPoint sync = nullptr;
		mfxStatus sts =
			MFXVideoENCODE_EncodeFrameAsync(session, nullptr, nullptr, &bs, &sync);
		if (sts == MFX_ERR_MORE_DATA)
			break;
		ASSERT_EQ(sts, MFX_ERR_NONE);
		ASSERT_EQ(MFXVideoCORE_SyncOperation(session, sync, 1000), MFX_ERR_NONE);
		pts.push_back(int64_t(bs.TimeStamp));
		bs.DataLength = 0;
	}
	EXPECT_EQ(pool.LockedCount(), 0u);
	ASSERT_EQ(pts.size(), size_t(frames));
	EXPECT_FALSE(std::is_sorted(pts.begin(), pts.end())) << "B pictures come out reordered";
	// Together with the count above, this shows that reordering neither lost nor repeated a
	// timestamp.
	std::set<int64_t> unique(pts.begin(), pts.end());
	EXPECT_EQ(unique.size(), size_t(frames));
	// B pictures may themselves serve as references, so either form of the type is accepted.
	EXPECT_TRUE(types.count(MFX_FRAMETYPE_B) ||
		    types.count(MFX_FRAMETYPE_B | MFX_FRAMETYPE_REF));

	// After draining no new frame is taken.
	mfxSyncPoint sync = nullptr;
	EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session, nullptr, &pool[0], &bs, &sync),
		  MFX_ERR_UNDEFINED_BEHAVIOR);
	// The refused call must not keep a lock on the surface, or the application could never reuse
	// it.
	EXPECT_EQ(pool.LockedCount(), 0u);
}

TEST_F(RuntimeTest, CloseReleasesHeldSurfaces)
{
	EncodeSetup setup;
	// With a distance of 4 the first three frames are all held back, so the pool of three ends up
	// fully locked with no operation to synchronise. Only Close can free the surfaces then, and an
	// encoder that forgot to would leave the application waiting on them for ever.
	setup.gop_ref_dist = 4;
	mfxVideoParam par = MakeEncodeParams(setup);
	ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
	SurfacePool pool(par.mfx.FrameInfo, 3);
	OutputBitstream output;
	mfxBitstream &bs = output.bs;
	for (size_t i = 0; i < pool.size(); i++) {
		mfxSyncPoint sync = nullptr;
		EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session, nullptr, &pool[i], &bs, &sync),
			  MFX_ERR_MORE_DATA);
	}
	EXPECT_EQ(pool.LockedCount(), 3u);
	ASSERT_EQ(MFXVideoENCODE_Close(session), MFX_ERR_NONE);
	EXPECT_EQ(pool.LockedCount(), 0u);
}

TEST_F(RuntimeTest, EncodeFrameAsyncChecksItsArguments)
{
	EncodeSetup setup;
	// A depth of 1 allows a single operation in flight, which makes the busy answer below
	// reachable with two surfaces.
	setup.async_depth = 1;
	mfxVideoParam par = MakeEncodeParams(setup);
	SurfacePool pool(par.mfx.FrameInfo, 2);
	OutputBitstream output;
	mfxBitstream &bs = output.bs;
	mfxSyncPoint sync = nullptr;
	EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session, nullptr, &pool[0], &bs, &sync),
		  MFX_ERR_NOT_INITIALIZED);
	ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);

	// Too little room in the bitstream for a picture.
	mfxBitstream small = bs;
	small.MaxLength = 1000;
	EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session, nullptr, &pool[0], &small, &sync),
		  MFX_ERR_NOT_ENOUGH_BUFFER);
	EXPECT_EQ(pool.LockedCount(), 0u);

	// A surface without memory.
	mfxFrameSurface1 empty = pool[1];
	empty.Data.Y = nullptr;
	EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session, nullptr, &empty, &bs, &sync),
		  MFX_ERR_NULL_PTR);

	// With an async depth of 1 a second operation waits for the first.
	ASSERT_EQ(MFXVideoENCODE_EncodeFrameAsync(session, nullptr, &pool[0], &bs, &sync),
		  MFX_ERR_NONE);
	mfxSyncPoint second = nullptr;
	EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session, nullptr, &pool[1], &bs, &second),
		  MFX_WRN_DEVICE_BUSY);
	// A busy answer takes nothing: no sync point is given and the surface stays unlocked, so the
	// caller can submit the same frame again later.
	EXPECT_EQ(second, nullptr);
	EXPECT_EQ(pool[1].Data.Locked, 0);
	ASSERT_EQ(MFXVideoCORE_SyncOperation(session, sync, 1000), MFX_ERR_NONE);
	EXPECT_GT(bs.DataLength, 0u);
	// A sync point is completed once.
	EXPECT_EQ(MFXVideoCORE_SyncOperation(session, sync, 1000), MFX_ERR_NOT_FOUND);
}

TEST_F(RuntimeTest, ControlForcesAnIdrPicture)
{
	mfxVideoParam par = MakeEncodeParams({});
	ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
	// One surface is enough, because each operation is synchronised, and the surface thereby
	// released, before the next frame is submitted.
	SurfacePool pool(par.mfx.FrameInfo, 1);
	OutputBitstream output;
	mfxBitstream &bs = output.bs;
	std::vector<uint16_t> types;
	for (int i = 0; i < 4; i++) {
		// A frame type of 0 leaves the choice to the encoder. The control is cleared for each
		// frame, and the fourth picture, a P again, shows that the forced type applies to a single
		// frame.
		mfxEncodeCtrl ctrl = {};
		if (i == 2)
			ctrl.FrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_IDR | MFX_FRAMETYPE_REF;
		mfxSyncPoint sync = nullptr;
		ASSERT_EQ(MFXVideoENCODE_EncodeFrameAsync(session, &ctrl, &pool[0], &bs, &sync),
			  MFX_ERR_NONE);
		ASSERT_EQ(MFXVideoCORE_SyncOperation(session, sync, 1000), MFX_ERR_NONE);
		types.push_back(bs.FrameType);
		bs.DataLength = 0;
	}
	const uint16_t idr = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
	const uint16_t p = MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF;
	EXPECT_EQ(types, (std::vector<uint16_t>{idr, p, idr, p}));
}

// Bits per second of the pictures, from their count at the frame rate.
double Kbps(const std::vector<EncodedPicture> &pictures, double fps)
{
	size_t bytes = 0;
	for (const EncodedPicture &pic : pictures)
		bytes += pic.data.size();
	// Example: 120 pictures at 30 fps last 4 s, so 200,000 bytes give 1,600,000 bits / 4 / 1000 =
	// 400 kbit/s. An empty list gives 0/0, a NaN, which fails the comparisons made with the
	// result.
	return bytes * 8.0 / (pictures.size() / fps) / 1000.0;
}

TEST_F(RuntimeTest, RateControlMeetsItsTargets)
{
	struct Case {
		uint16_t method, kbps;
	};
	for (Case c : {Case{MFX_RATECONTROL_CBR, 400}, Case{MFX_RATECONTROL_CBR, 1200},
		       Case{MFX_RATECONTROL_VBR, 800}, Case{MFX_RATECONTROL_AVBR, 800}}) {
		EncodeSetup setup;
		setup.rate_control = c.method;
		setup.kbps = c.kbps;
		setup.max_kbps = c.kbps;
		setup.gop_pic_size = 60;
		mfxVideoParam par = MakeEncodeParams(setup);
		ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
		auto pictures = EncodePattern(session, par, 120);
		double kbps = Kbps(pictures, 30.0);
		// A quarter either way is allowed: for 400 kbit/s the result may lie between 300 and 500.
		EXPECT_NEAR(kbps, c.kbps, c.kbps * 0.25) << "method " << c.method;
		ASSERT_EQ(MFXVideoENCODE_Close(session), MFX_ERR_NONE);
	}
}

TEST_F(RuntimeTest, ConstantQpFollowsTheQuantisers)
{
	std::vector<double> sizes, quality;
	// The two quantisers lie far apart, so the checks can compare the runs with each other by wide
	// margins and need no exact sizes, which may shift with the encoder.
	for (uint16_t qp : {16, 40}) {
		EncodeSetup setup;
		setup.qp = qp;
		mfxVideoParam par = MakeEncodeParams(setup);
		ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
		auto pictures = EncodePattern(session, par, 10);
		sizes.push_back(Kbps(pictures, 30.0));
		quality.push_back(
			DecodeAndCompare(ParameterSets(session), pictures, 320, 240).min_psnr_y);
		ASSERT_EQ(MFXVideoENCODE_Close(session), MFX_ERR_NONE);
	}
	EXPECT_GT(sizes[0], 3 * sizes[1]) << sizes[0] << " vs " << sizes[1];
	EXPECT_GT(quality[0], quality[1] + 5) << quality[0] << " vs " << quality[1];
}

// The frame is read when the operation is synchronised: what the surface
// holds then is what is encoded.
TEST_F(RuntimeTest, PixelsAreReadWhenTheOperationIsSynchronised)
{
	mfxVideoParam par = MakeEncodeParams({});
	ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
	SurfacePool pool(par.mfx.FrameInfo, 1);
	OutputBitstream output;
	mfxBitstream &bs = output.bs;

	pool.Fill(0, support::make_moving_pattern(320, 240, 0));
	// 7 is also the number of the pattern drawn after submission. The picture is thus labelled as
	// the second content, while the surface holds pattern 0 when it is submitted.
	pool[0].Data.TimeStamp = 7;
	mfxSyncPoint sync = nullptr;
	ASSERT_EQ(MFXVideoENCODE_EncodeFrameAsync(session, nullptr, &pool[0], &bs, &sync),
		  MFX_ERR_NONE);
	EXPECT_EQ(pool[0].Data.Locked, 1) << "the runtime holds the surface until then";
	EXPECT_EQ(bs.DataLength, 0u);
	// Overwrites the surface while the runtime has it locked, which an application must not do.
	// The test does it to find out when the pixels are read.
	pool.Fill(0, support::make_moving_pattern(320, 240, 7));
	ASSERT_EQ(MFXVideoCORE_SyncOperation(session, sync, 1000), MFX_ERR_NONE);
	EXPECT_EQ(pool[0].Data.Locked, 0);
	EXPECT_EQ(bs.TimeStamp, 7u);

	EncodedPicture picture{std::vector<uint8_t>(bs.Data, bs.Data + bs.DataLength), 7,
			       bs.FrameType};
	// A single picture can be decoded alone because the first one of a stream is an IDR picture.
	DecodeCheck check = DecodeAndCompare(ParameterSets(session), {picture}, 320, 240);
	EXPECT_EQ(check.decoded, 1);
	EXPECT_GT(check.min_psnr_y, 35.0) << "the picture is the frame the surface held at sync";
}

TEST(RuntimeInitWarning, InitAnswersTheWarningItIsToldTo)
{
	for (auto [name, status] :
	     {std::pair{"partial-acceleration", MFX_WRN_PARTIAL_ACCELERATION},
	      std::pair{"incompatible-video-param", MFX_WRN_INCOMPATIBLE_VIDEO_PARAM}}) {
		// Set before the session opens, and restored at the end of each round, so the second
		// warning does not meet the first.
		support::ScopedEnv warning("QUARN_MFX_INIT_WARNING", name);
		MfxSession session;
		ASSERT_EQ(session.status(), MFX_ERR_NONE);
		mfxVideoParam par = MakeEncodeParams({});
		// Media SDK warnings are positive and errors negative. A caller that takes anything but
		// MFX_ERR_NONE for a failure would give up an encoder that works.
		EXPECT_EQ(MFXVideoENCODE_Init(session, &par), status) << name;
		// The encoder is open all the same.
		EXPECT_EQ(EncodePattern(session, par, 2).size(), 2u);
	}
}

// The device handle: one initialised VA display per session, as the runtimes
// of Intel GPUs on Linux take it.
class RuntimeDeviceTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Without a display the test is skipped rather than failed, since this depends on the
		// machine. TearDown still runs after a skip, hence its null check.
		display = make_test_va_display();
		if (!display)
			GTEST_SKIP() << "no X display or no test VA driver";
	}
	void TearDown() override
	{
		if (display)
			vaTerminate(display);
	}
	// Owned by the fixture. The tests open their sessions as locals of the body, so a session is
	// gone before TearDown terminates the display it was given.
	void *display = nullptr;
};

TEST_F(RuntimeDeviceTest, SetHandleTakesOneInitialisedVaDisplay)
{
	MfxSession session;
	ASSERT_EQ(session.status(), MFX_ERR_NONE);
	mfxHDL got = nullptr;
	EXPECT_EQ(MFXVideoCORE_GetHandle(session, MFX_HANDLE_VA_DISPLAY, &got), MFX_ERR_NOT_FOUND);
	// The refusals here and below must not use up the one chance to set a device: the valid
	// display is still accepted afterwards.
	EXPECT_EQ(MFXVideoCORE_SetHandle(session, MFX_HANDLE_D3D11_DEVICE, display),
		  MFX_ERR_UNSUPPORTED);
	EXPECT_EQ(MFXVideoCORE_SetHandle(session, MFX_HANDLE_VA_DISPLAY, nullptr),
		  MFX_ERR_NULL_PTR);
	// Something that is no VA display, and a display libva has not
	// initialised (no driver behind it).
	std::vector<uint8_t> not_a_display(256, 0);
	EXPECT_EQ(MFXVideoCORE_SetHandle(session, MFX_HANDLE_VA_DISPLAY, not_a_display.data()),
		  MFX_ERR_INVALID_HANDLE);
	VADisplay uninitialised = vaGetDisplayDRM(-1);
	ASSERT_NE(uninitialised, nullptr);
	EXPECT_EQ(MFXVideoCORE_SetHandle(session, MFX_HANDLE_VA_DISPLAY, uninitialised),
		  MFX_ERR_INVALID_HANDLE);
	vaTerminate(uninitialised);

	EXPECT_EQ(MFXVideoCORE_SetHandle(session, MFX_HANDLE_VA_DISPLAY, display), MFX_ERR_NONE);
	EXPECT_EQ(MFXVideoCORE_GetHandle(session, MFX_HANDLE_VA_DISPLAY, &got), MFX_ERR_NONE);
	// The session hands back the very handle it was given.
	EXPECT_EQ(got, display);
	// Even the same display is refused a second time, so callers cannot set it again just to be
	// sure.
	EXPECT_EQ(MFXVideoCORE_SetHandle(session, MFX_HANDLE_VA_DISPLAY, display),
		  MFX_ERR_UNDEFINED_BEHAVIOR)
		<< "a session's device is set once";
}

TEST_F(RuntimeDeviceTest, ALegacySessionRefusesQueryAndInitUntilItHasADisplay)
{
	// Has to come before the session, so that the runtime opens with the requirement in force.
	support::ScopedEnv legacy("QUARN_MFX_REQUIRE_VA_DISPLAY", "1");
	MfxSession session;
	ASSERT_EQ(session.status(), MFX_ERR_NONE);
	mfxVideoParam par = MakeEncodeParams({});
	mfxVideoParam out = par;
	mfxFrameAllocRequest request = {};
	EXPECT_EQ(MFXVideoENCODE_Query(session, &par, &out), MFX_ERR_NOT_INITIALIZED);
	EXPECT_EQ(MFXVideoENCODE_QueryIOSurf(session, &par, &request), MFX_ERR_NOT_INITIALIZED);
	EXPECT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NOT_INITIALIZED);

	// Setting the display lifts the refusal in the same session. The earlier failures leave no
	// trace, and the three calls now succeed with the same parameters.
	ASSERT_EQ(MFXVideoCORE_SetHandle(session, MFX_HANDLE_VA_DISPLAY, display), MFX_ERR_NONE);
	EXPECT_EQ(MFXVideoENCODE_Query(session, &par, &out), MFX_ERR_NONE);
	EXPECT_EQ(MFXVideoENCODE_QueryIOSurf(session, &par, &request), MFX_ERR_NONE);
	EXPECT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
	EXPECT_EQ(EncodePattern(session, par, 2).size(), 2u);
}

} // namespace
} // namespace quarn::qsvtest
