#include "tools/support/hevc_decoder.h"
#include "tests/support/hevc_fixture.h"
#include "tests/support/hevc_nal.h"
#include "tests/support/decodes_completely.h"
#include "tests/support/psnr.h"
#include "tools/support/yuv_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

using namespace quarn::support;

TEST(HevcFixtureTest, HoldsASmallClosedGopStreamWithBFrames)
{
	HevcFixture f = HevcFixture::load();
	EXPECT_EQ(f.width, 320);
	EXPECT_EQ(f.height, 240);
	EXPECT_EQ(f.fps_num, 30);
	EXPECT_EQ(f.fps_den, 1);
	ASSERT_GE(f.packets.size(), 90u);

	std::vector<int> extra_types;
	for (const NalUnit &u : split_annexb(f.extradata.data(), f.extradata.size()))
		extra_types.push_back(u.type);
	EXPECT_EQ(extra_types, (std::vector<int>{hevc::kVps, hevc::kSps, hevc::kPps}));

	size_t total = f.extradata.size();
	int reordered = 0;
	std::vector<size_t> keys;
	std::set<int64_t> pts;
	int64_t last_dts = INT64_MIN;
	for (size_t i = 0; i < f.packets.size(); ++i) {
		const HevcPacket &p = f.packets[i];
		total += p.data.size();
		reordered += p.pts != p.dts;
		EXPECT_GT(p.dts, last_dts);
		EXPECT_LE(p.dts, p.pts);
		last_dts = p.dts;
		pts.insert(p.pts);
		// The recorded priority is what the NAL types say, and only
		// IDR pictures are keyframes at the highest priority.
		EXPECT_EQ(p.priority, hevc_packet_priority(p.data.data(), p.data.size())) << i;
		EXPECT_EQ(p.keyframe, p.priority == 3) << i;
		EXPECT_EQ(p.keyframe, p.slice_type == 'I') << i;
		if (p.keyframe)
			keys.push_back(i);
	}
	EXPECT_LT(total, 1024u * 1024);
	EXPECT_GT(reordered, 0);
	EXPECT_EQ(pts.size(), f.packets.size());
	ASSERT_GE(keys.size(), 2u);
	EXPECT_EQ(keys[0], 0u);
	for (size_t k = 1; k < keys.size(); ++k)
		EXPECT_EQ(f.packets[keys[k]].pts - f.packets[keys[k - 1]].pts, 45);
	auto disposable = std::count_if(f.packets.begin(), f.packets.end(),
					[](auto &p) { return p.priority == 0; });
	EXPECT_GT(disposable, 0);
}

TEST(HevcFixtureTest, MissingOrBrokenFixtureThrows)
{
	EXPECT_THROW(HevcFixture::load("/nonexistent/quarn"), std::runtime_error);
}

TEST(HevcDecoderTest, FixtureDecodesToThePattern)
{
	HevcFixture f = HevcFixture::load();
	HevcDecoder dec(f.extradata);
	for (const HevcPacket &p : f.packets)
		EXPECT_TRUE(dec.decode(p.data, p.pts, p.dts)) << dec.last_error();
	dec.flush();
	EXPECT_EQ(dec.errors(), 0) << dec.last_error();
	ASSERT_EQ(dec.frames_decoded(), static_cast<int>(f.packets.size()));
	ASSERT_EQ(dec.frames().size(), f.packets.size());

	double worst = INFINITY;
	for (size_t i = 0; i < dec.frames().size(); ++i) {
		const YuvFrame &frame = dec.frames()[i];
		ASSERT_EQ(frame.pts, static_cast<int64_t>(i)); // output in presentation order
		Psnr p = psnr(frame, make_moving_pattern(f.width, f.height, static_cast<int>(i)));
		worst = std::min(worst, p.all);
		// A different picture of the sequence is far worse.
		if (i > 0) {
			EXPECT_LT(psnr(frame, make_moving_pattern(f.width, f.height,
								  static_cast<int>(i) + 5))
					  .y,
				  p.y);
		}
	}
	std::printf("worst PSNR of the fixture against the pattern: %.2f dB\n", worst);
	EXPECT_GT(worst, 30.0);
}

TEST(HevcDecoderTest, DecodesFromALaterKeyframeAndCountsGarbage)
{
	HevcFixture f = HevcFixture::load();
	size_t second_key = 1;
	while (!f.packets[second_key].keyframe)
		++second_key;
	HevcDecoder dec(f.extradata, false);
	for (size_t i = second_key; i < f.packets.size(); ++i)
		dec.decode(f.packets[i].data, f.packets[i].pts, f.packets[i].dts);
	dec.flush();
	EXPECT_EQ(dec.errors(), 0) << dec.last_error();
	EXPECT_EQ(dec.frames_decoded(), static_cast<int>(f.packets.size() - second_key));
	EXPECT_TRUE(dec.frames().empty());

	// Parameter sets missing and slices cut short: errors, no pictures.
	HevcDecoder blind;
	const HevcPacket &key = f.packets[0];
	std::vector<uint8_t> cut(key.data.begin(), key.data.begin() + 40);
	blind.decode(key.data, 0, 0);
	blind.decode(cut, 1, 1);
	std::vector<uint8_t> noise(500);
	for (size_t i = 0; i < noise.size(); ++i)
		noise[i] = static_cast<uint8_t>(i * 37 + 11);
	blind.decode(noise, 2, 2);
	blind.flush();
	EXPECT_GT(blind.errors(), 0);
	EXPECT_EQ(blind.frames_decoded(), 0);
}

