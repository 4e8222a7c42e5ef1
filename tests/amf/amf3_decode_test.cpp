// The AMF3 reading subset: U29 integers, strings, values and objects.
#include <gtest/gtest.h>

#include "tests/support/amf_test_bytes.h"
#include "tests/support/log_capture.h"

using namespace amf_test;

namespace {

// Checks the AMF3 readers from the bottom up: the variable-length integer, the string built on it,
// a single value, then a whole object. Tables of hex rows drive the larger tests, which compare
// the bytes consumed, the decoded result and, for some rows, the captured log text. Integer,
// string and value failures are expected as -1, whereas the object rows expect a positive count
// even for bad input, with the trouble reported in the log. A LogCapture is therefore created
// before the decoder runs.
TEST(Amf3ReadU29, Forms)
{
	struct Case {
		Bytes bytes;
		// The first three bytes give seven bits each and a fourth gives all eight: 81 00 is 1 *
		// 128 + 0, and 80 80 80 80 is 128 from its last byte alone. The 29-bit result is signed,
		// so C0 80 80 00 sets only the top bit and reads as -0x10000000.
		int32_t value;
		int consumed;
	} cases[] = {
		{hex("00"), 0, 1},
		{hex("7F"), 127, 1},
		{hex("81 00"), 128, 2},
		{hex("FF 7F"), 0x3FFF, 2},
		{hex("81 80 00"), 0x4000, 3},
		{hex("FF FF 7F"), 0x1FFFFF, 3},
		{hex("80 80 80 80"), 128, 4},
		{hex("BF FF FF FF"), 0x0FFFFFFF, 4},
		{hex("C0 80 80 00"), -0x10000000, 4},
		{hex("FF FF FF FF"), -1, 4},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.bytes));
		// The extra byte must change neither the count nor the value, which shows that the reader
		// stops at the end of the integer.
		Bytes b = cat({c.bytes, hex("55")});
		// No row expects 12345, so a reader that left v untouched would fail the value check.
		int32_t v = 12345;
		EXPECT_EQ(AMF3ReadU29(cp(b), isize(b), &v), c.consumed);
		EXPECT_EQ(v, c.value);
		// Exactly the bytes it needs are enough.
		EXPECT_EQ(AMF3ReadU29(cp(c.bytes), isize(c.bytes), &v), c.consumed);
		// One byte fewer is not.
		EXPECT_EQ(AMF3ReadU29(cp(c.bytes), isize(c.bytes) - 1, &v), -1);
	}
}

// The header is a U29 whose low bit marks inline text, with the length above it: 07 is 3 bytes of
// text. With the low bit clear the rest is a reference index, so 84 00 is 512 and gives index 256.
// A reference consumes its header and yields an empty string instead of failing.
TEST(Amf3ReadString, InlineReferenceAndOverlong)
{
	struct Case {
		Bytes bytes;
		int consumed;
		std::string text;
		const char *message;
	} cases[] = {
		{hex("07 61 62 63 FF"), 4, "abc", nullptr},
		{hex("01"), 1, "", nullptr},
		{hex("02"), 1, "",
		 "AMF3ReadString, string reference, index: 1, not supported, ignoring!"},
		{hex("84 00"), 2, "",
		 "AMF3ReadString, string reference, index: 256, not supported, ignoring!"},
		{hex("09 61"), -1, "", nullptr},          // says 4 bytes, holds 1
		{hex("FF FF FF FF 61"), -1, "", nullptr}, // a negative length
		{hex("81"), -1, "", nullptr},             // header cut
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.bytes));
		quarn::test::LogCapture log;
		// Starting from junk proves that the output is overwritten on every path in the table, the
		// failing ones included.
		AmfString s{"junk", 4};
		EXPECT_EQ(AMF3ReadString(cp(c.bytes), isize(c.bytes), &s), c.consumed);
		EXPECT_EQ(str(s), c.text);
		if (c.text.empty()) {
			EXPECT_EQ(s.val, nullptr);
		}
		if (c.message) {
			EXPECT_TRUE(log.contains(c.message)) << log.all();
		}
	}
}

