// FLV tags for encoded packets and the onMetaData body, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <util/bmem.h>

#include "amf.h"
#include "tests/support/amf_test_bytes.h"
#include "flv_mux.h"

namespace {

using namespace amf_test;

// The step of 7 is odd, so the values repeat only after 256 bytes, and a payload that is shifted,
// cut or swapped does not compare equal by luck. payload(3) is 3, 10, 17.
Bytes payload(size_t n)
{
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<uint8_t>(i * 7 + 3);
	return b;
}

// The defaults describe a video inter frame on a millisecond time base, so a test sets only what
// it is about. An empty data vector stands for a packet without data.
struct Packet {
	Bytes data;
	int64_t pts = 0, dts = 0;
	int32_t den = 1000;
	bool video = true;
	bool keyframe = false;

	// The result borrows its bytes from this object: data must outlive the encoder_packet and must
	// not be resized while it is in use.
	encoder_packet get()
	{
		encoder_packet p{};
		p.data = data.empty() ? nullptr : data.data();
		p.size = data.size();
		p.pts = pts;
		p.dts = dts;
		p.timebase_num = 1;
		p.timebase_den = den;
		p.type = video ? OBS_ENCODER_VIDEO : OBS_ENCODER_AUDIO;
		p.keyframe = keyframe;
		return p;
	}
};

// Runs flv_mux_packet and answers the tag as a vector, empty when no tag was made. It checks on
// the way that pointer and size agree: bytes come with a pointer, no bytes with a null one. The
// packet is taken by value, so the copy that get() points into lives until the call is over.
Bytes mux(Packet pk, int32_t dts_offset, bool is_header)
{
	encoder_packet p = pk.get();
	// Both outputs start with junk, so a call that makes no tag passes only if it resets the
	// pointer and the size itself.
	uint8_t *out = reinterpret_cast<uint8_t *>(1);
	size_t size = 99;
	flv_mux_packet(&p, dts_offset, &out, &size, is_header);
	Bytes b;
	if (size) {
		EXPECT_NE(out, nullptr);
		b.assign(out, out + size);
	} else {
		EXPECT_EQ(out, nullptr);
	}
	// The tag is allocated with the libobs allocator and belongs to the caller.
	bfree(out);
	return b;
}

// The numbers behind the bytes: the body is 5 + 1000 = 1005 (0x3ED), the time 3000 - 1000 = 2000
// (0x7D0), the composition offset 3040 - 3000 = 40 (0x28), and the trailer 11 + 1005 = 1016
// (0x3F8). With the trailer's own 4 bytes that makes 1020.
TEST(FlvMuxPacket, ThousandByteKeyframeMakesA1020ByteTag)
{
	Packet pk;
	pk.data = payload(1000);
	pk.dts = 3000;
	pk.pts = 3040;
	pk.keyframe = true;
	Bytes tag = mux(pk, 1000, false);
	ASSERT_EQ(tag.size(), 1020u);
	Bytes expected =
		cat({hex("09 0003ED 0007D0 00 000000 1C 01 000028"), pk.data, hex("000003F8")});
	EXPECT_EQ(tag, expected);
}

// The header is 16 bytes long for video (11 + 5) and 13 for audio (11 + 2). The test works out the
// body size from that length, so a row has to give the header whole.
struct TagCase {
	const char *label;
	Packet packet;
	int32_t dts_offset;
	bool is_header;
	Bytes header; // the 11-byte tag header and the body header
};

TEST(FlvMuxPacket, HeadersByPacket)
{
	auto video = [](int64_t dts, int64_t pts, int32_t den, bool key) {
		Packet p;
		p.data = payload(10);
		p.dts = dts;
		p.pts = pts;
		p.den = den;
		p.keyframe = key;
		return p;
	};
	// Audio has no composition offset in its body header, so pts simply follows dts.
	auto audio = [](int64_t dts, int32_t den) {
		Packet p;
		p.data = payload(10);
		p.dts = dts;
		p.pts = dts;
		p.den = den;
		p.video = false;
		return p;
	};
	// Each payload is 10 bytes, hence a data size of 0x0F for video and 0x0C for audio. The time
	// field holds the low 24 bits first, then bits 24 to 30 in the extension byte: 10 - 20 = -10
	// is 0xFFFFFFF6, written as FFFFF6 and 7F. The composition offset is a signed 24-bit number,
	// so -40 is FFFFD8. Both times are turned into milliseconds before they are subtracted: 903003
	// at 90 kHz is 10033, less 10000 gives 33 (0x21).
	std::vector<TagCase> cases = {
		{"inter frame carries 0x2C", video(40, 40, 1000, false), 0, false,
		 hex("09 00000F 000028 00 000000 2C 01 000000")},
		{"keyframe carries 0x1C", video(40, 80, 1000, true), 0, false,
		 hex("09 00000F 000028 00 000000 1C 01 000028")},
		{"time stamp extension", video(0x12345678, 0x12345678, 1000, false), 0, false,
		 hex("09 00000F 345678 12 000000 2C 01 000000")},
		{"extension keeps 7 bits", video(0xF2345678, 0xF2345678, 1000, false), 0, false,
		 hex("09 00000F 345678 72 000000 2C 01 000000")},
		{"negative composition offset", video(3000, 2960, 1000, false), 0, false,
		 hex("09 00000F 000BB8 00 000000 2C 01 FFFFD8")},
		{"90 kHz time base", video(900000, 903003, 90000, true), 0, false,
		 hex("09 00000F 002710 00 000000 1C 01 000021")},
		{"dts offset moves the time, not the composition", video(5000, 5100, 1000, false),
		 4000, false, hex("09 00000F 0003E8 00 000000 2C 01 000064")},
		{"time before the offset wraps", video(10, 10, 1000, false), 20, false,
		 hex("09 00000F FFFFF6 7F 000000 2C 01 000000")},
		{"video sequence header", video(0, 0, 1, true), 0, true,
		 hex("09 00000F 000000 00 000000 1C 00 000000")},
		{"audio frame", audio(1024, 48000), 0, false,
		 hex("08 00000C 000015 00 000000 AF 01")},
		{"audio with offset", audio(96000, 48000), 1000, false,
		 hex("08 00000C 0003E8 00 000000 AF 01")},
		{"audio sequence header", audio(0, 1), 0, true,
		 hex("08 00000C 000000 00 000000 AF 00")},
	};
	for (const TagCase &c : cases) {
		SCOPED_TRACE(c.label);
		Bytes tag = mux(c.packet, c.dts_offset, c.is_header);
		size_t body = c.header.size() - 11 + c.packet.data.size();
		ASSERT_EQ(tag.size(), 11 + body + 4);
		EXPECT_EQ(Bytes(tag.begin(), tag.begin() + static_cast<long>(c.header.size())),
			  c.header);
		EXPECT_EQ(Bytes(tag.begin() + static_cast<long>(c.header.size()), tag.end() - 4),
			  c.packet.data);
		// The trailer counts the tag header and the body but not its own 4 bytes: 11 + 15 = 26 for
		// the video rows, 11 + 12 = 23 for the audio rows. It is big-endian.
		uint32_t trailer = static_cast<uint32_t>(11 + body);
		EXPECT_EQ(
			Bytes(tag.end() - 4, tag.end()),
			(Bytes{static_cast<uint8_t>(trailer >> 24),
			       static_cast<uint8_t>(trailer >> 16),
			       static_cast<uint8_t>(trailer >> 8), static_cast<uint8_t>(trailer)}));
	}
}

// The body is the two bytes AF 00 and the two of extra data, so the size field says 4 and the
// trailer 11 + 4 = 15 (0x0F).
TEST(FlvMuxPacket, AacSequenceHeaderIsTheExtraDataBehindAF00)
{
	Packet pk;
	pk.data = hex("11 90"); // AudioSpecificConfig: AAC LC, 48 kHz, stereo
	pk.video = false;
	pk.den = 1;
	Bytes tag = mux(pk, 0, true);
	EXPECT_EQ(tag, hex("08 000004 000000 00 000000 AF 00 1190 0000000F"));
	EXPECT_EQ(tag.size(), 11u + 2 + 2 + 4);
}

TEST(FlvMuxPacket, VideoSequenceHeaderIsTheExtraDataUnchanged)
{
	Packet pk;
	// Annex-B VPS, SPS and PPS stay as they are: no conversion, no record.
	pk.data = hex("00000001 40 01 0C 00000001 42 01 01 00000001 44 01 C1");
	pk.den = 1;
	pk.keyframe = true;
	Bytes tag = mux(pk, 0, true);
	ASSERT_EQ(tag.size(), 11 + 5 + pk.data.size() + 4);
	// Bytes 11 to 15 are the body header: key frame and codec, packet type 0 for a sequence
	// header, and a composition offset of zero. The extra data starts at byte 16.
	EXPECT_EQ(Bytes(tag.begin() + 11, tag.begin() + 16), hex("1C 00 000000"));
	EXPECT_EQ(Bytes(tag.begin() + 16, tag.end() - 4), pk.data);
}

TEST(FlvMuxPacket, EveryVideoTagIsHevc)
{
	for (bool key : {false, true}) {
		for (bool header : {false, true}) {
			Packet pk;
			pk.data = payload(3);
			pk.keyframe = key;
			Bytes tag = mux(pk, 0, header);
			ASSERT_GE(tag.size(), 12u);
			// Byte 11 is the first of the body: the codec sits in its low four bits, the frame
			// type in the high four (1 for a key frame, 2 for an inter frame). The type follows
			// the keyframe flag even for a sequence header.
			EXPECT_EQ(tag[11] & 0x0F, FLV_CODEC_ID_HEVC);
			EXPECT_EQ(tag[11] >> 4, key ? 1 : 2);
		}
	}
}

// A header alone is not worth a tag: without payload nothing is written, for sequence headers as
// well. mux() itself checks that the pointer comes back null.
TEST(FlvMuxPacket, EmptyPacketsGiveNoBytes)
{
	Packet none;
	EXPECT_TRUE(mux(none, 0, false).empty());
	Packet audio;
	audio.video = false;
	EXPECT_TRUE(mux(audio, 0, true).empty());

	// Data with a size of 0 too.
	Bytes b = payload(4);
	encoder_packet p{};
	p.data = b.data();
	p.size = 0;
	p.type = OBS_ENCODER_VIDEO;
	p.timebase_den = 1000;
	uint8_t *out = nullptr;
	size_t size = 5;
	flv_mux_packet(&p, 0, &out, &size, false);
	EXPECT_EQ(size, 0u);
	EXPECT_EQ(out, nullptr);
}

// The limit applies to the body with its header, so each size is picked to land one byte over: MAX
// - 4 + 5 for video, MAX - 1 + 2 for audio. Only a single byte stands behind p.data, so the
// refusal has to come before any copy.
TEST(FlvMuxPacket, BodyBeyondTheSizeFieldIsRefused)
{
	// The data size field is 24 bits; nothing is read from the packet.
	uint8_t byte = 0;
	encoder_packet p{};
	p.data = &byte;
	p.type = OBS_ENCODER_VIDEO;
	p.timebase_den = 1000;
	uint8_t *out = nullptr;
	size_t size = 0;
	p.size = FLV_MAX_DATA_SIZE - 4;
	flv_mux_packet(&p, 0, &out, &size, false);
	EXPECT_EQ(size, 0u);
	EXPECT_EQ(out, nullptr);
	p.type = OBS_ENCODER_AUDIO;
	p.size = FLV_MAX_DATA_SIZE - 1;
	flv_mux_packet(&p, 0, &out, &size, false);
	EXPECT_EQ(size, 0u);
}

// 1/3 s is 333.3 ms and gives 333, and -1/3 s gives -333, not -334. Results too large for 32 bits
// keep their low 32 bits: 2^40 ms becomes 0, and INT64_MAX seconds becomes -1000. The
// multiplication by 1000 therefore must not lose those bits when it overflows.
TEST(FlvTime, MillisecondsTruncateTowardZero)
{
	struct Case {
		int64_t ts;
		int32_t den;
		int32_t ms;
	} cases[] = {
		{3000, 1000, 3000},
		{1, 3, 333},
		{-1, 3, -333},
		{2, 3, 666},
		{-40, 1000, -40},
		{903003, 90000, 10033},
		{int64_t(1) << 40, 1000,
		 static_cast<int32_t>(uint32_t((int64_t(1) << 40) & 0xFFFFFFFF))},
		{INT64_MAX, 1, static_cast<int32_t>(uint32_t(uint64_t(INT64_MAX) * 1000u))},
		{12345, 0, 0}, // no division by zero
		// A time base below zero is as meaningless: no time rather
		// than a time running backwards.
		{12345, -1000, 0},
		{-5000, -1, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(flv_time_ms(c.ts, c.den), c.ms) << c.ts << "/" << c.den;
}

// ---- onMetaData ----

flv_stream_facts track0_facts()
{
	flv_stream_facts f{};
	f.with_video = true;
	f.width = 1280;
	f.height = 720;
	f.video_bitrate = 2500;
	// Not a whole number, so the fraction has to survive into the encoded double.
	f.frame_rate = 29.97;
	f.audio_bitrate = 160;
	f.sample_rate = 48000;
	f.channels = 2;
	return f;
}

// A body that does not fit would come back as an empty vector, since the writer then answers 0.
Bytes body_of(const flv_stream_facts &f)
{
	uint8_t buf[FLV_METADATA_BUFFER_SIZE];
	size_t n = flv_write_onmetadata_body(&f, buf, sizeof(buf));
	return Bytes(buf, buf + n);
}

Bytes amf_bool(bool v)
{
	return {0x01, static_cast<uint8_t>(v)};
}

// The whole body, written out entry by entry.
Bytes expected_body(const flv_stream_facts &f)
{
	// The entry count is written by hand: duration and fileSize, 13 entries for audio and encoder,
	// and 5 more with video, so 15 or 20. Whoever adds an entry here must raise it too. Four
	// channels set both 3.1 and 4.0.
	size_t ch = f.channels;
	Bytes b = cat({string0("onMetaData"),
		       {0x08, 0, 0, 0, static_cast<uint8_t>(f.with_video ? 20 : 15)},
		       name("duration"),
		       number(0),
		       name("fileSize"),
		       number(0)});
	if (f.with_video)
		b = cat({b, name("width"), number(f.width), name("height"), number(f.height),
			 name("videocodecid"), string0("hvc1"), name("videodatarate"),
			 number(f.video_bitrate), name("framerate"), number(f.frame_rate)});
	return cat({b,
		    name("audiocodecid"),
		    string0("mp4a"),
		    name("audiodatarate"),
		    number(f.audio_bitrate),
		    name("audiosamplerate"),
		    number(f.sample_rate),
		    name("audiosamplesize"),
		    number(16),
		    name("audiochannels"),
		    number(static_cast<double>(ch)),
		    name("stereo"),
		    amf_bool(ch == 2),
		    name("2.1"),
		    amf_bool(ch == 3),
		    name("3.1"),
		    amf_bool(ch == 4),
		    name("4.0"),
		    amf_bool(ch == 4),
		    name("4.1"),
		    amf_bool(ch == 5),
		    name("5.1"),
		    amf_bool(ch == 6),
		    name("7.1"),
		    amf_bool(ch == 8),
		    name("encoder"),
		    string0("obs-output module (libobs version 25.0.4-modified)"),
		    {0x00, 0x00, 0x09}});
}

TEST(FlvMetadata, Track0BodyByteForByte)
{
	flv_stream_facts f = track0_facts();
	Bytes body = body_of(f);
	EXPECT_EQ(body, expected_body(f));
	// Spelled out without string0, name and number, so that a mistake in those helpers, which
	// expected_body relies on, cannot hide in both sides of the comparison above.
	Bytes start = cat({hex("02 000A"), Bytes{'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'},
			   hex("08 00000014 0008"), Bytes{'d', 'u', 'r', 'a', 't', 'i', 'o', 'n'},
			   hex("00 0000000000000000")});
	ASSERT_GT(body.size(), start.size());
	EXPECT_EQ(Bytes(body.begin(), body.begin() + static_cast<long>(start.size())), start);
	EXPECT_EQ(Bytes(body.end() - 3, body.end()), hex("000009"));
}

TEST(FlvMetadata, OtherTracksLeaveTheVideoOut)
{
	flv_stream_facts f = track0_facts();
	f.with_video = false;
	f.audio_bitrate = 96;
	f.sample_rate = 44100;
	Bytes body = body_of(f);
	EXPECT_EQ(body, expected_body(f));
	// The label takes 13 bytes (marker, two length bytes, ten letters). The array's marker and its
	// 4-byte count follow.
	EXPECT_EQ(Bytes(body.begin() + 13, body.begin() + 18), hex("08 0000000F"));

	// Decoded, the array holds exactly the 15 audio entries.
	AmfProperty label, array;
	// The label is decoded as a bare value, without a property name. The second call starts where
	// it ended and has to use up all the remaining bytes, so nothing may trail the end marker.
	int n = AMFProp_Decode(&label, reinterpret_cast<const char *>(body.data()),
			       static_cast<int>(body.size()), false);
	ASSERT_EQ(n, 13);
	ASSERT_EQ(AMFProp_Decode(&array, reinterpret_cast<const char *>(body.data()) + n,
				 static_cast<int>(body.size()) - n, false),
		  static_cast<int>(body.size()) - n);
	ASSERT_EQ(array.type, AMF_ECMA_ARRAY);
	EXPECT_EQ(array.value.object.count, 15);
	for (const char *video :
	     {"width", "height", "videocodecid", "videodatarate", "framerate"}) {
		AmfString key = amf_string_of(video);
		// A missing key is answered with a property of type AMF_INVALID, not with a null pointer.
		EXPECT_EQ(AMF_FindProp(&array.value.object, &key, -1)->type, AMF_INVALID) << video;
	}
	AmfString rate = AMF_LITERAL("audiosamplerate");
	EXPECT_EQ(AMFProp_AsNumber(AMF_FindProp(&array.value.object, &rate, -1)), 44100);
	AMFProp_Clear(&array);
}

// With 0, 1 or 7 channels no flag is set, and 4 channels set two. Every flag is present all the
// same, as an explicit false, which the type check below insists on.
TEST(FlvMetadata, ChannelFlags)
{
	const char *flags[] = {"stereo", "2.1", "3.1", "4.0", "4.1", "5.1", "7.1"};
	struct Case {
		size_t channels;
		std::vector<std::string> set;
	} cases[] = {
		{0, {}},      {1, {}},      {2, {"stereo"}}, {3, {"2.1"}}, {4, {"3.1", "4.0"}},
		{5, {"4.1"}}, {6, {"5.1"}}, {7, {}},         {8, {"7.1"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.channels);
		flv_stream_facts f = track0_facts();
		f.channels = c.channels;
		Bytes body = body_of(f);
		EXPECT_EQ(body, expected_body(f));
		AmfObject obj;
		// Skips 18 bytes, the 13 of the label and the 5 of the array's marker and count, and reads
		// the entries as a plain object up to its end marker.
		ASSERT_GT(AMF_DecodeObject(&obj, reinterpret_cast<const char *>(body.data()) + 18,
					   static_cast<int>(body.size()) - 18, true),
			  0);
		for (const char *flag : flags) {
			AmfString key = amf_string_of(flag);
			const AmfProperty *p = AMF_FindProp(&obj, &key, -1);
			ASSERT_EQ(p->type, AMF_BOOLEAN) << flag;
			bool want = std::find(c.set.begin(), c.set.end(), flag) != c.set.end();
			// The decoder keeps a boolean in the number field.
			EXPECT_EQ(p->value.number != 0, want) << flag;
		}
		AmfString key = AMF_LITERAL("audiochannels");
		EXPECT_EQ(AMFProp_AsNumber(AMF_FindProp(&obj, &key, -1)),
			  static_cast<double>(c.channels));
		AMF_ResetObject(&obj);
	}
}

// With one byte to spare the body is written whole. With half the room the answer is 0, never the
// length of a cut-off body, so a caller can take any other result as complete.
TEST(FlvMetadata, BodyNeedsItsRoom)
{
	flv_stream_facts f = track0_facts();
	Bytes full = body_of(f);
	std::vector<uint8_t> buf(full.size() + 1);
	EXPECT_EQ(flv_write_onmetadata_body(&f, buf.data(), buf.size()), full.size());
	EXPECT_EQ(flv_write_onmetadata_body(&f, buf.data(), full.size() / 2), 0u);
}

} // namespace
