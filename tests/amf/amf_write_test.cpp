// Primitive writers and readers: bytes on the wire and the room rules.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/amf_test_bytes.h"

using namespace amf_test;

namespace {

using Writer = std::function<char *(char *pos, const char *end)>;

// The room needed is kept apart from the expected bytes because it can be larger: the string of 10
// writes 13 bytes but asks for 15.
struct WriterCase {
	const char *label;
	Writer write;
	Bytes expected;
	size_t room_needed; // the writer fails with one byte less
};

// Runs a writer with exactly `room` bytes in a buffer guarded on both sides
// and answers what it wrote (or nullopt-like empty + ok=false).
Bytes run(const Writer &write, size_t room, bool *ok)
{
	// Eight guard bytes lie on each side. With room 2, bytes 0 to 7 and 10 to 17 are guards and
	// the writer may touch only 8 and 9.
	std::vector<char> buf(room + 16, '\x5A');
	char *start = buf.data() + 8;
	char *next = write(start, start + room);
	*ok = next != nullptr;
	// Checked before the early return, so a writer that reports failure must have left the guards
	// alone too.
	for (size_t i = 0; i < 8; i++) {
		EXPECT_EQ(buf[i], '\x5A') << "wrote before pos";
		EXPECT_EQ(buf[8 + room + i], '\x5A') << "wrote past end";
	}
	if (!next)
		return {};
	EXPECT_GE(next, start);
	EXPECT_LE(next, start + room);
	return Bytes(start, next);
}

const std::string kText10 = "0123456789";

std::vector<WriterCase> writer_cases()
{
	// The integer cases pass values wider than the field where they can: int16 of 0x12345678 keeps
	// only the low 16 bits, high byte first, giving 56 78.
	return {
		{"int16", [](char *p, const char *e) { return AMF_PutInt16(p, e, 0x12345678); },
		 hex("56 78"), 2},
		{"int24", [](char *p, const char *e) { return AMF_PutInt24(p, e, 0x12345678); },
		 hex("34 56 78"), 3},
		{"int32", [](char *p, const char *e) { return AMF_PutInt32(p, e, 0x89ABCDEF); },
		 hex("89 AB CD EF"), 4},
		{"number 1.0", [](char *p, const char *e) { return AMF_PutNumber(p, e, 1.0); },
		 hex("00 3F F0 00 00 00 00 00 00"), 9},
		{"number -2.5", [](char *p, const char *e) { return AMF_PutNumber(p, e, -2.5); },
		 hex("00 C0 04 00 00 00 00 00 00"), 9},
		{"boolean true", [](char *p, const char *e) { return AMF_PutBoolean(p, e, true); },
		 hex("01 01"), 2},
		{"boolean false",
		 [](char *p, const char *e) { return AMF_PutBoolean(p, e, false); }, hex("01 00"),
		 2},
		// A short string asks for five spare bytes beyond its text
		// although it writes only three.
		{"string of 10",
		 [](char *p, const char *e) { return AMF_PutString(p, e, view(kText10.c_str())); },
		 cat({hex("02 00 0A"), text(kText10)}), 15},
		{"empty string",
		 [](char *p, const char *e) {
			 // A null text of length 0 is a valid empty string: marker and zero length, three
			 // bytes written with five asked for.
			 return AMF_PutString(p, e, {nullptr, 0});
		 },
		 hex("02 00 00"), 5},
		{"named boolean stereo",
		 [](char *p, const char *e) {
			 // The name takes 2 + 6 bytes without a marker and the boolean 2, which makes 10.
			 return AMF_PutNamedBoolean(p, e, view("stereo"), true);
		 },
		 cat({hex("00 06"), text("stereo"), hex("01 01")}), 10},
		{"named number",
		 [](char *p, const char *e) {
			 return AMF_PutNamedNumber(p, e, view("width"), 320.0);
		 },
		 cat({name("width"), number(320.0)}), 7 + 9},
		{"named string",
		 [](char *p, const char *e) {
			 // The name takes 2 + 12 bytes, then the value asks for 4 + 5. That is 23 bytes of
			 // room for 21 written, as the string's spare bytes count here too.
			 return AMF_PutNamedString(p, e, view("videocodecid"), view("hvc1"));
		 },
		 cat({name("videocodecid"), string0("hvc1")}), 14 + 4 + 5},
	};
}

TEST(AmfWriters, WriteExactBytesAndFailWithOneByteLess)
{
	for (const WriterCase &c : writer_cases()) {
		SCOPED_TRACE(c.label);
		bool ok = false;
		EXPECT_EQ(run(c.write, c.room_needed, &ok), c.expected);
		EXPECT_TRUE(ok);
		// Extra room must not change the output.
		EXPECT_EQ(run(c.write, c.room_needed + 7, &ok), c.expected);
		// The returned bytes do not matter here; the call is for ok and for the guard checks
		// inside run.
		run(c.write, c.room_needed - 1, &ok);
		EXPECT_FALSE(ok) << "fits in one byte less than its stated room";
	}
}

TEST(AmfWriters, TenByteStringNeedsFifteenBytesOfRoom)
{
	char buf[32] = {};
	AmfString t = view(kText10.c_str());
	EXPECT_EQ(AMF_PutString(buf, buf + 14, t), nullptr);
	char *next = AMF_PutString(buf, buf + 15, t);
	ASSERT_NE(next, nullptr);
	// The position moves by the 13 bytes written (1 + 2 + 10), so the two spare bytes stay
	// available to the next writer.
	EXPECT_EQ(next - buf, 13);
}

TEST(AmfWriters, StringForm_SwitchesToLongStringAt65536Bytes)
{
	struct Case {
		size_t len;
		Bytes header;
	} cases[] = {
		{65535, hex("02 FF FF")},
		{65536, hex("0C 00 01 00 00")},
		{70000, hex("0C 00 01 11 70")},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.len);
		std::string t(c.len, 'q');
		AmfString s{t.data(), static_cast<int32_t>(t.size())};
		// Five bytes beyond the text is the exact room for both forms: the long form fills them
		// with its header, while the short form uses three but still asks for five. One byte less
		// therefore fails in every case below.
		std::vector<char> buf(c.len + 5);
		char *next = AMF_PutString(buf.data(), buf.data() + buf.size(), s);
		ASSERT_NE(next, nullptr);
		EXPECT_EQ(static_cast<size_t>(next - buf.data()), c.header.size() + c.len);
		EXPECT_EQ(Bytes(buf.data(), buf.data() + c.header.size()), c.header);
		EXPECT_EQ(std::string(buf.data() + c.header.size(), next), t);
		EXPECT_EQ(AMF_PutString(buf.data(), buf.data() + buf.size() - 1, s), nullptr);
	}
}