// A picture that refers to one the stream lacks still decodes (libavcodec
// makes up the reference); only its log says so, and that counts as an error.
TEST(HevcDecoderTest, APictureWithoutItsReferenceIsAnError)
{
	HevcFixture f = HevcFixture::load();
	HevcDecoder decoder(f.extradata, false);
	// The packets after the IDR picture up to the first P picture's
	// successors refer to that P picture; leave it out.
	size_t first_p = 1;
	while (first_p < f.packets.size() && f.packets[first_p].slice_type != 'P')
		first_p++;
	ASSERT_LT(first_p, f.packets.size());
	for (size_t i = 0; i < f.packets.size(); i++) {
		if (i != first_p)
			decoder.decode(f.packets[i].data, f.packets[i].pts, f.packets[i].dts);
	}
	decoder.flush();
	EXPECT_GT(decoder.errors(), 0);
	ASSERT_FALSE(decoder.log_errors().empty());
	EXPECT_NE(decoder.log_errors()[0].find("Could not find ref"), std::string::npos)
		<< decoder.log_errors()[0];
}

TEST(PsnrTest, KnownErrorsGiveKnownValues)
{
	struct Case {
		int delta;
		double db; // 10 log10(255^2 / delta^2)
	} cases[] = {{1, 48.1308}, {5, 34.1514}, {255, 0.0}};
	for (const auto &c : cases) {
		YuvFrame a = YuvFrame::blank(8, 6), b = a;
		for (auto &s : b.y)
			s = static_cast<uint8_t>(s + c.delta > 255 ? s - c.delta : s + c.delta);
		if (c.delta == 255) {
			std::fill(a.y.begin(), a.y.end(), 0);
			std::fill(b.y.begin(), b.y.end(), 255);
		}
		Psnr p = psnr(a, b);
		EXPECT_NEAR(p.y, c.db, 1e-3) << c.delta;
		EXPECT_TRUE(std::isinf(p.u));
		// The Y plane holds 4/6 of the samples: the mean error is 2/3 of it.
		EXPECT_NEAR(p.all, c.db + 10 * std::log10(1.5), 1e-3) << c.delta;
	}
	EXPECT_THROW(psnr(YuvFrame::blank(8, 6), YuvFrame::blank(8, 8)), std::invalid_argument);
}

TEST(HevcNalTest, SplitsStartCodesAndDerivesPriority)
{
	// 4-byte and 3-byte start codes; header bytes give type and layer.
	const std::vector<uint8_t> au = {0, 0, 0, 1,    0x46, 0x01, 0x10, // AUD (35)
					 0, 0, 1, 0x02, 0x01, 0xAA, 0xBB, // TRAIL_R (1)
					 0, 0, 1, 0x00, 0x02, 0xCC};      // TRAIL_N, temporal id 1
	auto units = split_annexb(au.data(), au.size());
	ASSERT_EQ(units.size(), 3u);
	EXPECT_EQ(units[0].type, hevc::kAud);
	EXPECT_EQ(units[0].size, 3u);
	EXPECT_EQ(units[1].type, 1);
	EXPECT_EQ(units[1].size, 4u);
	EXPECT_EQ(units[2].type, 0);
	EXPECT_EQ(units[2].temporal_id, 1);

	struct Case {
		uint8_t header0;
		int priority;
	} cases[] = {{19 << 1, 3}, {21 << 1, 3}, {1 << 1, 2},          {0, 0},
		     {8 << 1, 0},  {9 << 1, 2},  {hevc::kSps << 1, -1}};
	for (const auto &c : cases) {
		std::vector<uint8_t> p = {0, 0, 1, c.header0, 1, 0x80};
		EXPECT_EQ(hevc_packet_priority(p.data(), p.size()), c.priority)
			<< int(c.header0 >> 1);
	}
}

// The recording check the stream tests share: the fixture as codec-id-12
// video tags decodes completely; with a referenced picture missing, the
// keyframe cut short, or a picture more asked for than there are, it does
// not.
TEST(DecodesCompletely, PassesTheWholeStreamAndCatchesWhatIsMissing)
{
	HevcFixture f = HevcFixture::load();
	std::vector<FlvTag> tags;
	for (const HevcPacket &p : f.packets) {
		FlvTag tag;
		tag.type = FlvTag::kVideo;
		tag.body = {uint8_t(p.keyframe ? 0x1c : 0x2c), 1, 0, 0, 0};
		tag.body.insert(tag.body.end(), p.data.begin(), p.data.end());
		tags.push_back(tag);
	}
	EXPECT_TRUE(quarn::test::decodes_completely(f.extradata, tags));
	EXPECT_FALSE(quarn::test::decodes_completely(f.extradata, tags, int(tags.size()) + 1));

	// A picture the ones after it refer to, missing.
	std::vector<FlvTag> gap = tags;
	gap.erase(gap.begin() + 1);
	EXPECT_FALSE(quarn::test::decodes_completely(f.extradata, gap));
	// The keyframe cut short.
	std::vector<FlvTag> cut = tags;
	cut[0].body.resize(5 + (cut[0].body.size() - 5) / 2);
	EXPECT_FALSE(quarn::test::decodes_completely(f.extradata, cut));
}
