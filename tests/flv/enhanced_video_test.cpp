// Enhanced RTMP video packaging byte for byte: Annex-B to length-prefixed
// NAL units, the extended video tags, the decoder configuration record from
// hand-made and real parameter sets, and onMetaData's videocodecid.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <util/bmem.h>

#include "amf.h"
#include "tests/support/amf_test_bytes.h"
#include "annexb.h"
#include "packaging_test_helpers.h"
#include "flv_enhanced_video.h"
#include "flv_mux.h"
#include "hevc_decoder_config.h"
#include "hevc_param_set_writer.h"
#include "start_code_scan.h"
#include "tools/support/hevc_decoder.h"
#include "tests/support/hevc_fixture.h"
#include "tests/support/ffmpeg_hvcc.h"
#include "tools/support/hvcc.h"
#include "tools/support/temp_dir.h"

namespace {

using namespace amf_test;
using namespace quarn::test;
namespace support = quarn::support;

// Each byte is 5 more than the one before, modulo 256, so two neighbours are never equal and 00 00
// 01 cannot form inside the payload. With seed 7 the bytes start 27 2C 31, and the 300th is FE, so
// no trailing zero shortens the long unit below.
Bytes filled(size_t n, uint8_t seed)
{
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<uint8_t>(seed + i * 5 + 0x20); // never 00 or 01 runs
	return b;
}

struct ConversionCase {
	const char *label;
	Bytes in;
	Bytes out;
};

// Zero bytes ahead of a start code belong to neither unit. In the mixed case 4001 is followed by
// five zeros and a 01, and its length still comes out as 2. Escapes are copied as they stand and
// counted: 2601, 000003, 01, 000003, 00 and BB make 11 bytes, hence 0000000B.
TEST(AnnexbToLengthPrefixed, Cases)
{
	Bytes long_unit = filled(300, 7);
	// The last case needs a second length byte: 300 is 0x012C, so a length written into the lowest
	// byte alone would show.
	std::vector<ConversionCase> cases = {
		{"4-byte start codes", hex("00000001 4001AA 00000001 2601BB"),
		 hex("00000003 4001AA 00000003 2601BB")},
		{"3-byte start codes", hex("000001 4001AA 000001 2601"),
		 hex("00000003 4001AA 00000002 2601")},
		{"mixed, with trailing zero bytes", hex("00000001 4001 000000 000001 2601BB 0000"),
		 hex("00000002 4001 00000003 2601BB")},
		{"bytes before the first start code are skipped", hex("1234 000001 2601"),
		 hex("00000002 2601")},
		{"a 01 first is no start code", hex("01 000001 2601"), hex("00000002 2601")},
		{"empty units are skipped", hex("000001 000001 00000001 2601"),
		 hex("00000002 2601")},
		{"emulation prevention bytes stay", hex("000001 2601 000003 01 000003 00 BB"),
		 hex("0000000B 2601 00000301 00000300 BB")},
		{"no start code, no unit", hex("2601AABB"), {}},
		{"nothing", {}, {}},
		{"a unit longer than 255 bytes", cat({hex("00000001"), long_unit}),
		 cat({hex("0000012C"), long_unit})},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		EXPECT_EQ(length_prefixed(c.in), c.out);
	}
}

TEST(AnnexbToLengthPrefixed, ManyUnitsOutgrowTheInlineList)
{
	// Three times the inline count plus one makes the unit list grow past its inline room. Units
	// run from 3 to 9 bytes and start codes alternate between 4 and 3 bytes, so a unit lost or
	// swapped while the list grows changes the output.
	Bytes in, out;
	for (int i = 0; i < 3 * ANNEXB_INLINE_UNITS + 1; i++) {
		Bytes unit = cat({hex("2601"), filled(static_cast<size_t>(i % 7 + 1), uint8_t(i))});
		in = cat({in, i % 2 ? hex("000001") : hex("00000001"), unit});
		out = cat({out, u32(static_cast<uint32_t>(unit.size())), unit});
	}
	EXPECT_EQ(length_prefixed(in), out);
}

// The search this machine uses (vector or portable) finds what a byte by
// byte search finds: start codes planted at every offset of the 64-byte
// blocks, across block ends, in the tail, zero runs before them, and none.
TEST(StartCodeSearch, FindsWhatAByteByByteSearchFinds)
{
	// The reference answer: the offset of the first 00 00 01 at or after `from`, or b.size() if
	// there is none. The bound is written i + 3 <= size because size - 3 would wrap round for
	// buffers shorter than a start code.
	auto naive = [](const Bytes &b, size_t from) {
		for (size_t i = from; i + 3 <= b.size(); i++)
			if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
				return i;
		return b.size();
	};
	// A fixed seed gives the same buffers on every run, so a failing size and offset from the
	// trace can be reproduced.
	std::mt19937 random(11);
	// Sizes 0 and 2 cannot hold a start code and 3 holds exactly one. Sizes 64 to 67 put the code
	// around the first block end: in 66 bytes, one planted at 63 covers 63 to 65 and so straddles
	// offset 64.
	for (size_t size : {0u, 2u, 3u, 40u, 64u, 65u, 66u, 67u, 130u, 200u, 1000u}) {
		// `at` runs up to `size` itself, so the last offsets leave no room for three bytes and
		// plant nothing. Those rounds check that the search reports the end.
		for (size_t at = 0; at <= size; at++) {
			Bytes b(size);
			// The background is 2 to 255, without 00 or 01, so a match can come from nowhere but
			// the bytes planted below.
			for (auto &x : b)
				x = static_cast<uint8_t>(2 + random() % 254);
			if (at + 3 <= size) {
				b[at] = 0;
				b[at + 1] = 0;
				b[at + 2] = 1;
				// The expected offset stays `at`: the three bytes from at - 1 are then 00 00 00,
				// which is no match, and the next position is the first 00 00 01.
				if (at > 0 && random() % 2)
					b[at - 1] = 0; // a 4-byte start code, or a zero run
			}
			// This zero may fall on the planted code and destroy it. That is fine, because the
			// expected offset is computed afterwards from the final bytes.
			if (size > 10 && random() % 3 == 0)
				b[random() % (size - 1)] = 0; // a lone zero
			// Starting at at / 2 gives the search a begin pointer in the middle of the buffer,
			// while a planted code still lies at or after it.
			for (size_t from : {size_t{0}, at / 2}) {
				SCOPED_TRACE("size " + std::to_string(size) + ", planted at " +
					     std::to_string(at) + ", from " + std::to_string(from));
				const uint8_t *begin = b.data() + from, *end = b.data() + b.size();
				// Both searches return a pointer, `end` when nothing is found. Measured from
				// b.data() rather than from `begin`, that becomes b.size(), the same value the
				// reference gives.
				size_t want = naive(b, from);
				EXPECT_EQ(static_cast<size_t>(annexb_find_start_code(begin, end) -
							      b.data()),
					  want);
				// The portable search is called by name as well, so it is tested even where the
				// machine picks the vector one.
				EXPECT_EQ(static_cast<size_t>(
						  annexb_find_start_code_portable(begin, end) -
						  b.data()),
					  want);
			}
		}
	}
}

// ---- tags ----

encoder_packet video_packet(const Bytes &data, int64_t dts, int64_t pts, int32_t den, bool key)
{
	// The packet borrows the bytes of `data` without copying them, so the vector must outlive its
	// use. A temporary passed here lasts until the end of the full expression, which covers a call
	// nested in mux_enhanced. Empty data becomes an explicit null pointer with size 0.
	encoder_packet p{};
	p.data = const_cast<uint8_t *>(data.empty() ? nullptr : data.data());
	p.size = data.size();
	p.dts = dts;
	p.pts = pts;
	p.timebase_num = 1;
	p.timebase_den = den;
	p.type = OBS_ENCODER_VIDEO;
	p.keyframe = key;
	return p;
}

// Returns the tag's bytes, or an empty vector when no tag was made. In that case the output
// pointer must have been set to null. The buffer is released here, so callers hold nothing of the
// muxer's.
Bytes mux_enhanced(const encoder_packet &p, int32_t offset, bool header)
{
	// Neither value can pass for a result, so a call that leaves its outputs untouched does not
	// look like "no tag".
	uint8_t *out = reinterpret_cast<uint8_t *>(1);
	size_t size = 99;
	flv_mux_enhanced_video(&p, offset, &out, &size, header);
	Bytes b;
	if (size)
		b.assign(out, out + size);
	else
		EXPECT_EQ(out, nullptr);
	bfree(out);
	return b;
}

struct EnhancedTagCase {
	const char *label;
	int64_t dts, pts;
	int32_t den;
	bool key;
	int32_t offset;
	Bytes head; // tag header and the video body up to the units
};

// The byte after the 11-byte tag header packs the extended flag 0x80, the frame type (1 key, 2
// inter) and the packet type. Type 1 (91, A1) is followed by a 24-bit composition time. Type 3
// (93, A3) leaves it out because it is zero, which makes the body three bytes shorter: 0x13
// instead of 0x16.
TEST(EnhancedVideoTag, CodedFramesByPacket)
{
	// One unit with a 4-byte and one with a 3-byte start code.
	Bytes payload = hex("00000001 2601AF 000001 0201BB");
	Bytes units = hex("00000003 2601AF 00000003 0201BB");
	// Times are milliseconds after conversion, less the offset. In the first case 3000 - 1000 =
	// 2000 (0007D0) and 3040 - 3000 = 40 (000028). At 90 kHz, 900000 becomes 10000 (002710) and
	// the difference of 3003 ticks becomes 33 (000021). A time stamp over 24 bits puts its top
	// byte after the low three: 345678, then 12.
	std::vector<EnhancedTagCase> cases = {
		{"keyframe with a composition time", 3000, 3040, 1000, true, 1000,
		 hex("09 000016 0007D0 00 000000 91 68766331 000028")},
		{"inter frame without one: packet type 3", 40, 40, 1000, false, 0,
		 hex("09 000013 000028 00 000000 A3 68766331")},
		{"keyframe without one", 40, 40, 1000, true, 0,
		 hex("09 000013 000028 00 000000 93 68766331")},
		{"negative composition time", 3000, 2960, 1000, false, 0,
		 hex("09 000016 000BB8 00 000000 A1 68766331 FFFFD8")},
		{"90 kHz time base", 900000, 903003, 90000, true, 0,
		 hex("09 000016 002710 00 000000 91 68766331 000021")},
		{"time stamp extension", 0x12345678, 0x12345678, 1000, false, 0,
		 hex("09 000013 345678 12 000000 A3 68766331")},
		{"below a millisecond of composition is none", 300, 301, 90000, false, 0,
		 hex("09 000013 000003 00 000000 A3 68766331")},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		Bytes tag = mux_enhanced(video_packet(payload, c.dts, c.pts, c.den, c.key),
					 c.offset, false);
		// The body size leaves out the 11-byte tag header, and the trailer adds it back. For the
		// first case 19 - 11 + 14 = 22, the 000016 in its head, and the trailer is 33.
		uint32_t data_size = static_cast<uint32_t>(c.head.size() - 11 + units.size());
		EXPECT_EQ(tag, cat({c.head, units, u32(11 + data_size)}));
	}
}

TEST(EnhancedVideoTag, SequenceStartCarriesTheRecordAndEndNothing)
{
	// A record of 23 bytes, so the body is 5 + 23 = 28 (00001C). With the header flag set, the
	// payload goes into the tag unchanged instead of being split at start codes.
	Bytes record = hex("01 01 60000000 900000000000 5D F000 FC FD F8 F8 0000 0F 00");
	Bytes start = mux_enhanced(video_packet(record, 0, 0, 1, true), 0, true);
	EXPECT_EQ(start, cat({hex("09 00001C 000000 00 000000 90 68766331"), record,
			      u32(11 + 5 + static_cast<uint32_t>(record.size()))}));

	// The sequence end is a body of five bytes, the type byte 92 and the FourCC, so its trailer is
	// 11 + 5 = 16. The time stamp 0x01020304 shows the extension byte 01 after 020304.
	uint8_t *out = nullptr;
	size_t size = 0;
	flv_mux_enhanced_sequence_end(0x01020304, &out, &size);
	EXPECT_EQ(Bytes(out, out + size), hex("09 000005 020304 01 000000 92 68766331 00000010"));
	bfree(out);
}

TEST(EnhancedVideoTag, NothingToSendGivesNoTag)
{
	EXPECT_TRUE(mux_enhanced(video_packet({}, 0, 0, 1000, true), 0, false).empty());
	EXPECT_TRUE(mux_enhanced(video_packet({}, 0, 0, 1, true), 0, true).empty());
	// Bytes without a start code are no Annex-B access unit.
	EXPECT_TRUE(
		mux_enhanced(video_packet(hex("2601AABB"), 0, 0, 1000, true), 0, false).empty());
	// A body past the 24-bit size field.
	Bytes huge = cat({hex("00000001 2601"), Bytes(0xFFFFFF - 8, 0xAA)});
	// The unit has 0xFFFFF9 bytes. Its 4-byte length and the 5 bytes in front of it bring the body
	// to 0x1000002, three more than 24 bits can hold.
	EXPECT_TRUE(mux_enhanced(video_packet(huge, 0, 0, 1000, true), 0, false).empty());
}

// ---- decoder configuration record ----

Bytes array_of(int type, const std::vector<Bytes> &units)
{
	// One array of the record: the completeness bit with the unit type, a 16-bit count, then each
	// unit behind its 16-bit length. A single VPS (type 32) therefore starts A0 00 01.
	Bytes out = {static_cast<uint8_t>(0x80 | type), static_cast<uint8_t>(units.size() >> 8),
		     static_cast<uint8_t>(units.size())};
	for (const Bytes &u : units)
		out = cat({out, u16(static_cast<uint32_t>(u.size())), u});
	return out;
}

// Returns the record, or nothing on failure, with the reason in `error` if the caller asks for it;
// success sets it to an empty string. It also checks that a failure resets both outputs, so the
// cases need not.
Bytes build_record(const Bytes &extra, std::string *error = nullptr)
{
	uint8_t *record = reinterpret_cast<uint8_t *>(1);
	size_t size = 99;
	const char *why = hevc_build_decoder_config(extra.empty() ? nullptr : extra.data(),
						    extra.size(), &record, &size);
	if (error)
		*error = why ? why : "";
	Bytes out;
	if (why) {
		EXPECT_EQ(record, nullptr);
		EXPECT_EQ(size, 0u);
	} else {
		out.assign(record, record + size);
	}
	bfree(record);
	return out;
}

struct RecordCase {
	const char *label;
	ParamSetFields fields;
	Bytes fixed; // the 23 bytes before the arrays, numOfArrays included
};

TEST(DecoderConfigRecord, HandMadeParameterSets)
{
	ParamSetFields main_profile;

	// Trace of the packed bytes: space 1, tier 1 and profile 4 give 40 + 20 + 04 = 64. Three
	// sub-layers without nesting give 18 + 03 = 1B, where the 03 stands for 4-byte unit lengths.
	ParamSetFields unusual;
	unusual.profile_space = 1;
	unusual.tier = 1;
	unusual.profile_idc = 4;
	unusual.compatibility = 0x00000100; // 00 00 01 00: escaped in the NAL unit
	unusual.constraints = 0x000000000003;
	unusual.level_idc = 186;
	unusual.sub_layers = 3;
	unusual.nesting = false;
	// Three sub-layers have two such entries, since the highest has none of its own. These and the
	// conformance window come before the bit depths in an SPS, so a reader that skips them wrongly
	// gets the depths wrong.
	unusual.sub_layer_info = {{true, false}, {false, true}};
	unusual.chroma_format = 3;
	unusual.conformance_window = true;
	unusual.luma_minus8 = 4;
	unusual.chroma_minus8 = 2;

	// Two layers from the VPS, with nesting, give 10 + 04 + 03 = 17. Had the SPS's count of one
	// been taken, the byte would be 0F.
	ParamSetFields four_two_two;
	four_two_two.profile_idc = 4;
	four_two_two.compatibility = 0x08000000;
	four_two_two.constraints = 0xF00000000000;
	four_two_two.level_idc = 120;
	four_two_two.vps_sub_layers = 2; // more than the SPS: the larger counts
	four_two_two.chroma_format = 2;
	four_two_two.luma_minus8 = 2;
	four_two_two.chroma_minus8 = 2;
	four_two_two.width = 1920;
	four_two_two.height = 1080;

	std::vector<RecordCase> cases = {
		{"Main, 4:2:0, 8 bits", main_profile,
		 hex("01 01 60000000 900000000000 5D F000 FC FD F8 F8 0000 0F 03")},
		{"escaped fields, tier and space, 4:4:4 at 12/10 bits, 3 sub-layers", unusual,
		 hex("01 64 00000100 000000000003 BA F000 FC FF FC FA 0000 1B 03")},
		{"4:2:2 at 10 bits, two temporal layers in the VPS", four_two_two,
		 hex("01 04 08000000 F00000000000 78 F000 FC FE FA FA 0000 17 03")},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		Bytes vps = make_vps(c.fields), sps = make_sps(c.fields), pps = make_pps(0);
		Bytes record = build_record(annexb({vps, sps, pps}));
		// The arrays must hold the units exactly as they went in, escapes included, while the
		// fixed fields hold the unescaped values.
		EXPECT_EQ(record, cat({c.fixed, array_of(32, {vps}), array_of(33, {sps}),
				       array_of(34, {pps})}));
	}
}

TEST(DecoderConfigRecord, EscapesInTheSpsAreReadThrough)
{
	// The unusual case above only means something if its SPS is escaped
	// before the fields the record takes from it.
	ParamSetFields fields;
	fields.compatibility = 0x00000100;
	fields.constraints = 0x000000000003;
	Bytes sps = make_sps(fields);
	// 2 header bytes, 1 byte of ids, the profile byte, then the flags:
	// 00 00 01 00 and 00 00 00 00 00 03 need escapes.
	Bytes escape_code = hex("000003");
	// Each of the first 18 positions is compared with three bytes, so the SPS must be at least 20
	// bytes long.
	int escapes = 0;
	for (auto at = sps.begin(); at < sps.begin() + 18; at++)
		escapes += std::equal(escape_code.begin(), escape_code.end(), at);
	EXPECT_GE(escapes, 3);
	Bytes record = build_record(annexb({make_vps(fields), sps, make_pps(0)}));
	ASSERT_GE(record.size(), 23u);
	EXPECT_EQ(Bytes(record.begin() + 2, record.begin() + 12), hex("00000100 000000000003"));
}

// The array order is fixed and does not follow the input. Both PPSs share one array, so the last
// fixed byte counts four arrays, not five. The delimiter (type 35) and the suffix SEI (type 40)
// must not appear.
TEST(DecoderConfigRecord, PrefixSeiArrayLastAndOtherUnitsLeftOut)
{
	ParamSetFields fields;
	Bytes vps = make_vps(fields), sps = make_sps(fields);
	Bytes pps0 = make_pps(0), pps1 = make_pps(1);
	Bytes sei = make_nal(39, hex("05 10 AABBCCDD 80"));
	Bytes aud = make_nal(35, hex("50"));
	Bytes suffix_sei = make_nal(40, hex("05 01 AA 80"));
	// An access unit delimiter first, the SEI before the PPSs, 3-byte start
	// codes and zero padding: the record still lists VPS, SPS, PPS, SEI.
	Bytes extra =
		cat({annexb({aud, vps, sps, sei, pps0, pps1, suffix_sei}, true), hex("0000")});
	Bytes record = build_record(extra);
	EXPECT_EQ(record, cat({hex("01 01 60000000 900000000000 5D F000 FC FD F8 F8 0000 0F 04"),
			       array_of(32, {vps}), array_of(33, {sps}), array_of(34, {pps0, pps1}),
			       array_of(39, {sei})}));
}

struct UnreadableCase {
	const char *label;
	Bytes extra;
	const char *why; // a part of the reason
};

// Each case breaks one thing in otherwise good input, and the reason must name it. The depth limit
// follows from the record, whose field has three bits for depth minus 8: 15-bit samples fit, and
// 16-bit ones would need the value 8.
TEST(DecoderConfigRecord, UnreadableExtraDataGivesNoRecord)
{
	ParamSetFields ok;
	Bytes vps = make_vps(ok), sps = make_sps(ok), pps = make_pps(0);
	ParamSetFields deep = ok;
	deep.luma_minus8 = 8;
	ParamSetFields layers = ok;
	layers.sub_layers = 8;
	ParamSetFields long_number = ok;
	long_number.unreadable_ue = true;
	Bytes forbidden = sps;
	forbidden[0] |= 0x80;
	Bytes huge_sei = make_nal(39, Bytes(70000, 0xAA));

	std::vector<UnreadableCase> cases = {
		{"no extra data", {}, "no extra data"},
		{"no start code", hex("4001 0C01 FFFF"), "no Annex-B"},
		{"no VPS", annexb({sps, pps}), "no VPS"},
		{"no SPS", annexb({vps, pps}), "no SPS"},
		{"no PPS", annexb({vps, sps}), "no PPS"},
		{"SPS cut inside its profile",
		 annexb({vps, Bytes(sps.begin(), sps.begin() + 8), pps}), "SPS ends early"},
		{"16-bit samples", annexb({vps, make_sps(deep), pps}), "bit depth"},
		{"8 sub-layers", annexb({vps, make_sps(layers), pps}), "sub-layers"},
		{"an Exp-Golomb number past 32 bits", annexb({vps, make_sps(long_number), pps}),
		 "unreadable number"},
		{"forbidden bit", annexb({vps, forbidden, pps}), "forbidden bit"},
		{"a unit too long for its 16-bit length", annexb({vps, sps, pps, huge_sei}),
		 "65535"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		std::string why;
		EXPECT_TRUE(build_record(c.extra, &why).empty());
		EXPECT_NE(why.find(c.why), std::string::npos) << why;
	}
}

// The committed libx265 stream: our record is FFmpeg's hvcC for the same
// parameter sets, and the stream, length-prefixed as the tags carry it,
// decodes from that record alone.
TEST(DecoderConfigRecord, X265StreamMatchesFfmpegAndDecodes)
{
	const auto fx = support::HevcFixture::load();
	Bytes record = build_record(fx.extradata);
	ASSERT_FALSE(record.empty());

	support::TempDir scratch("hvcc-anchor");
	std::vector<Bytes> first = {fx.packets[0].data, fx.packets[1].data};
	Bytes anchor = support::ffmpeg_hvcc(scratch.path(), fx.extradata, first);
	EXPECT_EQ(spaced_hex(record), spaced_hex(anchor));

	support::HevcDecoder decoder(record, false);
	for (const auto &p : fx.packets)
		EXPECT_TRUE(decoder.decode(length_prefixed(p.data), p.pts, p.dts))
			<< decoder.last_error();
	// Frames the decoder still holds back for reordering come out at the flush, so the count is
	// compared after it.
	decoder.flush();
	EXPECT_EQ(decoder.frames_decoded(), static_cast<int>(fx.packets.size()));
	EXPECT_EQ(decoder.errors(), 0) << decoder.last_error();
}

// ---- onMetaData ----

TEST(FlvMetadata, EnhancedVideoCodecIdIsTheFourCcAsANumber)
{
	// The FourCC is read as a big-endian number: "hvc1" is 68 76 63 31, and 0x68766331 is
	// 1752589105.
	flv_stream_facts facts{};
	facts.with_video = true;
	facts.video_fourcc = FLV_FOURCC_HVC1;
	uint8_t buf[FLV_METADATA_BUFFER_SIZE];
	size_t n = flv_write_onmetadata_body(&facts, buf, sizeof(buf));
	Bytes body(buf, buf + n);

	Bytes entry = cat({name("videocodecid"), number(1752589105.0)});
	auto at = std::search(body.begin(), body.end(), entry.begin(), entry.end());
	EXPECT_NE(at, body.end()) << "videocodecid is not the number 1752589105";
	Bytes text = cat({name("videocodecid"), string0("hvc1")});
	EXPECT_EQ(std::search(body.begin(), body.end(), text.begin(), text.end()), body.end());

	// Only the value changes: the same count and every other entry.
	facts.video_fourcc = 0;
	n = flv_write_onmetadata_body(&facts, buf, sizeof(buf));
	Bytes codec12(buf, buf + n);
	// A number takes 9 bytes in AMF0 (marker and double), a four-character string 7 (marker,
	// 16-bit length, text). The body without the FourCC must be shorter by just those 2 bytes.
	EXPECT_EQ(codec12.size() + (entry.size() - text.size()), body.size());
	// The first 18 bytes are the string "onMetaData" (1 + 2 + 10) and the array's marker and
	// 32-bit count (1 + 4), so this compares the entry counts.
	EXPECT_EQ(Bytes(codec12.begin(), codec12.begin() + 18),
		  Bytes(body.begin(), body.begin() + 18));
}

} // namespace