TEST(Amf3PropDecode, ValuesByMarker)
{
	Bytes dbl = number(2.25);
	// number() puts the AMF0 marker in front of its eight bytes. AMF3 uses its own marker, so only
	// the payload is reused.
	Bytes dbl_bytes(dbl.begin() + 1, dbl.end());
	struct Case {
		const char *label;
		Bytes bytes;
		int consumed;
		AmfType type;
		// Also holds the expected boolean, since AMF_BOOLEAN stores 0.0 or 1.0 in the same field.
		double number;
		std::string text;
	} cases[] = {
		{"undefined", hex("00"), 1, AMF_NULL, 0, ""},
		{"null", hex("01"), 1, AMF_NULL, 0, ""},
		{"false", hex("02"), 1, AMF_BOOLEAN, 0.0, ""},
		{"true", hex("03"), 1, AMF_BOOLEAN, 1.0, ""},
		{"integer", hex("04 81 00"), 3, AMF_NUMBER, 128, ""},
		{"negative integer", hex("04 FF FF FF FF"), 5, AMF_NUMBER, -1, ""},
		{"double", cat({hex("05"), dbl_bytes}), 9, AMF_NUMBER, 2.25, ""},
		{"string", hex("06 07 61 62 63"), 5, AMF_STRING, 0, "abc"},
		{"string reference", hex("06 02"), 2, AMF_STRING, 0, ""},
		{"XML document", hex("07 03 78"), 3, AMF_STRING, 0, "x"},
		{"XML", hex("0B 03 79"), 3, AMF_STRING, 0, "y"},
		{"date", cat({hex("08 01"), dbl_bytes}), 10, AMF_NUMBER, 2.25, ""},
		{"date reference", hex("08 04"), 2, AMF_NULL, 0, ""},
		{"object by traits reference", hex("0A 01"), 2, AMF_OBJECT, 0, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		// The added EE would be an unknown marker, and it must stay outside the consumed count.
		Bytes b = cat({c.bytes, hex("EE")});
		ScopedProp p;
		EXPECT_EQ(AMF3Prop_Decode(&p.prop, cp(b), isize(b), false), c.consumed);
		EXPECT_EQ(p.prop.type, c.type);
		if (c.type == AMF_NUMBER || c.type == AMF_BOOLEAN) {
			EXPECT_EQ(p.prop.value.number, c.number);
		}
		if (c.type == AMF_STRING) {
			EXPECT_EQ(str(p.prop.value.text), c.text);
		}
	}
}

// Nothing is appended to these inputs, so the truncated rows really end where the decoder still
// needs data. For example, 06 09 61 announces four bytes of text and holds one.
TEST(Amf3PropDecode, Refusals)
{
	struct Case {
		Bytes bytes;
		const char *message;
	} cases[] = {
		{hex("09 01"), "AMF3Prop_Decode - AMF3 unknown/unsupported datatype 0x09, @"},
		{hex("0C 00"), "AMF3Prop_Decode - AMF3 unknown/unsupported datatype 0x0c, @"},
		{hex("11"), "AMF3Prop_Decode - AMF3 unknown/unsupported datatype 0x11, @"},
		{hex("05 00 00 00 00 00 00 00"), nullptr}, // double one byte short
		{hex("08 01 00 00 00 00 00 00 00"), nullptr},
		{hex("04 81"), nullptr},
		{hex("06 09 61"), nullptr},
		{hex("08"), nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.bytes));
		quarn::test::LogCapture log;
		ScopedProp p;
		EXPECT_EQ(AMF3Prop_Decode(&p.prop, cp(c.bytes), isize(c.bytes), false), -1);
		if (c.message) {
			EXPECT_TRUE(log.contains(c.message)) << log.all();
		}
	}
	quarn::test::LogCapture log;
	ScopedProp p;
	// A null pointer is refused even though the length claims three bytes.
	EXPECT_EQ(AMF3Prop_Decode(&p.prop, nullptr, 3, false), -1);
	EXPECT_TRUE(log.contains("empty buffer/no buffer pointer!"));
}

