// Settings of the NVENC HEVC encoder: what each setting becomes in the NVENC
// configuration the driver receives, and every hand-over to the FFmpeg NVENC
// encoder (in the libobs double: creation under the real libobs always hands
// over here). The defaults and the property sheet are tested in the real
// host (nvenc_properties_test.cpp).
#include "nvenc_module_environment.h"

#include "quarn_d3d11_control.h"
#include "quarn_dxgi_control.h"
#include "quarn_nvenc_control.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <variant>

using namespace nvenc_test;

namespace {

// Set up during static initialization, so the pointer is ready before a test body calls info().
// The case tables below are also built during static initialization, so they must not call info()
// themselves.
ModuleEnvironment *environment = install_module_environment(true);

const obs_encoder_info *info()
{
	return environment->info();
}

using Value = std::variant<long long, const char *, bool>;

// One setting to override. The alternative held by the variant picks the obs_data setter in
// apply(), so integers are written as 23LL to select long long exactly and not compete with bool.
struct Setting {
	const char *key;
	Value value;
};

// Writes the listed keys over what the settings already hold and leaves the other keys alone, so a
// case with an empty list tests the defaults. The last branch can use std::get<bool> without a
// check because the other two alternatives are already ruled out.
void apply(obs_data_t *settings, const std::vector<Setting> &values)
{
	for (const Setting &s : values) {
		if (auto *i = std::get_if<long long>(&s.value))
			obs_data_set_int(settings, s.key, *i);
		else if (auto *t = std::get_if<const char *>(&s.value))
			obs_data_set_string(settings, s.key, *t);
		else
			obs_data_set_bool(settings, s.key, std::get<bool>(s.value));
	}
}

using SettingsTest = ModuleTest;

// ---------------------------------------------------------------------------
// What the driver receives

struct Expect {
	// The member defaults describe the outcome of untouched settings, so a case names just its
	// differences. Designated initializers must follow the declaration order here, so moving a
	// member can stop the cases from compiling.
	const GUID *preset = &NV_ENC_PRESET_HQ_GUID;
	NV_ENC_PARAMS_RC_MODE rc = NV_ENC_PARAMS_RC_CBR;
	uint32_t qp = 0; // checked for CONSTQP
	// In bits per second, while the settings count in thousands: the default bitrate 2500 becomes
	// 2500000. The CBR cases expect the maximum to equal the average. VBR takes the maximum from
	// max_bitrate, and the constant-QP cases expect 0 for both.
	uint32_t average = 2500000, max = 2500000;
	// In frames. A positive keyint_sec is turned into frames at the video's rate and cut to a
	// whole number: 2 s at 30000/1001 is 59.94, so 59. The default and a negative value both give
	// 250.
	uint32_t gop = 250;
	// The distance between P frames, which is the number of B frames plus one: the default bf of 2
	// gives 3, and bf 0 gives 1.
	int interval_p = 3;
	bool lookahead = false;
	uint32_t depth = 4; // the driver's presets declare 4 with look-ahead off
	// Stands for both the spatial and the temporal AQ flag, which are expected to switch together.
	bool aq = true;
	const GUID *profile = &NV_ENC_HEVC_PROFILE_FREXT_GUID;
	// Expected with both CBR modes, and off with VBR, VBR_HQ and constant QP.
	bool buffering_sei = true;
	uint32_t pool = 12; // frameIntervalP + look-ahead depth + 5
	// Pieces of text that must occur in the log. The tabs and padding are part of the match.
	std::vector<std::string> log = {};
};

struct MappingCase {
	// Also used as the suffix of the gtest test name, so it must be unique in the suite and made
	// of letters, digits and underscores.
	const char *name;
	std::vector<Setting> settings;
	Expect expect;
	// These trailing members are filled by position in the table. A case that changes a later one
	// has to spell out those before it, as lookahead_unsupported does with 30, 1 and then 0.
	uint32_t fps_num = 30, fps_den = 1;
	int lookahead_cap = 1, temporal_aq_cap = 1;
	int preset_depth = -1; // the look-ahead depth the presets declare; -1 their own
};

// gtest finds this overload through the argument's namespace and prints the case name in failure
// messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const MappingCase &c, std::ostream *os)
{
	*os << c.name;
}

class MappingTest : public SettingsTest, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(MappingTest, DriverReceivesTheMappedConfiguration)
{
	const MappingCase &c = GetParam();
	// Set for every case, the default values included, so that a capability or depth changed by
	// one case does not carry over to the next. This has to come before create(), which produces
	// the configuration checked below.
	quarn_nvenc_set_cap(NV_ENC_CAPS_SUPPORT_LOOKAHEAD, c.lookahead_cap);
	quarn_nvenc_set_cap(NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ, c.temporal_aq_cap);
	quarn_nvenc_set_preset_lookahead_depth(c.preset_depth);
	EncoderRun run(info(), 320, 240, c.fps_num, c.fps_den);
	apply(run.settings(), c.settings);
	ASSERT_TRUE(run.create()) << log_text();

