/*
 * Checks the FLV and AMF0 readers against input assembled byte by byte, so the expected values
 * follow from the bytes and not from another writer. A chained builder lays out big-endian fields,
 * AMF0 values and whole tags, and its vector goes to a parser. The FLV tests pass from parse_flv
 * to the header and script parsers on single tags, first with a well-formed file, then with
 * damaged ones. The AMF0 tests call read_amf0_all directly.
 */
#include "tools/support/amf0_reader.h"
#include "tools/support/flv_reader.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace quarn::support;

namespace {

// Writes FLV and AMF0 bytes by hand, field by field.
struct Bytes {
	std::vector<uint8_t> v;

	Bytes &u8(uint32_t x)
	{
		v.push_back(static_cast<uint8_t>(x));
		return *this;
	}
	// u8 keeps the low byte only, so the wider writers can pass shifted values unmasked. High
	// parts go first, which gives big-endian order on any host: u24(0x123456) writes 12 34 56.
	Bytes &u16(uint32_t x) { return u8(x >> 8).u8(x); }
	Bytes &u24(uint32_t x) { return u8(x >> 16).u16(x); }
	Bytes &u32(uint32_t x) { return u16(x >> 16).u16(x); }
	Bytes &raw(const std::string &s)
	{
		v.insert(v.end(), s.begin(), s.end());
		return *this;
	}
	Bytes &raw(const std::vector<uint8_t> &b)
	{
		v.insert(v.end(), b.begin(), b.end());
		return *this;
	}
	// A 16-bit length and the text, without a type marker, as AMF0 object keys need; str() puts
	// the marker in front.
	Bytes &key(const std::string &s) { return u16(static_cast<uint32_t>(s.size())).raw(s); }
	Bytes &str(const std::string &s) { return u8(0x02).key(s); }
	Bytes &num(double d)
	{
		uint64_t bits;
		std::memcpy(&bits, &d, 8);
		return u32(static_cast<uint32_t>(bits >> 32)).u32(static_cast<uint32_t>(bits));
	}
	Bytes &number(double d) { return u8(0x00).num(d); }
	Bytes &boolean(bool b) { return u8(0x01).u8(b); }
	Bytes &end() { return u16(0).u8(0x09); }
	// Tag header, body, trailer (trailer value may be forced wrong).
	Bytes &tag(uint8_t type, uint32_t ts, const std::vector<uint8_t> &body,
		   int64_t trailer = -1)
	{
		// FLV stores the low 24 bits of the timestamp first and the top byte after them:
		// 0x12345678 becomes 34 56 78 12. The u24(0) is the stream id.
		u8(type).u24(static_cast<uint32_t>(body.size()))
			.u24(ts & 0xFFFFFF)
			.u8(ts >> 24)
			.u24(0)
			.raw(body);
		// The trailer counts the 11 header bytes plus the body, not itself. Any value from 0 up is
		// written as given; only a negative one asks for the computed size.
		return u32(trailer < 0 ? static_cast<uint32_t>(11 + body.size())
				       : static_cast<uint32_t>(trailer));
	}
	Bytes &file_header() { return raw("FLV").u8(1).u8(0x05).u32(9).u32(0); }
};

std::vector<uint8_t> metadata_body()
{
	Bytes b;
	b.str("@setDataFrame").str("onMetaData");
	// Declares four entries though five follow. The reader has to go on to the end marker and keep
	// the declared count apart, which the test checks.
	b.u8(0x08).u32(4);
	b.key("duration").number(0);
	b.key("width").number(320);
	b.key("videocodecid").str("hvc1");
	b.key("stereo").boolean(true);
	// The end() in this chain closes the nested object only; the list inside it ends by its count
	// of 2, and the outer array is closed below.
	b.key("nested")
		.u8(0x03)
		.key("n")
		.u8(0x05)
		.key("list")
		.u8(0x0A)
		.u32(2)
		.number(1)
		.str("x")
		.end();
	b.end();
	return b.v;
}

} // namespace