TEST(AmfWriters, NamedValueFailsWhenTheNameDoesNotFit)
{
	char buf[16] = {};
	// The name needs its length + 2; the value then needs its own room.
	EXPECT_EQ(AMF_PutNamedBoolean(buf, buf + 7, view("stereo"), true), nullptr);
	// The name fits in 8 of the 9 bytes, but the one left is too few for the boolean's two. With 7
	// bytes the name itself already fails.
	EXPECT_EQ(AMF_PutNamedBoolean(buf, buf + 9, view("stereo"), true), nullptr);
	EXPECT_NE(AMF_PutNamedBoolean(buf, buf + 10, view("stereo"), true), nullptr);
}

TEST(AmfWriters, NullPositionPassesThroughSoChainsCheckOnce)
{
	char buf[4];
	EXPECT_EQ(AMF_PutInt16(nullptr, buf + 4, 1), nullptr);
	EXPECT_EQ(AMF_PutNumber(nullptr, buf + 4, 1.0), nullptr);
	EXPECT_EQ(AMF_PutString(nullptr, buf + 4, view("a")), nullptr);
	EXPECT_EQ(AMF_PutNamedNumber(nullptr, buf + 4, view("a"), 1.0), nullptr);
	// Fills the buffer exactly, so p equals the end and is not null; the next writer is the one
	// that finds no room.
	char *p = AMF_PutInt32(buf, buf + 4, 7);
	EXPECT_EQ(AMF_PutInt16(p, buf + 4, 1), nullptr);
}

TEST(AmfReaders, ReadWhatTheWritersWrote)
{
	// The bytes from FE to 98 have their top bit set, so a reader that sign-extends a char would
	// give a wrong value.
	Bytes b = hex("FE DC BA 98 76 54 32 10");
	EXPECT_EQ(AMF_GetInt16(cp(b)), 0xFEDC);
	EXPECT_EQ(AMF_GetInt24(cp(b)), 0xFEDCBAu);
	EXPECT_EQ(AMF_GetInt32(cp(b)), 0xFEDCBA98u);

	const double values[] = {0.0, 1.0, -1.5, 1e300, 320.0, 29.97};
	for (double v : values) {
		char buf[9];
		ASSERT_NE(AMF_PutNumber(buf, buf + 9, v), nullptr);
		EXPECT_EQ(buf[0], AMF_NUMBER);
		// The reader takes the eight bytes after the type marker, hence buf + 1.
		EXPECT_EQ(AMF_GetNumber(buf + 1), v);
	}

	Bytes s = cat({u16(5), text("hello")});
	AmfString out;
	AMF_GetString(cp(s), &out);
	EXPECT_EQ(str(out), "hello");
	// The result points into the input rather than at a copy, so it is valid only as long as s is.
	EXPECT_EQ(out.val, cp(s) + 2);
	Bytes empty = u16(0);
	AMF_GetString(cp(empty), &out);
	EXPECT_EQ(out.len, 0);
	// A zero length gives a null pointer, not one just past the length bytes.
	EXPECT_EQ(out.val, nullptr);
}

} // namespace