	// What the driver double recorded for the session just created. The checks read this record
	// and not the module's own state.
	quarn_nvenc_record r = last_record();
	const Expect &e = c.expect;
	const NV_ENC_INITIALIZE_PARAMS &p = r.params;
	const NV_ENC_CONFIG &cfg = r.config;
	const NV_ENC_CONFIG_HEVC &hevc = cfg.encodeCodecConfig.hevcConfig;

	EXPECT_TRUE(IsEqualGUID(&p.encodeGUID, &NV_ENC_CODEC_HEVC_GUID));
	EXPECT_TRUE(IsEqualGUID(&p.presetGUID, e.preset)) << "preset GUID";
	EXPECT_EQ(p.encodeWidth, 320u);
	EXPECT_EQ(p.encodeHeight, 240u);
	// The aspect ratio fields carry the plain picture size, and the maximum size equals the
	// current one.
	EXPECT_EQ(p.darWidth, 320u);
	EXPECT_EQ(p.darHeight, 240u);
	EXPECT_EQ(p.maxEncodeWidth, 320u);
	EXPECT_EQ(p.maxEncodeHeight, 240u);
	// The rate must arrive as the same fraction the host gave, such as 30000/1001, not rounded to
	// 30.
	EXPECT_EQ(p.frameRateNum, c.fps_num);
	EXPECT_EQ(p.frameRateDen, c.fps_den);
	EXPECT_EQ(p.enableEncodeAsync, 1u);
	EXPECT_EQ(p.enablePTD, 1u);

	EXPECT_EQ(cfg.rcParams.rateControlMode, e.rc);
	// One QP serves P, B and intra frames alike. In the other modes e.qp is just its default and
	// says nothing about the result.
	if (e.rc == NV_ENC_PARAMS_RC_CONSTQP) {
		EXPECT_EQ(cfg.rcParams.constQP.qpInterP, e.qp);
		EXPECT_EQ(cfg.rcParams.constQP.qpInterB, e.qp);
		EXPECT_EQ(cfg.rcParams.constQP.qpIntra, e.qp);
	}
	EXPECT_EQ(cfg.rcParams.averageBitRate, e.average);
	EXPECT_EQ(cfg.rcParams.maxBitRate, e.max);
	EXPECT_EQ(cfg.gopLength, e.gop);
	// The IDR period equals the GOP length, so the two must change together if the keyframe
	// interval is handled differently.
	EXPECT_EQ(hevc.idrPeriod, e.gop);
	EXPECT_EQ(cfg.frameIntervalP, e.interval_p);
	EXPECT_EQ(cfg.rcParams.enableLookahead, e.lookahead ? 1u : 0u);
	// Checked with look-ahead off as well, because the depth left in the configuration still
	// counts towards the pool size.
	EXPECT_EQ(cfg.rcParams.lookaheadDepth, e.depth);
	EXPECT_EQ(cfg.rcParams.enableAQ, e.aq ? 1u : 0u);
	EXPECT_EQ(cfg.rcParams.enableTemporalAQ, e.aq ? 1u : 0u);
	EXPECT_TRUE(IsEqualGUID(&cfg.profileGUID, e.profile)) << "profile GUID";
	EXPECT_EQ(hevc.repeatSPSPPS, 1u);
	EXPECT_EQ(hevc.outputBufferingPeriodSEI, e.buffering_sei ? 1u : 0u);
	EXPECT_EQ(hevc.outputPictureTimingSEI, 1u);
	// Bitstream buffers, registered textures and completion events come in equal numbers. The
	// default is 3 + 4 + 5 = 12.
	EXPECT_EQ(r.buffers, e.pool) << "bitstream pool";
	EXPECT_EQ(r.registrations, e.pool) << "texture pool";
	EXPECT_EQ(r.events, e.pool);