TEST(FlvReaderTest, ReadsAHandBuiltFileWithAnExtendedTimestamp)
{
	Bytes video;
	// 0x1C splits into frame type 1 and codec id 12. The composition time is a signed 24-bit
	// field: 0xFFFFD8 is 0x1000000 - 40.
	video.u8(0x1C).u8(1).u24(0xFFFFD8).raw("NALDATA"); // keyframe, HEVC, composition -40
	Bytes audio;
	// 0xAF is 1010 11 1 1 in bits: format 10, rate 3, size 1, type 1. The next byte is the AAC
	// packet type, so the payload starts at offset 2.
	audio.u8(0xAF).u8(0).u8(0x12).u8(0x10);
	Bytes f;
	f.file_header()
		.tag(FlvTag::kScript, 0, metadata_body())
		.tag(FlvTag::kVideo, 0x12345678, video.v)
		.tag(FlvTag::kAudio, 0x00FFFFFF, audio.v);

	FlvFile flv = parse_flv(f.v);
	ASSERT_TRUE(flv.ok()) << (flv.errors.empty() ? "truncated" : flv.errors[0]);
	EXPECT_EQ(flv.header.version, 1);
	EXPECT_TRUE(flv.header.has_audio);
	EXPECT_TRUE(flv.header.has_video);
	ASSERT_EQ(flv.tags.size(), 3u);
	EXPECT_EQ(flv.of_type(FlvTag::kVideo).size(), 1u);

	const FlvTag &v = flv.tags[1];
	EXPECT_EQ(v.timestamp, 0x12345678u);
	// 13 is the 9-byte file header plus the first 4-byte trailer; the script tag then takes 11
	// header bytes, its body and its own trailer.
	EXPECT_EQ(v.offset, 13 + 11 + flv.tags[0].data_size + 4);
	auto vh = parse_video_header(v);
	ASSERT_TRUE(vh);
	EXPECT_EQ(vh->frame_type, 1);
	EXPECT_EQ(vh->codec_id, 12);
	EXPECT_EQ(vh->packet_type, 1);
	EXPECT_EQ(vh->composition_time, -40);
	EXPECT_EQ(std::string(v.body.begin() + static_cast<long>(vh->payload_offset), v.body.end()),
		  "NALDATA");

	const FlvTag &a = flv.tags[2];
	EXPECT_EQ(a.timestamp, 0x00FFFFFFu);
	auto ah = parse_audio_header(a);
	ASSERT_TRUE(ah);
	EXPECT_EQ(ah->sound_format, 10);
	EXPECT_EQ(ah->sound_rate, 3);
	EXPECT_EQ(ah->sound_size, 1);
	EXPECT_EQ(ah->sound_type, 1);
	EXPECT_EQ(ah->aac_packet_type, 0);
	EXPECT_EQ(ah->payload_offset, 2u);

	std::string error;
	auto script = parse_script(flv.tags[0], &error);
	ASSERT_TRUE(script) << error;
	ASSERT_EQ(script->size(), 3u);
	EXPECT_EQ((*script)[0].string, "@setDataFrame");
	EXPECT_EQ((*script)[1].string, "onMetaData");
	const AmfValue &meta = (*script)[2];
	EXPECT_EQ(meta.type, AmfValue::Type::ecma_array);
	EXPECT_EQ(meta.declared_count, 4u);
	EXPECT_EQ(meta.keys(), (std::vector<std::string>{"duration", "width", "videocodecid",
							 "stereo", "nested"}));
	EXPECT_EQ(meta.number_at("width"), 320.0);
	EXPECT_EQ(meta.string_at("videocodecid"), "hvc1");
	EXPECT_EQ(meta.boolean_at("stereo"), true);
	EXPECT_EQ(meta.number_at("videocodecid"), std::nullopt); // wrong type
	const AmfValue *nested = meta.find("nested");
	ASSERT_NE(nested, nullptr);
	EXPECT_EQ(nested->type, AmfValue::Type::object);
	EXPECT_EQ(nested->find("n")->type, AmfValue::Type::null);
	const AmfValue *list = nested->find("list");
	ASSERT_EQ(list->elements.size(), 2u);
	EXPECT_EQ(list->elements[1].string, "x");
}

