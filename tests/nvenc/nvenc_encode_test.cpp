// The texture path of the NVENC HEVC encoder, driven the way the host drives
// it: shared NV12 textures in the software Direct3D 11 library, the encoder
// type's callbacks, and the software NVENC driver underneath.
#include "nvenc_module_environment.h"

#include "quarn_d3d11_control.h"
#include "quarn_nvenc_control.h"
#include "tests/support/hevc_nal.h"

#include <gtest/gtest.h>
#include <obs-nal.h>

#include <algorithm>
#include <map>

using namespace nvenc_test;

namespace {

ModuleEnvironment *environment = install_module_environment(false);

const obs_encoder_info *info()
{
	return environment->info();
}

using EncodeTest = ModuleTest;

// Decodes extra data + packets; answers the decoded frames by pts.
std::map<int64_t, DecodedFrame> decode_all(const std::vector<uint8_t> &extra,
					   const std::vector<Packet> &packets, int *errors)
{
	HevcDecoder decoder;
	std::map<int64_t, DecodedFrame> frames;
	if (!decoder.open(extra.data(), extra.size())) {
		*errors = -1;
		return frames;
	}
	// The first packet lacks the parameter sets: the decoder gets them
	// from the extra data, as a player gets them from the sequence header.
	bool first = true;
	for (const Packet &p : packets) {
		std::vector<uint8_t> data = p.data;
		if (first)
			data.insert(data.begin(), extra.begin(), extra.end());
		first = false;
		decoder.decode(data.data(), data.size(), p.pts, p.dts);
	}
	decoder.flush();
	*errors = decoder.errors();
	for (const DecodedFrame &f : decoder.frames())
		frames[f.pts] = f;
	return frames;
}

// The pool is frameIntervalP + the preset's look-ahead depth + 5: 8 for
// 2 B-frames with a preset that declares no depth, 12 with the driver's own
// presets (which make room for libx265's pipeline). Either way the first
// packet comes out of the call that fills all but one buffer.
class PoolTest : public EncodeTest, public ::testing::WithParamInterface<int> {};

TEST_P(PoolTest, FirstPacketComesFromTheCallThatFillsThePool)
{
	const int preset_depth = GetParam();
	quarn_nvenc_set_preset_lookahead_depth(preset_depth);
	EncoderRun run(info());
	ASSERT_TRUE(run.create()) << log_text();
	const int pool = preset_depth < 0 ? 12 : 3 + preset_depth + 5;
	EXPECT_EQ(last_record().buffers, (uint32_t)pool) << "bf=2 without look-ahead";
	SharedTexture *tex = run.gpu().make_shared_texture();

	for (int call = 1; call <= 20; call++) {
		bool received = false;
		ASSERT_TRUE(run.submit_frame(*tex, call - 1, &received)) << "call " << call << "\n"
									 << log_text();
		EXPECT_EQ(received, call >= pool - 1) << "call " << call;
		EXPECT_EQ(run.packets().size(), call >= pool - 1 ? (size_t)(call - pool + 2) : 0u);
	}
	quarn_nvenc_record r = last_record();
	EXPECT_EQ(r.pictures, 20u);
	EXPECT_GT(r.held_back, 0u) << "B-frames answered NV_ENC_ERR_NEED_MORE_INPUT, all accepted";
	EXPECT_EQ(r.early_locks, 0u);
	EXPECT_EQ(r.restarts, 0u);
}

INSTANTIATE_TEST_SUITE_P(PresetDepths, PoolTest, ::testing::Values(-1, 0), [](const auto &param) {
	return std::string(param.param < 0 ? "driver_presets" : "depth_zero");
});

TEST_F(EncodeTest, ExtraDataIsExactlyTheParameterSetsOfTheFirstAccessUnit)
{
	EncoderRun run(info());
	obs_data_set_int(run.settings(), "keyint_sec", 1);
	obs_data_set_int(run.settings(), "bf", 0);
	ASSERT_TRUE(run.create()) << log_text();
	EXPECT_TRUE(run.extra_data().empty()) << "none before the first fetch";
	EXPECT_TRUE(run.sei_data().empty());

	SharedTexture *tex = run.gpu().make_shared_texture();
	for (int i = 0; i < 40; i++)
		ASSERT_TRUE(run.submit_frame(*tex, i)) << log_text();
	ASSERT_GE(run.packets().size(), 2u);

	std::vector<uint8_t> extra = run.extra_data();
	ASSERT_FALSE(extra.empty());
	std::vector<int> extra_types = nal_types(extra.data(), extra.size());
	EXPECT_EQ(extra_types, (std::vector<int>{32, 33, 34}));
	EXPECT_TRUE(extra[0] == 0 && extra[1] == 0 &&
		    (extra[2] == 1 || (extra[2] == 0 && extra[3] == 1)))
		<< "begins with a start code";

	const Packet &first = run.packets()[0];
	EXPECT_TRUE(first.keyframe);
	for (int type : nal_types(first.data.data(), first.data.size()))
		EXPECT_TRUE(type < 32 || (type > 34 && type != 39 && type != 40))
			<< "type " << type << " left in the first packet";

	// The encoder repeats the parameter sets on later IDRs: the extra data
	// is those units byte for byte.
	auto later_key = std::find_if(run.packets().begin() + 1, run.packets().end(),
				      [](const Packet &p) { return p.keyframe; });
	ASSERT_NE(later_key, run.packets().end());
	EXPECT_EQ(extra,
		  nal_units_of(later_key->data.data(), later_key->data.size(), {32, 33, 34}));

	std::vector<uint8_t> sei = run.sei_data();
	ASSERT_FALSE(sei.empty()) << "the first access unit carries an SEI";
	for (int type : nal_types(sei.data(), sei.size()))
		EXPECT_TRUE(type == 39 || type == 40);
}

struct DecodeCase {
	const char *name;
	int bf;
	const char *profile;
};

void PrintTo(const DecodeCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodeTest : public EncodeTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(DecodeTest, StreamDecodesToThePicturesGiven)
{
	const DecodeCase &c = GetParam();
	EncoderRun run(info());
	obs_data_set_int(run.settings(), "bf", c.bf);
	obs_data_set_string(run.settings(), "profile", c.profile);
	obs_data_set_string(run.settings(), "rate_control", "CQP");
	obs_data_set_int(run.settings(), "cqp", 18);
	ASSERT_TRUE(run.create()) << log_text();

	// Three shared textures in turn, as a host with a texture ring has.
	SharedTexture *textures[3] = {run.gpu().make_shared_texture(),
				      run.gpu().make_shared_texture(),
				      run.gpu().make_shared_texture()};
	const int frames = 30;
	for (int i = 0; i < frames; i++)
		ASSERT_TRUE(run.submit_frame(*textures[i % 3], i)) << log_text();
	ASSERT_FALSE(run.packets().empty());

	int errors = 0;
	auto decoded = decode_all(run.extra_data(), run.packets(), &errors);
	EXPECT_EQ(errors, 0);
	EXPECT_EQ(decoded.size(), run.packets().size());
	for (const Packet &p : run.packets()) {
		auto it = decoded.find(p.pts);
		ASSERT_NE(it, decoded.end()) << "pts " << p.pts;
		ASSERT_EQ(it->second.width, 320);
		ASSERT_EQ(it->second.height, 240);
		std::vector<uint8_t> picture = moving_picture(320, 240, (int)p.pts);
		EXPECT_LT(mean_abs_diff(it->second.luma, picture.data(), 320 * 240), 3.0)
			<< "frame " << p.pts << " is not the picture submitted";
	}

	struct quarn_d3d11_stats stats;
	quarn_d3d11_get_stats(&stats);
	EXPECT_EQ(stats.unsynchronised_copies, 0u)
		<< "every copy of a shared texture held its keyed mutex";
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodeTest,
			 ::testing::Values(DecodeCase{"bframes", 2, "high"},
					   DecodeCase{"no_bframes", 0, "main"},
					   DecodeCase{"main10", 2, "main10"}),
			 [](const auto &param) { return std::string(param.param.name); });

struct DtsCase {
	const char *name;
	int bf;
	uint32_t fps_num, fps_den;
	int64_t step; // pts step per frame in the time base
};

void PrintTo(const DtsCase &c, std::ostream *os)
{
	*os << c.name;
}

class DtsTest : public EncodeTest, public ::testing::WithParamInterface<DtsCase> {};

TEST_P(DtsTest, DecodeTimesFollowTheInputTimestamps)
{
	const DtsCase &c = GetParam();
	EncoderRun run(info(), 320, 240, c.fps_num, c.fps_den);
	obs_data_set_int(run.settings(), "bf", c.bf);
	ASSERT_TRUE(run.create()) << log_text();
	SharedTexture *tex = run.gpu().make_shared_texture();

	std::vector<int64_t> inputs;
	for (int i = 0; i < 30; i++) {
		int64_t pts = 5000 + i * c.step;
		inputs.push_back(pts);
		ASSERT_TRUE(run.submit(*tex, moving_picture(320, 240, i), pts)) << log_text();
	}
	const auto &packets = run.packets();
	ASSERT_FALSE(packets.empty());
	std::vector<int64_t> pts_seen;
	for (size_t k = 0; k < packets.size(); k++) {
		int64_t expected = inputs[k] - (c.bf > 0 ? run.timebase_num : 0);
		EXPECT_EQ(packets[k].dts, expected) << "packet " << k;
		EXPECT_LE(packets[k].dts, packets[k].pts) << "packet " << k;
		if (k) {
			EXPECT_GT(packets[k].dts, packets[k - 1].dts);
		}
		pts_seen.push_back(packets[k].pts);
	}
	// Every packet is one input picture, none twice, and none of the
	// earlier ones is missing (the last few are still in flight).
	std::sort(pts_seen.begin(), pts_seen.end());
	EXPECT_EQ(std::adjacent_find(pts_seen.begin(), pts_seen.end()), pts_seen.end());
	for (int64_t pts : pts_seen)
		EXPECT_NE(std::find(inputs.begin(), inputs.end(), pts), inputs.end());
	size_t settled = packets.size() - (size_t)c.bf;
	EXPECT_TRUE(std::equal(inputs.begin(), inputs.begin() + (long)settled, pts_seen.begin()));
	// The driver codes as many consecutive B-frames as the module asks
	// for, within the pool the module made.
	EXPECT_EQ(last_record().coded_bframes, uint32_t(c.bf));
	bool reordered = false;
	for (size_t k = 1; k < packets.size(); k++)
		reordered |= packets[k].pts < packets[k - 1].pts;
	EXPECT_EQ(reordered, c.bf >= 1) << "B-frames come out of display order";
	EXPECT_EQ(last_record().restarts, 0u);
}

INSTANTIATE_TEST_SUITE_P(Timebases, DtsTest,
			 ::testing::Values(DtsCase{"bf2_ntsc", 2, 30000, 1001, 1001},
					   DtsCase{"bf0_ntsc", 0, 30000, 1001, 1001},
					   DtsCase{"bf1_30", 1, 30, 1, 1}),
			 [](const auto &param) { return std::string(param.param.name); });

// Each B-frame count the module may ask for is coded as asked, without a
// restart: the packets come in encode order, each anchor before the B-frames
// it anchors (0, 3, 1, 2, 6, 4, 5, ... for two).
class BFramesTest : public EncodeTest, public ::testing::WithParamInterface<int> {};

TEST_P(BFramesTest, AsManyBFramesAreCodedAsAsked)
{
	const int bf = GetParam();
	EncoderRun run(info());
	obs_data_set_int(run.settings(), "bf", bf);
	ASSERT_TRUE(run.create()) << log_text();
	SharedTexture *tex = run.gpu().make_shared_texture();
	const int frames = 40;
	for (int i = 0; i < frames; i++)
		ASSERT_TRUE(run.submit(*tex, moving_picture(320, 240, i), i)) << log_text();

	std::vector<int64_t> expected = {0};
	for (int anchor = bf + 1; anchor < frames; anchor += bf + 1) {
		expected.push_back(anchor);
		for (int b = anchor - bf; b < anchor; b++)
			expected.push_back(b);
	}
	std::vector<int64_t> order;
	for (const Packet &p : run.packets())
		order.push_back(p.pts);
	ASSERT_GE(order.size(), 20u);
	expected.resize(order.size());
	EXPECT_EQ(order, expected) << "picture order of the packets";

	quarn_nvenc_record r = last_record();
	EXPECT_EQ(r.coded_bframes, (uint32_t)bf);
	EXPECT_EQ(r.restarts, 0u);
	EXPECT_EQ(r.idr_pictures, 1u);
	EXPECT_EQ(r.early_locks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Counts, BFramesTest, ::testing::Values(1, 2, 3, 4),
			 [](const auto &param) { return "bf" + std::to_string(param.param); });

// On a GPU slower than the calls, pictures complete long after the call that
// submitted them: the module takes each out only once its slot's completion
// event is signalled, so none is locked early and every packet is right.
TEST_F(EncodeTest, PicturesAreTakenOutOnlyAfterTheirCompletionEvent)
{
	for (int bf : {2, 0}) {
		SCOPED_TRACE("bf " + std::to_string(bf));
		quarn_nvenc_set_picture_time(15);
		EncoderRun run(info());
		obs_data_set_int(run.settings(), "bf", bf);
		obs_data_set_string(run.settings(), "rate_control", "CQP");
		obs_data_set_int(run.settings(), "cqp", 18);
		ASSERT_TRUE(run.create()) << log_text();
		const int pool = (int)last_record().buffers;
		SharedTexture *tex = run.gpu().make_shared_texture();
		const int frames = pool + 4;
		for (int i = 0; i < frames; i++)
			ASSERT_TRUE(run.submit_frame(*tex, i)) << "frame " << i << "\n"
							       << log_text();
		EXPECT_EQ(run.packets().size(), (size_t)(frames - pool + 2));
		EXPECT_EQ(last_record().early_locks, 0u);
		EXPECT_FALSE(log_has("nvEncLockBitstream(s, &lock) failed")) << log_text();

		int errors = 0;
		auto decoded = decode_all(run.extra_data(), run.packets(), &errors);
		EXPECT_EQ(errors, 0);
		for (const Packet &p : run.packets()) {
			auto it = decoded.find(p.pts);
			ASSERT_NE(it, decoded.end()) << "pts " << p.pts;
			std::vector<uint8_t> picture = moving_picture(320, 240, (int)p.pts);
			EXPECT_LT(mean_abs_diff(it->second.luma, picture.data(), 320 * 240), 3.0)
				<< "frame " << p.pts;
		}
		quarn_nvenc_set_picture_time(0);
		run.destroy();
		EXPECT_EQ(last_record().early_locks, 0u) << "draining waits too";
	}
}

TEST_F(EncodeTest, PacketsCarryPrioritiesFromTheirNalUnits)
{
	EncoderRun run(info());
	obs_data_set_int(run.settings(), "keyint_sec", 1);
	ASSERT_TRUE(run.create()) << log_text();
	SharedTexture *tex = run.gpu().make_shared_texture();
	for (int i = 0; i < 45; i++)
		ASSERT_TRUE(run.submit_frame(*tex, i)) << log_text();
	ASSERT_GT(run.packets().size(), 30u);

	bool saw_key = false, saw_other = false;
	std::vector<size_t> keyframes;
	for (const Packet &p : run.packets()) {
		EXPECT_EQ(p.priority, p.drop_priority);
		// A keyframe is a random access point: its first picture slice
		// is an IRAP one (NAL unit types 16 to 23).
		int first_vcl = -1;
		for (int type : nal_types(p.data.data(), p.data.size())) {
			if (type < 32) {
				first_vcl = type;
				break;
			}
		}
		EXPECT_EQ(p.keyframe, first_vcl >= 16 && first_vcl <= 23) << first_vcl;
		if (p.keyframe)
			keyframes.push_back(size_t(&p - run.packets().data()));
		if (p.keyframe) {
			EXPECT_EQ(p.priority, OBS_NAL_PRIORITY_HIGHEST);
			saw_key = true;
		} else {
			EXPECT_LT(p.priority, OBS_NAL_PRIORITY_HIGHEST);
			EXPECT_GE(p.priority, OBS_NAL_PRIORITY_DISPOSABLE);
			saw_other = true;
		}
	}
	EXPECT_TRUE(saw_key && saw_other);
	// One every "keyint_sec" (30 frames), and no others: the driver never
	// restarts with B-frames.
	EXPECT_EQ(keyframes, (std::vector<size_t>{0, 30}));
	EXPECT_EQ(last_record().restarts, 0u);
}

// The driver's picture type does not say whether a picture is a random
// access point: with intra pictures between the IDR pictures (as a driver
// places them at scene cuts), reported as NV_ENC_PIC_TYPE_I, the keyframes
// are exactly the IRAP pictures of the bitstream. CRA pictures with open GOPs
// are keyframes although they are no IDR pictures; trailing pictures with
// intra slices only are none although they are I pictures.
class IntraPictureTest : public EncodeTest,
			 public ::testing::WithParamInterface<quarn_nvenc_intra_coding> {};

TEST_P(IntraPictureTest, KeyframesAreTheRandomAccessPointsOfTheBitstream)
{
	const bool cra = GetParam() == QUARN_NVENC_INTRA_CRA;
	quarn_nvenc_set_intra_pictures(15, GetParam());
	EncoderRun run(info());
	obs_data_set_int(run.settings(), "keyint_sec", 2);
	obs_data_set_int(run.settings(), "bf", 2);
	ASSERT_TRUE(run.create()) << log_text();
	SharedTexture *tex = run.gpu().make_shared_texture();
	for (int i = 0; i < 90; i++)
		ASSERT_TRUE(run.submit_frame(*tex, i)) << log_text();
	ASSERT_GT(run.packets().size(), 70u);

	int idr = 0, cra_pictures = 0, plain_intra = 0, rasl = 0;
	for (const Packet &p : run.packets()) {
		int type = quarn::support::first_vcl_type(p.data);
		bool irap = quarn::support::hevc::is_irap(type);
		EXPECT_EQ(p.keyframe, irap) << "pts " << p.pts << ", NAL unit type " << type;
		EXPECT_EQ(p.priority == OBS_NAL_PRIORITY_HIGHEST, irap) << "pts " << p.pts;
		idr += type == quarn::support::hevc::kIdrWRadl ||
		       type == quarn::support::hevc::kIdrNLp;
		cra_pictures += type == quarn::support::hevc::kCra;
		plain_intra += !irap && quarn::support::is_intra_only(p.data);
		rasl += quarn::support::hevc::is_rasl(type);
	}
	EXPECT_EQ(idr, 2) << "frames 0 and 60";
	// Frames 15, 30, 45 and 75 (those before 90 minus the pipeline that
	// came out).
	EXPECT_GE(cra ? cra_pictures : plain_intra, 3);
	EXPECT_EQ(cra ? plain_intra : cra_pictures, 0);
	EXPECT_EQ(rasl > 0, cra) << "open GOPs: the B-frames before a CRA picture lead it";
	EXPECT_GE(last_record().intra_pictures, 4u);

	int errors = 0;
	auto decoded = decode_all(run.extra_data(), run.packets(), &errors);
	EXPECT_EQ(errors, 0);
	EXPECT_EQ(decoded.size(), run.packets().size());
}

INSTANTIATE_TEST_SUITE_P(Codings, IntraPictureTest,
			 ::testing::Values(QUARN_NVENC_INTRA_CRA, QUARN_NVENC_INTRA_TRAIL),
			 [](const auto &param) {
				 return std::string(param.param == QUARN_NVENC_INTRA_CRA ? "cra"
											 : "trail");
			 });

// Bytes per frame over a window of packets.
double average_size(const std::vector<Packet> &packets, size_t from, size_t to)
{
	double total = 0;
	for (size_t i = from; i < to; i++)
		total += (double)packets[i].data.size();
	return total / (double)(to - from);
}

TEST_F(EncodeTest, UpdateChangesTheBitrate)
{
	EncoderRun run(info());
	obs_data_set_int(run.settings(), "bf", 0);
	obs_data_set_int(run.settings(), "bitrate", 2000);
	ASSERT_TRUE(run.create()) << log_text();
	SharedTexture *tex = run.gpu().make_shared_texture();

	const int frames_per_phase = 45;
	int frame = 0;
	for (; frame < frames_per_phase; frame++)
		ASSERT_TRUE(run.submit(*tex, noise_picture(320, 240, frame), frame));
	size_t before_end = run.packets().size();

	obs_data_t *change = obs_data_create();
	obs_data_set_int(change, "bitrate", 200);
	ASSERT_TRUE(run.update(change)) << log_text();
	obs_data_release(change);

	quarn_nvenc_record r = last_record();
	EXPECT_EQ(r.reconfigurations, 1u);
	EXPECT_EQ(r.last_reconfigure.resetEncoder, 1u);
	EXPECT_EQ(r.last_reconfigure.forceIDR, 1u);
	EXPECT_EQ(r.last_reconfigure_config.rcParams.averageBitRate, 200000u);
	EXPECT_EQ(r.last_reconfigure_config.rcParams.maxBitRate, 200000u);

	for (; frame < 2 * frames_per_phase; frame++)
		ASSERT_TRUE(run.submit(*tex, noise_picture(320, 240, frame), frame));
	size_t after_end = run.packets().size();
	ASSERT_GT(after_end, before_end + 20);

	// Skip the frames still in flight at the change and the new IDR.
	double before = average_size(run.packets(), 10, before_end);
	double after = average_size(run.packets(), before_end + 10, after_end);
	EXPECT_LT(after, before * 0.5)
		<< "bytes per frame before " << before << ", after " << after;
	// 200 kbit/s at 30 frames/s is about 833 bytes a frame.
	EXPECT_LT(after, 833 * 2.0);
}

struct NoUpdateCase {
	const char *name;
	const char *rate_control;
	bool lookahead;
	int dyn_bitrate_cap;
};

void PrintTo(const NoUpdateCase &c, std::ostream *os)
{
	*os << c.name;
}

class NoUpdateTest : public EncodeTest, public ::testing::WithParamInterface<NoUpdateCase> {};

TEST_P(NoUpdateTest, UpdateChangesNothingAndSucceeds)
{
	const NoUpdateCase &c = GetParam();
	quarn_nvenc_set_cap(NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE, c.dyn_bitrate_cap);
	EncoderRun run(info());
	obs_data_set_string(run.settings(), "rate_control", c.rate_control);
	obs_data_set_bool(run.settings(), "lookahead", c.lookahead);
	ASSERT_TRUE(run.create()) << log_text();
	NV_ENC_RC_PARAMS before = last_record().config.rcParams;

	obs_data_t *change = obs_data_create();
	obs_data_set_int(change, "bitrate", 300);
	EXPECT_TRUE(run.update(change));
	obs_data_release(change);

	quarn_nvenc_record r = last_record();
	EXPECT_EQ(r.reconfigurations, 0u);
	EXPECT_EQ(r.config.rcParams.averageBitRate, before.averageBitRate);
}

INSTANTIATE_TEST_SUITE_P(Refused, NoUpdateTest,
			 ::testing::Values(NoUpdateCase{"cqp", "CQP", false, 1},
					   NoUpdateCase{"lossless", "lossless", false, 1},
					   NoUpdateCase{"lookahead", "CBR", true, 1},
					   NoUpdateCase{"no_capability", "CBR", false, 0}),
			 [](const auto &param) { return std::string(param.param.name); });

TEST_F(EncodeTest, SharedTexturesAreOpenedOncePerHandle)
{
	EncoderRun run(info());
	obs_data_set_int(run.settings(), "bf", 0);
	ASSERT_TRUE(run.create()) << log_text();
	SharedTexture *a = run.gpu().make_shared_texture();
	SharedTexture *b = run.gpu().make_shared_texture();

	struct quarn_d3d11_stats start, stats;
	quarn_d3d11_get_stats(&start);
	uint32_t pool = last_record().buffers;
	EXPECT_EQ(start.textures_at_maximum_priority, pool) << "the pool's textures stay resident";

	ASSERT_TRUE(run.submit_frame(*a, 0));
	ASSERT_TRUE(run.submit_frame(*a, 1));
	quarn_d3d11_get_stats(&stats);
	EXPECT_EQ(stats.shared_opens - start.shared_opens, 1u);

	ASSERT_TRUE(run.submit_frame(*b, 2));
	ASSERT_TRUE(run.submit_frame(*a, 3));
	ASSERT_TRUE(run.submit_frame(*b, 4));
	quarn_d3d11_get_stats(&stats);
	EXPECT_EQ(stats.shared_opens - start.shared_opens, 2u);
	EXPECT_EQ(stats.textures_at_maximum_priority, pool + 2)
		<< "opened shared textures stay resident too";
}

TEST_F(EncodeTest, KeysPassTheTextureBetweenHostAndEncoder)
{
	EncoderRun run(info());
	ASSERT_TRUE(run.create()) << log_text();
	SharedTexture *tex = run.gpu().make_shared_texture();
	for (int i = 0; i < 5; i++)
		ASSERT_TRUE(run.submit_frame(*tex, i));
	// The encoder released with the next key the host set: the host can
	// take the texture again with it at once.
	EXPECT_EQ(tex->mutex->lpVtbl->AcquireSync(tex->mutex, tex->key, 0), S_OK);
	tex->mutex->lpVtbl->ReleaseSync(tex->mutex, tex->key);
}

TEST_F(EncodeTest, BadHandlesFailWithoutTouchingTheKeys)
{
	EncoderRun run(info());
	ASSERT_TRUE(run.create()) << log_text();

	struct Case {
		uint32_t handle;
		const char *message;
	} cases[] = {
		{0xFFFFFFFFu, "Encode failed: bad texture handle"},
		{0x7FFFFFF0u, "get_tex_from_handle: OpenSharedResource failed: 0x"},
	};
	for (const Case &c : cases) {
		clear_log();
		encoder_packet packet{};
		packet.timebase_num = 1;
		packet.timebase_den = 30;
		uint64_t next_key = 99;
		bool received = true;
		EXPECT_FALSE(info()->encode_texture(run.instance(), c.handle, 0, 7, &next_key,
						    &packet, &received));
		EXPECT_EQ(next_key, 7u) << "the lock key goes back to the host";
		EXPECT_EQ(log_count("[tarn-nvenc: 'nvenc test'] " + std::string(c.message)), 1u)
			<< log_text();
	}
	// Nothing was queued by the failed calls: the pool still fills at
	// the call before its size.
	const int pool = (int)last_record().buffers;
	SharedTexture *tex = run.gpu().make_shared_texture();
	for (int i = 0; i < pool - 2; i++)
		ASSERT_TRUE(run.submit_frame(*tex, i));
	EXPECT_TRUE(run.packets().empty());
	ASSERT_TRUE(run.submit_frame(*tex, pool - 2));
	EXPECT_EQ(run.packets().size(), 1u);
}

TEST_F(EncodeTest, FailedFrameLeavesLaterTimestampsRight)
{
	EncoderRun run(info());
	obs_data_set_int(run.settings(), "bf", 0);
	ASSERT_TRUE(run.create()) << log_text();
	SharedTexture *tex = run.gpu().make_shared_texture();
	for (int i = 0; i < 3; i++)
		ASSERT_TRUE(run.submit_frame(*tex, i));

	quarn_nvenc_fail("nvEncEncodePicture", NV_ENC_ERR_GENERIC, 0);
	EXPECT_FALSE(run.submit_frame(*tex, 3));
	EXPECT_TRUE(log_has("[tarn-nvenc: 'nvenc test'] nvenc_encode_tex: "
			    "nvEncEncodePicture failed: 20 (NV_ENC_ERR_GENERIC)"))
		<< log_text();
	quarn_nvenc_clear_failures();

	for (int i = 4; i < 20; i++)
		ASSERT_TRUE(run.submit_frame(*tex, i)) << log_text();
	for (const Packet &p : run.packets())
		EXPECT_EQ(p.dts, p.pts) << "without B-frames dts equals pts";
	// 19 frames were queued; a pool holds all but two of its size back.
	EXPECT_EQ(run.packets().size(), 19u - (last_record().buffers - 2));
}

TEST_F(EncodeTest, DestroyEndsTheStreamOnlyAfterFrames)
{
	struct quarn_d3d11_stats start, stats;
	quarn_d3d11_get_stats(&start);
	for (int frames : {0, 3, 12}) {
		EncoderRun run(info());
		ASSERT_TRUE(run.create()) << log_text();
		SharedTexture *tex = run.gpu().make_shared_texture();
		for (int i = 0; i < frames; i++)
			ASSERT_TRUE(run.submit_frame(*tex, i));
		run.destroy();

		quarn_nvenc_record r = last_record();
		EXPECT_FALSE(r.open);
		EXPECT_EQ(r.end_of_stream, frames ? 1u : 0u) << frames << " frames";
		EXPECT_EQ(r.buffers, 0u) << "released before the session ended";
		EXPECT_EQ(r.events, 0u);
		EXPECT_EQ(r.registrations, 0u);
		EXPECT_EQ(r.mapped, 0u);
	}
	quarn_d3d11_get_stats(&stats);
	EXPECT_EQ(stats.devices, start.devices);
	EXPECT_EQ(stats.textures, start.textures);
	EXPECT_EQ(stats.surfaces, start.surfaces);
}

} // namespace