	for (const std::string &line : e.log)
		EXPECT_TRUE(log_has(line)) << "log lacks \"" << line << "\"\n" << log_text();
}

// Names are matched without regard to case, as "cbr", "LL" and "MAIN10" show, and an unknown
// preset falls back to the default one. "mq" keeps the HQ preset GUID but selects the two-pass
// rate control modes. Lossless replaces the preset with a lossless one: the HP variant for "hp"
// and "llhp", the default variant for "hq". The pool follows its formula: four B frames give 5 + 4
// + 5 = 14, look-ahead gives 3 + 8 + 5 = 16, and a preset depth of 0 gives 3 + 0 + 5 = 8.
INSTANTIATE_TEST_SUITE_P(
	Settings, MappingTest,
	::testing::Values(
		MappingCase{"defaults",
			    {},
			    {.log = {"\trate_control: CBR\n", "\t2-pass:       false\n",
				     "\tpsycho_aq:    true\n"}}},
		MappingCase{"cbr_lower_case",
			    {{"rate_control", "cbr"}, {"bitrate", 4000LL}},
			    {.average = 4000000, .max = 4000000}},
		MappingCase{"mq_cbr",
			    {{"preset", "mq"}},
			    {.rc = NV_ENC_PARAMS_RC_CBR_LOWDELAY_HQ,
			     .log = {"\t2-pass:       true\n"}}},
		MappingCase{
			"mq_vbr",
			{{"preset", "mq"}, {"rate_control", "VBR"}},
			{.rc = NV_ENC_PARAMS_RC_VBR_HQ, .max = 5000000, .buffering_sei = false}},
		MappingCase{"hq_vbr",
			    {{"rate_control", "VBR"}, {"max_bitrate", 8000LL}},
			    {.rc = NV_ENC_PARAMS_RC_VBR, .max = 8000000, .buffering_sei = false}},
		MappingCase{"cqp",
			    {{"rate_control", "CQP"}, {"cqp", 23LL}, {"preset", "hp"}},
			    {.preset = &NV_ENC_PRESET_HP_GUID,
			     .rc = NV_ENC_PARAMS_RC_CONSTQP,
			     .qp = 23,
			     .average = 0,
			     .max = 0,
			     .buffering_sei = false,
			     .log = {"\tbitrate:      0\n", "\tcqp:          23\n"}}},
		MappingCase{"lossless_llhp",
			    {{"rate_control", "lossless"}, {"preset", "llhp"}},
			    {.preset = &NV_ENC_PRESET_LOSSLESS_HP_GUID,
			     .rc = NV_ENC_PARAMS_RC_CONSTQP,
			     .qp = 0,
			     .average = 0,
			     .max = 0,
			     .buffering_sei = false,
			     .log = {"\tcqp:          0\n"}}},
		MappingCase{"lossless_hq",
			    {{"rate_control", "lossless"}},
			    {.preset = &NV_ENC_PRESET_LOSSLESS_DEFAULT_GUID,
			     .rc = NV_ENC_PARAMS_RC_CONSTQP,
			     .average = 0,
			     .max = 0,
			     .buffering_sei = false}},
		MappingCase{"lossless_hp",
			    {{"rate_control", "Lossless"}, {"preset", "hp"}},
			    {.preset = &NV_ENC_PRESET_LOSSLESS_HP_GUID,
			     .rc = NV_ENC_PARAMS_RC_CONSTQP,
			     .average = 0,
			     .max = 0,
			     .buffering_sei = false}},
		MappingCase{"preset_default",
			    {{"preset", "default"}},
			    {.preset = &NV_ENC_PRESET_DEFAULT_GUID}},
		MappingCase{"preset_unknown",
			    {{"preset", "turbo"}},
			    {.preset = &NV_ENC_PRESET_DEFAULT_GUID}},
		MappingCase{"preset_ll",
			    {{"preset", "LL"}},
			    {.preset = &NV_ENC_PRESET_LOW_LATENCY_DEFAULT_GUID}},
		MappingCase{"preset_llhq",
			    {{"preset", "llhq"}},
			    {.preset = &NV_ENC_PRESET_LOW_LATENCY_HQ_GUID}},
		MappingCase{"preset_llhp",
			    {{"preset", "llhp"}},
			    {.preset = &NV_ENC_PRESET_LOW_LATENCY_HP_GUID}},
		MappingCase{"keyint_ntsc",
			    {{"keyint_sec", 2LL}},
			    {.gop = 59, .log = {"\tkeyint:       59\n"}},
			    30000,
			    1001},
		MappingCase{"keyint_negative", {{"keyint_sec", -3LL}}, {.gop = 250}},
		MappingCase{"lookahead",
			    {{"lookahead", true}},
			    {.lookahead = true,
			     .depth = 8,
			     .pool = 16,
			     .log = {"\tlookahead:    true\n"}}},
		MappingCase{"lookahead_unsupported",
			    {{"lookahead", true}},
			    {.log = {"\tlookahead:    false\n"}},
			    30,
			    1,
			    0},
		MappingCase{"psycho_aq_off",
			    {{"psycho_aq", false}},
			    {.aq = false, .log = {"\tpsycho_aq:    false\n"}}},
		// without temporal AQ the preset's (off) values stay
		MappingCase{"psycho_aq_unsupported", {}, {.aq = false}, 30, 1, 1, 0},
		MappingCase{"profile_main",
			    {{"profile", "main"}},
			    {.profile = &NV_ENC_HEVC_PROFILE_MAIN_GUID}},
		MappingCase{"profile_main10",
			    {{"profile", "MAIN10"}},
			    {.profile = &NV_ENC_HEVC_PROFILE_MAIN10_GUID}},
		MappingCase{"profile_frext",
			    {{"profile", "frext"}},
			    {.profile = &NV_ENC_HEVC_PROFILE_FREXT_GUID}},
		MappingCase{"no_bframes",
			    {{"bf", 0LL}},
			    {.interval_p = 1, .pool = 10, .log = {"\tb-frames:     0\n"}}},
		MappingCase{"four_bframes", {{"bf", 4LL}}, {.interval_p = 5, .pool = 14}},
		// the pool follows whatever depth the preset leaves
		MappingCase{"preset_depth_zero", {}, {.depth = 0, .pool = 8}, 30, 1, 1, 1, 0},
		MappingCase{"preset_depth_zero_lookahead",
			    {{"lookahead", true}},
			    {.lookahead = true, .depth = 8, .pool = 16},
			    30,
			    1,
			    1,
			    1,
			    0}),
	[](const auto &param) { return std::string(param.param.name); });

// The whole block is one search string, so a missing, reordered or interleaved line breaks the
// match. It shows resolved values: keyint is the GOP length in frames, not the seconds from the
// setting. The cqp line keeps its 20 although CBR is in use, while the cqp case above logs a
// bitrate of 0.
TEST_F(SettingsTest, SettingsLogIsOneRecordOfTheChoices)
{
	EncoderRun run(info());
	ASSERT_TRUE(run.create()) << log_text();
	EXPECT_TRUE(log_has("[tarn-nvenc: 'nvenc test'] settings:\n"
			    "\trate_control: CBR\n"
			    "\tbitrate:      2500\n"
			    "\tcqp:          20\n"
			    "\tkeyint:       250\n"
			    "\tpreset:       hq\n"
			    "\tprofile:      high\n"
			    "\twidth:        320\n"
			    "\theight:       240\n"
			    "\t2-pass:       false\n"
			    "\tb-frames:     2\n"
			    "\tlookahead:    false\n"
			    "\tpsycho_aq:    true\n"))
		<< log_text();
}

struct VuiCase {
	video_colorspace colorspace;
	video_range_type range;
	// Values expected in the stream's colour description. The matrix depends on the colour space
	// alone: 5 for 601 and 1 for 709, whatever the range.
	uint32_t full_range, matrix;
};

TEST_F(SettingsTest, ColourDescriptionFollowsTheHostVideo)
{
	// Each colour space is paired with each range, so a mapping that mixed up the two inputs would
	// fail at least one row.
	const VuiCase cases[] = {
		{VIDEO_CS_601, VIDEO_RANGE_FULL, 1, 5},
		{VIDEO_CS_709, VIDEO_RANGE_PARTIAL, 0, 1},
		{VIDEO_CS_709, VIDEO_RANGE_FULL, 1, 1},
		{VIDEO_CS_601, VIDEO_RANGE_PARTIAL, 0, 5},
	};
	for (const VuiCase &c : cases) {
		EncoderRun run(info());
		// Changed before create(), since the colour description is checked in the configuration
		// recorded at creation.
		run.fake().video.colorspace = c.colorspace;
		run.fake().video.range = c.range;
		ASSERT_TRUE(run.create()) << log_text();
		const auto &vui =
			last_record().config.encodeCodecConfig.hevcConfig.hevcVUIParameters;
		EXPECT_EQ(vui.videoSignalTypePresentFlag, 1u);
		EXPECT_EQ(vui.videoFullRangeFlag, c.full_range);
		EXPECT_EQ(vui.colourDescriptionPresentFlag, 1u);
		// Primaries and transfer stay at 1 for 601 video too; just the matrix and the range flag
		// follow the host.
		EXPECT_EQ(vui.colourPrimaries, 1u);
		EXPECT_EQ(vui.transferCharacteristics, 1u);
		EXPECT_EQ(vui.colourMatrix, c.matrix);
	}
}

// ---------------------------------------------------------------------------
// Hand-over to the FFmpeg NVENC encoder

struct FallbackCase {
	const char *name;
	// Runs after the EncoderRun is built and before creation, so it can change the settings, the
	// fake encoder, the host double, the environment or the driver double.
	std::function<void(EncoderRun &)> setup;
	const char *log; // expected error line (after the name prefix), or ""
	// Whether the driver double is expected to have recorded a session. It is false for a refused
	// open too, because no session came into being.
	bool opens_session;
};

void PrintTo(const FallbackCase &c, std::ostream *os)
{
	*os << c.name;
}

class FallbackTest : public SettingsTest, public ::testing::WithParamInterface<FallbackCase> {
protected:
	void TearDown() override
	{
		SettingsTest::TearDown();
		// Some cases point these variables at a missing library or a failing factory. The
		// environment belongs to the process, so leaving them set would make later tests fall back
		// as well.
		for (const char *name : {"QUARN_D3D11_LIBRARY", "QUARN_DXGI_FACTORY"})
			unsetenv(name);
		// Comes after the loop, which would otherwise remove any of these variables that it sets.
		use_stand_ins();
	}
};

TEST_P(FallbackTest, CreationHandsOverAndLeavesNothingBehind)
{
	const FallbackCase &c = GetParam();
	struct quarn_d3d11_stats before, after;
	// A baseline, so the comparison at the end finds what this creation left behind without
	// assuming that the counts start at zero.
	quarn_d3d11_get_stats(&before);
	{
		// The inner scope destroys the run before the records and counters are read, so its own
		// objects cannot distort them.
		EncoderRun run(info());
		c.setup(run);
		// Calls the callback directly because the returned pointer itself matters: the module has
		// to pass on exactly what the host's reroute answered, not just any non-null value.
		void *created = info()->create(run.settings(), as_encoder(run.fake()));
		EXPECT_EQ(created, reroute_result());
		// Must be an ASSERT, since the next line indexes the first element.
		ASSERT_EQ(host().reroutes.size(), 1u);
		EXPECT_EQ(host().reroutes[0], "ffmpeg_nvenc");
	}
	// An expected error must be logged exactly once, under the encoder's name. Cases without one
	// are ordinary hand-overs, such as scaling or a second GPU, and must not log a single line
	// with the module's prefix.
	if (*c.log) {
		EXPECT_EQ(log_count(std::string("[tarn-nvenc: 'nvenc test'] ") + c.log), 1u)
			<< log_text();
	} else {
		EXPECT_EQ(log_count("[tarn-nvenc"), 0u) << log_text();
	}

	size_t records = quarn_nvenc_record_count();
	EXPECT_EQ(records > records_before, c.opens_session);
	// Looks at the sessions recorded since the count in records_before. Records outlive their
	// sessions, so a closed session can still be examined here.
	for (size_t i = records_before; i < records; i++) {
		quarn_nvenc_record r{};
		quarn_nvenc_get_record(i, &r);
		EXPECT_FALSE(r.open) << "the session was destroyed";
		EXPECT_EQ(r.buffers + r.events + r.registrations + r.mapped, 0u)
			<< "what was made was released first";
	}
	quarn_d3d11_get_stats(&after);
	EXPECT_EQ(after.devices, before.devices);
	EXPECT_EQ(after.textures, before.textures);
}

// The expected lines quote the failing call with its argument names, such as
// "nvEncCreateBitstreamBuffer(enc->session, &buf)", so renaming those variables in the module
// changes the text to match. Most driver failures are injected, but initialize_refused asks for 9
// B frames and relies on the driver double to reject the parameters itself.
INSTANTIATE_TEST_SUITE_P(
	Creation, FallbackTest,
	::testing::Values(
		FallbackCase{"second_gpu",
			     [](EncoderRun &r) { obs_data_set_int(r.settings(), "gpu", 1); }, "",
			     false},
		FallbackCase{"scaling", [](EncoderRun &r) { r.fake().scaling = true; }, "", false},
		FallbackCase{"no_nv12_textures", [](EncoderRun &) { host().nv12_textures = false; },
			     "", false},
		FallbackCase{"create_instance",
			     [](EncoderRun &) {
				     // This is the creation of the function table for one encoder, the call with
				     // &init in its log line. The one-time call with &nv is tested in
				     // nvenc_support_test.cpp.
				     quarn_nvenc_fail("NvEncodeAPICreateInstance",
						      NV_ENC_ERR_GENERIC, 0);
			     },
			     "nvenc_create: nv_create_instance(&init) failed: 20 "
			     "(NV_ENC_ERR_GENERIC)",
			     false},
		FallbackCase{"no_d3d11_library",
			     [](EncoderRun &) {
				     setenv("QUARN_D3D11_LIBRARY", "/nonexistent/libd3d11.so", 1);
			     },
			     "Failed to load /nonexistent/libd3d11.so", false},
		FallbackCase{"no_d3d11_procedure",
			     [](EncoderRun &) {
				     // This library exists and loads but is not the D3D11 one, so the failure
				     // moves from opening the library to looking up its procedures.
				     setenv("QUARN_D3D11_LIBRARY",
					    platform_lib("libquarn-dxgi.so").c_str(), 1);
			     },
			     "Failed to load D3D11/DXGI procedures", false},
		FallbackCase{"no_factory",
			     [](EncoderRun &) { setenv("QUARN_DXGI_FACTORY", "fail", 1); },
			     "init_d3d11: CreateDXGIFactory1 failed: 0x887A0004", false},
		FallbackCase{"no_adapter", [](EncoderRun &) { quarn_dxgi_set_adapters(""); },
			     "init_d3d11: EnumAdapters failed: 0x887A0002", false},
		FallbackCase{"open_session",
			     [](EncoderRun &) {
				     quarn_nvenc_fail("nvEncOpenEncodeSessionEx",
						      NV_ENC_ERR_UNSUPPORTED_DEVICE, 0);
			     },
			     "init_session: nv.nvEncOpenEncodeSessionEx(&params, "
			     "&enc->session) failed: 2 "
			     "(NV_ENC_ERR_UNSUPPORTED_DEVICE)",
			     false},
		FallbackCase{"preset_config",
			     [](EncoderRun &) {
				     // The session is already open at this point, so creation must destroy it
				     // before handing over.
				     quarn_nvenc_fail("nvEncGetEncodePresetConfig",
						      NV_ENC_ERR_INVALID_PARAM, 0);
			     },
			     "init_encoder: nvEncGetEncodePresetConfig failed: 8 "
			     "(NV_ENC_ERR_INVALID_PARAM)",
			     true},
		FallbackCase{"initialize_refused",
			     [](EncoderRun &r) { obs_data_set_int(r.settings(), "bf", 9); },
			     "init_encoder: nv.nvEncInitializeEncoder(enc->session, "
			     "params) failed: 8 (NV_ENC_ERR_INVALID_PARAM)",
			     true},
		FallbackCase{"bitstream_buffer",
			     [](EncoderRun &) {
				     quarn_nvenc_fail("nvEncCreateBitstreamBuffer",
						      NV_ENC_ERR_OUT_OF_MEMORY, 3);
			     },
			     "nv_bitstream_init: nv.nvEncCreateBitstreamBuffer("
			     "enc->session, &buf) failed: 10 "
			     "(NV_ENC_ERR_OUT_OF_MEMORY)",
			     true},
		FallbackCase{"async_event",
			     [](EncoderRun &) {
				     // Buffer creation and event registration both report from nv_bitstream_init,
				     // so a failure here must also release the bitstream buffers already made.
				     quarn_nvenc_fail("nvEncRegisterAsyncEvent",
						      NV_ENC_ERR_INVALID_EVENT, 2);
			     },
			     "nv_bitstream_init: nv.nvEncRegisterAsyncEvent("
			     "enc->session, &params) failed: 7 "
			     "(NV_ENC_ERR_INVALID_EVENT)",
			     true},
		FallbackCase{"register_resource",
			     [](EncoderRun &) {
				     // A failure at this stage involves both sides: the driver's registrations
				     // must drop to zero and the D3D11 texture count must return to its baseline.
				     quarn_nvenc_fail("nvEncRegisterResource",
						      NV_ENC_ERR_RESOURCE_REGISTER_FAILED, 4);
			     },
			     "nv_texture_init: nv.nvEncRegisterResource("
			     "enc->session, &res) failed: 23 "
			     "(NV_ENC_ERR_RESOURCE_REGISTER_FAILED)",
			     true}),
	[](const auto &param) { return std::string(param.param.name); });

TEST_F(SettingsTest, StatusNamesInFailureLines)
{
	// The position in the list is the status code: names[10] is NV_ENC_ERR_OUT_OF_MEMORY. Entries
	// must therefore stay in numeric order without gaps. REGISTERD is the spelling of the NVENC
	// header.
	const char *names[] = {
		"NV_ENC_SUCCESS",
		"NV_ENC_ERR_NO_ENCODE_DEVICE",
		"NV_ENC_ERR_UNSUPPORTED_DEVICE",
		"NV_ENC_ERR_INVALID_ENCODERDEVICE",
		"NV_ENC_ERR_INVALID_DEVICE",
		"NV_ENC_ERR_DEVICE_NOT_EXIST",
		"NV_ENC_ERR_INVALID_PTR",
		"NV_ENC_ERR_INVALID_EVENT",
		"NV_ENC_ERR_INVALID_PARAM",
		"NV_ENC_ERR_INVALID_CALL",
		"NV_ENC_ERR_OUT_OF_MEMORY",
		"NV_ENC_ERR_ENCODER_NOT_INITIALIZED",
		"NV_ENC_ERR_UNSUPPORTED_PARAM",
		"NV_ENC_ERR_LOCK_BUSY",
		"NV_ENC_ERR_NOT_ENOUGH_BUFFER",
		"NV_ENC_ERR_INVALID_VERSION",
		"NV_ENC_ERR_MAP_FAILED",
		"NV_ENC_ERR_NEED_MORE_INPUT",
		"NV_ENC_ERR_ENCODER_BUSY",
		"NV_ENC_ERR_EVENT_NOT_REGISTERD",
		"NV_ENC_ERR_GENERIC",
		"NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY",
		"NV_ENC_ERR_UNIMPLEMENTED",
		"NV_ENC_ERR_RESOURCE_REGISTER_FAILED",
		"NV_ENC_ERR_RESOURCE_NOT_REGISTERED",
		"NV_ENC_ERR_RESOURCE_NOT_MAPPED",
	};
	std::vector<std::pair<int, std::string>> cases;
	// Starts at 1 because status 0 is success and would not make creation fail.
	for (int status = 1; status <= 25; status++)
		cases.push_back({status, names[status]});
	// One past the last name and one below zero, the two values just outside the named range.
	cases.push_back({26, "Unknown Error"});
	cases.push_back({-1, "Unknown Error"});

	for (const auto &[status, name] : cases) {
		// Without clearing, a line from an earlier status could satisfy this check, or an earlier
		// injected failure could still be in force.
		clear_log();
		quarn_nvenc_clear_failures();
		// Any failing call would do to print a status; opening the session is one that every
		// creation reaches. The cast lets values without an enumerator through.
		quarn_nvenc_fail("nvEncOpenEncodeSessionEx", (NVENCSTATUS)status, 0);
		EncoderRun run(info());
		EXPECT_FALSE(run.create());
		EXPECT_TRUE(log_has("failed: " + std::to_string(status) + " (" + name + ")"))
			<< status << "\n"
			<< log_text();
	}
}

} // namespace