TEST(FlvReaderTest, ReportsBrokenFilesWithoutGivingUp)
{
	Bytes body;
	body.u8(0x2C).u8(1).u24(0).raw("x");
	struct Case {
		const char *what;
		std::vector<uint8_t> bytes;
		size_t tags;
		size_t errors;
		bool truncated;
	} cases[] = {
		{"wrong trailer, next tag still read",
		 Bytes().file_header().tag(9, 0, body.v, 99).tag(9, 33, body.v).v, 2, 1, false},
		{"body cut short",
		 [&] {
			 // The tag takes 11 + 6 + 4 = 21 bytes. Dropping 6 removes the trailer and two body
			 // bytes, so no tag is reported; dropping 2, as in the next case, only hurts the
			 // trailer and the tag is kept.
			 auto b = Bytes().file_header().tag(9, 0, body.v).v;
			 b.resize(b.size() - 6);
			 return b;
		 }(),
		 0, 0, true},
		{"trailer cut short",
		 [&] {
			 auto b = Bytes().file_header().tag(9, 0, body.v).v;
			 b.resize(b.size() - 2);
			 return b;
		 }(),
		 1, 0, true},
		{"first trailer not 0",
		 Bytes().raw("FLV").u8(1).u8(5).u32(9).u32(7).tag(9, 0, body.v).v, 1, 1, false},
		{"no signature", Bytes().raw("FLX").u8(1).u8(5).u32(9).u32(0).v, 0, 1, false},
		{"header only", Bytes().raw("FLV").u8(1).v, 0, 1, true},
	};
	for (const auto &c : cases) {
		FlvFile f = parse_flv(c.bytes);
		EXPECT_EQ(f.tags.size(), c.tags) << c.what;
		EXPECT_EQ(f.errors.size(), c.errors) << c.what;
		EXPECT_EQ(f.truncated, c.truncated) << c.what;
		// A cut file may have no entry in errors, so ok() must take the truncated flag into
		// account too.
		EXPECT_FALSE(f.ok()) << c.what;
	}
}

TEST(Amf0ReaderTest, RefusesMalformedInput)
{
	Bytes deep;
	for (int i = 0; i < 70; ++i)
		deep.u8(0x03).key("k");
	struct Case {
		const char *what;
		std::vector<uint8_t> bytes;
	} cases[] = {
		{"string longer than the input", Bytes().u8(0x02).u16(10).raw("abc").v},
		{"number cut short", Bytes().u8(0x00).u32(0).v},
		{"unknown marker", Bytes().u8(0x42).v},
		{"object without end marker", Bytes().u8(0x03).key("a").number(1).v},
		{"strict array count beyond input", Bytes().u8(0x0A).u32(0xFFFFFFFF).number(1).v},
		{"nesting too deep", deep.v},
		{"ECMA array count only", Bytes().u8(0x08).u32(1).v},
	};
	for (const auto &c : cases) {
		std::string error;
		EXPECT_FALSE(read_amf0_all(c.bytes.data(), c.bytes.size(), &error)) << c.what;
		EXPECT_NE(error.find("AMF0"), std::string::npos) << c.what << ": " << error;
	}
}

TEST(Amf0ReaderTest, ReadsEveryScalarKind)
{
	Bytes b;
	b.u8(0x0C).u32(3).raw("big");                        // long string
	b.u8(0x0B).num(1.5e12).u16(0xFFC4);                  // date, timezone -60
	b.u8(0x06).u8(0x0D);                                 // undefined, unsupported
	b.u8(0x07).u16(3);                                   // reference
	b.u8(0x10).key("Cls").key("p").boolean(false).end(); // typed object
	std::string error;
	auto values = read_amf0_all(b.v.data(), b.v.size(), &error);
	ASSERT_TRUE(values) << error;
	ASSERT_EQ(values->size(), 6u);
	EXPECT_EQ((*values)[0].type, AmfValue::Type::string);
	EXPECT_EQ((*values)[0].string, "big");
	EXPECT_EQ((*values)[1].type, AmfValue::Type::date);
	EXPECT_EQ((*values)[1].number, 1.5e12);
	EXPECT_EQ((*values)[1].timezone, -60);
	EXPECT_EQ((*values)[2].type, AmfValue::Type::undefined);
	EXPECT_EQ((*values)[3].type, AmfValue::Type::unsupported);
	EXPECT_EQ((*values)[4].number, 3);
	EXPECT_EQ((*values)[5].string, "Cls");
	EXPECT_EQ((*values)[5].boolean_at("p"), false);
}