TEST(Amf3PropDecode, DateReferenceIsLogged)
{
	quarn::test::LogCapture log;
	Bytes b = hex("08 04");
	ScopedProp p;
	// Header 04 has its low bit clear, so 4 >> 1 gives the logged index 2. The value still counts
	// as read: marker plus header, not -1.
	EXPECT_EQ(AMF3Prop_Decode(&p.prop, cp(b), isize(b), false), 2);
	EXPECT_TRUE(log.contains("AMF3_DATE reference: 2, not supported!")) << log.all();
}

TEST(Amf3PropDecode, Names)
{
	{
		// Name header 03 means one inline byte, "a"; then marker 04 and the integer 5 follow, four
		// bytes in total.
		Bytes b = hex("03 61 04 05");
		ScopedProp p;
		EXPECT_EQ(AMF3Prop_Decode(&p.prop, cp(b), isize(b), true), 4);
		EXPECT_EQ(str(p.prop.name), "a");
		EXPECT_EQ(p.prop.value.number, 5.0);
	}
	{
		// An empty name answers its own byte and gives no value.
		Bytes b = hex("01 04 05");
		// AMF3 closes an object's dynamic members with an empty name. The answer 1 together with
		// AMF_INVALID lets a caller tell that end from a failure, which is -1.
		ScopedProp p;
		EXPECT_EQ(AMF3Prop_Decode(&p.prop, cp(b), isize(b), true), 1);
		EXPECT_EQ(p.prop.type, AMF_INVALID);
	}
	// The first input has a name but no value; the second announces a two-byte name and holds one
	// byte.
	for (const Bytes &b : {hex("03 61"), hex("05 61")}) {
		ScopedProp p;
		EXPECT_EQ(AMF3Prop_Decode(&p.prop, cp(b), isize(b), true), -1);
	}
}

struct ObjectCase {
	const char *label;
	Bytes bytes;
	int consumed;                                        // AMF3_Decode without the marker
	std::vector<std::pair<std::string, double>> members; // NaN: a string "hi"
	// Each entry must appear somewhere in the log; order and additional lines are not checked.
	std::vector<std::string> messages;
};

