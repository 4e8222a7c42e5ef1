// Encoding properties, objects and arrays.
#include <gtest/gtest.h>

#include "tests/support/amf_test_bytes.h"
#include "tests/support/log_capture.h"

using namespace amf_test;

namespace {

// Checks AMF0 encoding by building properties in memory, writing them into a buffer of chosen size
// and comparing the bytes. The small builders fill in an AmfProperty by type, and encode_prop
// turns the pointer returned by AMFProp_Encode into a byte string and a success flag. A null
// pointer is the encoder's failure answer. The tests cover the normal forms, the exact room
// needed, members that do not fit, types that are refused and long text.
AmfProperty num_prop(const char *n, double v)
{
	AmfProperty p{};
	p.name = view(n);
	p.type = AMF_NUMBER;
	p.value.number = v;
	return p;
}

AmfProperty str_prop(const char *n, const char *v)
{
	AmfProperty p{};
	p.name = view(n);
	p.type = AMF_STRING;
	p.value.text = view(v);
	return p;
}

// Stores the pointer to props without copying the array, so the array must outlive the property
// and hold at least count entries.
AmfProperty container(const char *n, AmfType type, AmfProperty *props, int32_t count)
{
	AmfProperty p{};
	p.name = view(n);
	p.type = type;
	p.value.object = {count, props};
	return p;
}

// The flag keeps a failure apart from an empty result, since both return no bytes. It is assigned
// on each call, so one variable can serve several calls.
Bytes encode_prop(const AmfProperty &p, size_t room, bool *ok)
{
	std::vector<char> buf(room);
	char *next = AMFProp_Encode(&p, buf.data(), buf.data() + room);
	*ok = next != nullptr;
	return next ? Bytes(buf.data(), next) : Bytes();
}

TEST(AmfEncode, PropertiesByType)
{
	AmfProperty members[] = {num_prop("a", 1.0), str_prop("b", "xy")};
	AmfProperty elements[] = {num_prop("", 2.0), str_prop("", "z")};
	// The name is set on purpose: the expected output is 05 alone, so a null drops its name,
	// unlike the named number.
	AmfProperty named_null{};
	named_null.name = view("x");
	named_null.type = AMF_NULL;
	AmfProperty boolean{};
	boolean.name = view("flag");
	boolean.type = AMF_BOOLEAN;
	boolean.value.number = 3.0; // any non-zero number is true

	struct Case {
		const char *label;
		AmfProperty prop;
		Bytes expected;
	} cases[] = {
		{"named null is the bare marker", named_null, hex("05")},
		{"unnamed number", num_prop("", 1.0), number(1.0)},
		{"named number", num_prop("n", 1.0), cat({name("n"), number(1.0)})},
		{"boolean", boolean, cat({name("flag"), hex("01 01")})},
		{"string", str_prop("s", "abc"), cat({name("s"), string0("abc")})},
		{"empty object", container("", AMF_OBJECT, nullptr, 0), hex("03 00 00 09")},
		{"empty strict array", container("", AMF_STRICT_ARRAY, nullptr, 0),
		 hex("0A 00 00 00 00")},
		{"empty ECMA array", container("", AMF_ECMA_ARRAY, nullptr, 0),
		 hex("08 00 00 00 00 00 00 09")},
		{"object", container("o", AMF_OBJECT, members, 2),
		 cat({name("o"), {0x03}, name("a"), number(1.0), name("b"), string0("xy"), kEnd})},
		{"ECMA array carries its count", container("", AMF_ECMA_ARRAY, members, 2),
		 cat({{0x08}, u32(2), name("a"), number(1.0), name("b"), string0("xy"), kEnd})},
		{"strict array has no end marker", container("", AMF_STRICT_ARRAY, elements, 2),
		 cat({{0x0A}, u32(2), number(2.0), string0("z")})},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		bool ok = false;
		EXPECT_EQ(encode_prop(c.prop, 256, &ok), c.expected);
		EXPECT_TRUE(ok);
	}
}

TEST(AmfEncode, ContainersKeepOneByteOfSlack)
{
	// Each container check fails when its bytes would reach the end
	// exactly, so an empty object (4 bytes) needs 5 bytes of room.
	AmfObject empty{0, nullptr};
	char buf[8] = {0};
	EXPECT_EQ(AMF_Encode(&empty, buf, buf + 4), nullptr);
	char *next = AMF_Encode(&empty, buf, buf + 5);
	ASSERT_NE(next, nullptr);
	EXPECT_EQ(next - buf, 4);

	AmfProperty null_prop{};
	null_prop.type = AMF_NULL;
	// The bare null marker obeys the same rule: one byte written needs two bytes of room.
	EXPECT_EQ(AMFProp_Encode(&null_prop, buf, buf + 1), nullptr);
	EXPECT_EQ(AMFProp_Encode(&null_prop, buf, buf + 2), buf + 1);
}

TEST(AmfEncode, MemberThatDoesNotFitFailsTheWholeContainer)
{
	// With 64 bytes of room, "a" fits and the 200-byte text cannot, so the failure falls on index
	// 1 after part of the container has been written.
	std::string big(200, 'b');
	AmfProperty members[] = {num_prop("a", 1.0), str_prop("big", big.c_str()),
				 num_prop("c", 2.0)};
	for (AmfType type : {AMF_OBJECT, AMF_ECMA_ARRAY, AMF_STRICT_ARRAY}) {
		SCOPED_TRACE(type);
		quarn::test::LogCapture log;
		AmfProperty p = container("", type, members, 3);
		// Starts as true so that the check below depends on encode_prop clearing it.
		bool ok = true;
		encode_prop(p, 64, &ok);
		EXPECT_FALSE(ok) << "a partial container would be reported as written";
		EXPECT_TRUE(log.contains("AMF_Encode - failed to encode property in index 1"))
			<< log.all();
	}
}

TEST(AmfEncode, TypesThatCannotBeWritten)
{
	AmfProperty invalid{};
	invalid.type = AMF_INVALID;
	bool ok = true;
	encode_prop(invalid, 64, &ok);
	EXPECT_FALSE(ok);

	// Dates and XML documents can be decoded but not written back. Long text is not given as
	// AMF_LONG_STRING either; it goes in as AMF_STRING.
	for (AmfType type : {AMF_DATE, AMF_LONG_STRING, AMF_XML_DOC, AMF_UNDEFINED}) {
		quarn::test::LogCapture log;
		AmfProperty p{};
		p.type = type;
		encode_prop(p, 64, &ok);
		EXPECT_FALSE(ok);
		EXPECT_TRUE(log.contains("AMFProp_Encode, invalid type. " + std::to_string(type)))
			<< log.all();
		ASSERT_FALSE(log.lines().empty());
		EXPECT_EQ(log.lines().back().level, RTMP_LOGERROR);
	}
}

TEST(AmfEncode, LongTextPropertyBecomesLongString)
{
	// An AMF0 string has a two-byte length, at most 65535, so 70000 bytes need marker 0C and a
	// four-byte length. 70000 is 0x11170, hence 00 01 11 70.
	std::string t(70000, 'L');
	AmfProperty p{};
	p.type = AMF_STRING;
	p.value.text = {t.data(), static_cast<int32_t>(t.size())};
	bool ok = false;
	// Five bytes of the extra room hold the header; the rest is more than the slack the encoder
	// asks for.
	Bytes out = encode_prop(p, t.size() + 16, &ok);
	ASSERT_TRUE(ok);
	ASSERT_EQ(out.size(), 5 + t.size());
	EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), hex("0C 00 01 11 70"));
}

} // namespace