// The header's low bits mean, from bit 0: inline object, inline traits, externalizable, dynamic;
// the sealed member count sits above them. So 23 is two sealed members, 1B is one sealed member
// plus dynamic ones, and 07 is externalizable. Sealed names all come before the sealed values.
TEST(Amf3Decode, Objects)
{
	Bytes dbl = number(0.5);
	Bytes dbl_bytes(dbl.begin() + 1, dbl.end());
	// Marks a member to be compared as the text "hi" instead of as a number, so no row may use
	// -999 as a real value.
	const double kString = -999;
	std::vector<ObjectCase> cases = {
		{"sealed members",
		 hex("23 03 43 03 78 03 79 04 07 06 05 68 69"),
		 13,
		 {{"x", 7}, {"y", kString}},
		 {"Class name: C, externalizable: 0, dynamic: 0, classMembers: 2", "Member: x",
		  "Member: y", "class object!"}},
		{"sealed and dynamic members",
		 cat({hex("1B 01 03 78 05"), dbl_bytes, hex("03 79 03 01")}),
		 17,
		 {{"x", 0.5}, {"y", 1.0}},
		 {"Class name: , externalizable: 0, dynamic: 1, classMembers: 1"}},
		{"traits reference", hex("05 77"), 1, {}, {"Class reference: 1", "class object!"}},
		{"object reference", hex("04 77"), 1, {}, {"Object reference, index: 2"}},
		{"externalizable",
		 hex("07 03 45 04 09"),
		 5,
		 {{"DEFAULT_ATTRIBUTE", 9}},
		 {"Externalizable, TODO check"}},
		{"externalizable value that fails",
		 hex("07 03 45 09"),
		 3,
		 {},
		 {"AMF3_Decode, failed to decode AMF3 property!"}},
		// Traits that run out of input skip the whole input.
		{"members announced, input ends",
		 hex("33 01 03 78"),
		 4,
		 {},
		 {"AMF3_Decode, invalid class encoding!"}},
		{"overlong class name",
		 hex("13 09 61"),
		 3,
		 {},
		 {"AMF3_Decode, invalid class encoding!"}},
		{"sealed value missing",
		 hex("13 01 03 78"),
		 4,
		 {},
		 {"AMF3_Decode, invalid class encoding!"}},
		{"dynamic members never ended",
		 hex("0B 01 03 61 04 05"),
		 6,
		 {{"a", 5}},
		 {"AMF3_Decode, invalid class encoding!"}},
		// A member value that fails leaves no way to the next one: the
		// rest is skipped and what was read stays.
		{"sealed value fails",
		 hex("23 01 03 78 03 79 04 01 09 02 FF"),
		 11,
		 {{"x", 1}},
		 {"AMF3_Decode, failed to decode AMF3 property!"}},
		{"dynamic value fails",
		 hex("0B 01 03 61 09 05 03"),
		 7,
		 {},
		 {"AMF3_Decode, failed to decode AMF3 property!"}},
	};
	for (const ObjectCase &c : cases) {
		SCOPED_TRACE(c.label);
		quarn::test::LogCapture log;
		ScopedObject o;
		EXPECT_EQ(AMF3_Decode(&o.obj, cp(c.bytes), isize(c.bytes), false), c.consumed);
		// Must stop the test on a mismatch, because the loop below indexes props by the expected
		// count.
		ASSERT_EQ(o.obj.count, static_cast<int32_t>(c.members.size()));
		for (size_t i = 0; i < c.members.size(); i++) {
			const AmfProperty &p = o.obj.props[i];
			EXPECT_EQ(str(p.name), c.members[i].first);
			if (c.members[i].second == kString) {
				EXPECT_EQ(str(p.value.text), "hi");
			} else {
				EXPECT_EQ(p.value.number, c.members[i].second);
			}
		}
		for (const std::string &m : c.messages)
			EXPECT_TRUE(log.contains(m)) << m << "\n" << log.all();
	}
}

TEST(Amf3Decode, NestedObjectsAreLimited)
{
	// Each level: an anonymous dynamic object whose member "o" holds the
	// next; the innermost is an object by traits reference.
	auto nested = [](int depth) {
		const Bytes open = hex("0B 01 03 6F 0A");
		Bytes b;
		for (int i = 0; i < depth; i++)
			b.insert(b.end(), open.begin(), open.end());
		// The first 01 is the traits reference of the innermost object; the other depth bytes are
		// the empty names closing each level. A depth of 2 gives 2 * 5 + 3 = 13 bytes.
		b.insert(b.end(), static_cast<size_t>(depth) + 1, 0x01);
		return b;
	};
	{
		// The innermost object is a level too, so one less than the limit in wrappers reaches the
		// limit exactly and must still be read whole.
		Bytes b = nested(AMF_MAX_NESTING - 1);
		ScopedObject o;
		EXPECT_EQ(AMF3_Decode(&o.obj, cp(b), isize(b), false), isize(b));
	}
	quarn::test::LogCapture log;
	Bytes b = nested(5000);
	ScopedObject o;
	// The returned count is not compared here; the log message is what shows that the limit
	// stopped the descent.
	AMF3_Decode(&o.obj, cp(b), isize(b), false);
	EXPECT_TRUE(log.contains("nested deeper than 64 levels")) << log.all().substr(0, 500);
}

} // namespace
