// Lookups, typed access, clearing, the debug listing and round trips.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/amf_test_bytes.h"
#include "tests/support/log_capture.h"

using namespace amf_test;

namespace {

// A status reply as a server sends it: "onStatus", a transaction id, null,
// then an info object with a nested object and a strict array.
Bytes status_reply()
{
	// The four outer values have no names and no end marker of their own; only "details" and the
	// info object close with kEnd. The tests rely on this layout: info is at index 3 and holds six
	// members, with "code" at index 1 and "details" at index 3.
	return cat({string0("onStatus"),
		    number(0.0),
		    hex("05"),
		    {0x03},
		    name("level"),
		    string0("status"),
		    name("code"),
		    string0("NetStream.Publish.Start"),
		    name("description"),
		    string0("Publishing live."),
		    name("details"),
		    {0x03},
		    name("clientid"),
		    number(42.0),
		    kEnd,
		    name("list"),
		    hex("0A"),
		    u32(2),
		    number(1.0),
		    string0("b"),
		    name("ok"),
		    hex("01 01"),
		    kEnd});
}

TEST(AmfObject, FindByNameIsCaseSensitiveAndByIndexIsBounded)
{
	Bytes b = status_reply();
	ScopedObject o;
	// Getting the full size back shows that the decoder consumed the whole reply, nested values
	// included.
	ASSERT_EQ(AMF_DecodeObject(&o.obj, cp(b), isize(b), false), isize(b));
	ASSERT_EQ(o.obj.count, 4);

	const AmfProperty *info = AMF_FindProp(&o.obj, nullptr, 3);
	ASSERT_EQ(info->type, AMF_OBJECT);
	AmfObject info_obj;
	AMFProp_AsObject(info, &info_obj);
	ASSERT_EQ(info_obj.count, 6);

	AmfString code_name = view("code");
	AmfString code;
	AMFProp_AsString(AMF_FindProp(&info_obj, &code_name, -1), &code);
	EXPECT_EQ(str(code), "NetStream.Publish.Start");

	// A miss answers a real property of type AMF_INVALID with an empty name, not a null pointer,
	// so callers can pass the result straight to the typed readers.
	AmfString wrong_case = view("Code");
	const AmfProperty *miss = AMF_FindProp(&info_obj, &wrong_case, -1);
	ASSERT_NE(miss, nullptr);
	EXPECT_EQ(miss->type, AMF_INVALID);
	EXPECT_EQ(miss->name.len, 0);
	// "cod" matches the first three of the four characters of "code", so this fails if only the
	// shorter length is compared.
	AmfString prefix = view("cod");
	EXPECT_EQ(AMF_FindProp(&info_obj, &prefix, -1)->type, AMF_INVALID);
	EXPECT_EQ(AMF_FindProp(&info_obj, nullptr, -1)->type, AMF_INVALID);
	// Info has six members, so 5 is the last valid index and 6 is the first one out of range.
	EXPECT_EQ(AMF_FindProp(&info_obj, nullptr, 6)->type, AMF_INVALID);
	// An index of 0 or more wins over a name: "code" sits at index 1, yet index 0 is answered
	// although its name is "level". Lookups by name therefore have to pass -1.
	EXPECT_EQ(AMF_FindProp(&info_obj, &code_name, 0), &info_obj.props[0]);
	// Every miss answers the same shared property.
	EXPECT_EQ(miss, AMF_FindProp(&o.obj, nullptr, 99));

	EXPECT_EQ(AMFProp_AsNumber(AMF_FindProp(&o.obj, nullptr, 1)), 0.0);
	AmfObject details;
	AmfString details_name = view("details");
	AMFProp_AsObject(AMF_FindProp(&info_obj, &details_name, -1), &details);
	EXPECT_EQ(AMFProp_AsNumber(AMF_FindProp(&details, nullptr, 0)), 42.0);
}

TEST(AmfObject, AsObjectAndAsStringAnswerEmptyForOtherTypes)
{
	// An ECMA array also keeps named members, which makes it the closest type to an object that
	// AMFProp_AsObject must still turn down.
	Bytes b = cat({hex("08"), u32(1), name("a"), number(1.0), kEnd});
	ScopedProp ecma;
	ASSERT_GT(AMFProp_Decode(&ecma.prop, cp(b), isize(b), false), 0);
	// The output starts with a junk count and pointer, so the checks fail if the call merely
	// leaves it untouched. The string below starts non-empty for the same reason.
	AmfObject o{7, reinterpret_cast<AmfProperty *>(1)};
	AMFProp_AsObject(&ecma.prop, &o);
	EXPECT_EQ(o.count, 0);
	EXPECT_EQ(o.props, nullptr);

	AmfString s{"x", 1};
	AMFProp_AsString(&ecma.prop, &s);
	EXPECT_EQ(s.len, 0);
	EXPECT_EQ(s.val, nullptr);
}

TEST(AmfObject, ClearFreesNestedArraysAndKeepsTheName)
{
	// Three levels deep: "info" holds "x", which holds "y", a strict array of one number. The
	// leading name is read because the decode below passes true as its last argument.
	Bytes b = cat({name("info"),
		       {0x03},
		       name("x"),
		       {0x03},
		       name("y"),
		       hex("0A"),
		       u32(1),
		       number(3.0),
		       kEnd,
		       kEnd});
	ScopedProp p;
	ASSERT_EQ(AMFProp_Decode(&p.prop, cp(b), isize(b), true), isize(b));
	ASSERT_EQ(p.prop.type, AMF_OBJECT);
	// Clearing resets the type, the member pointer and the count, but the name has to survive.
	AMFProp_Clear(&p.prop);
	EXPECT_EQ(p.prop.type, AMF_INVALID);
	EXPECT_EQ(str(p.prop.name), "info");
	EXPECT_EQ(p.prop.value.object.props, nullptr);
	EXPECT_EQ(p.prop.value.object.count, 0);

	ScopedObject o;
	Bytes obj = status_reply();
	ASSERT_GT(AMF_DecodeObject(&o.obj, cp(obj), isize(obj), false), 0);
	AMF_ResetObject(&o.obj);
	EXPECT_EQ(o.obj.count, 0);
	EXPECT_EQ(o.obj.props, nullptr);
}

TEST(AmfObject, AddPropKeepsEveryValue)
{
	// Fifty additions to an empty object make its array grow along the way. Each p goes out of
	// scope at the end of its pass, so the values checked afterwards must be the object's own
	// copies.
	ScopedObject o;
	for (int i = 0; i < 50; i++) {
		AmfProperty p{};
		p.type = AMF_NUMBER;
		p.value.number = i;
		ASSERT_TRUE(AMF_AddProp(&o.obj, &p));
	}
	ASSERT_EQ(o.obj.count, 50);
	for (int i = 0; i < 50; i++)
		EXPECT_EQ(o.obj.props[i].value.number, i);
}

// Compares two decoded trees value by value.
void expect_same(const AmfObject &a, const AmfObject &b);

// Calls the object overload for the three container types, which calls back here for each member.
// A failed ASSERT leaves only the current call, so a mismatch ends that branch while its siblings
// are still compared.
void expect_same(const AmfProperty &a, const AmfProperty &b)
{
	EXPECT_EQ(str(a.name), str(b.name));
	// Stops before the switch, which would otherwise read b's value by a's type.
	ASSERT_EQ(a.type, b.type) << str(a.name);
	switch (a.type) {
	case AMF_NUMBER:
	case AMF_BOOLEAN:
		EXPECT_EQ(a.value.number, b.value.number);
		break;
	case AMF_STRING:
		EXPECT_EQ(str(a.value.text), str(b.value.text));
		break;
	case AMF_OBJECT:
	case AMF_ECMA_ARRAY:
	case AMF_STRICT_ARRAY:
		expect_same(a.value.object, b.value.object);
		break;
	// Types that land here, such as AMF_NULL, are compared by name and type alone.
	default:
		break;
	}
}

void expect_same(const AmfObject &a, const AmfObject &b)
{
	// Has to stop here on a mismatch, as the loop indexes b.props up to a.count.
	ASSERT_EQ(a.count, b.count);
	for (int32_t i = 0; i < a.count; i++)
		expect_same(a.props[i], b.props[i]);
}

TEST(AmfRoundTrip, EncodedValuesDecodeToTheSameValues)
{
	// Longer than the 65535 bytes a 16-bit length can hold, so the round trip also covers the long
	// string form.
	std::string long_text(70000, 'z');
	AmfProperty inner[] = {
		{view("n"), AMF_NUMBER, {.number = -12.75}, 0},
		{view("t"), AMF_BOOLEAN, {.number = 1.0}, 0},
		{view("f"), AMF_BOOLEAN, {.number = 0.0}, 0},
		{view("s"), AMF_STRING, {.text = view("rtmp://host/app")}, 0},
		{view("e"), AMF_STRING, {.text = {nullptr, 0}}, 0},
		{view("long"),
		 AMF_STRING,
		 {.text = {long_text.data(), static_cast<int32_t>(long_text.size())}},
		 0},
	};
	// Strict array elements carry no names, so both sides must yield an empty name when compared.
	AmfProperty elements[] = {
		{{nullptr, 0}, AMF_NUMBER, {.number = 1}, 0},
		{{nullptr, 0}, AMF_STRING, {.text = view("two")}, 0},
		{{nullptr, 0}, AMF_OBJECT, {.object = {6, inner}}, 0},
		{{nullptr, 0}, AMF_NULL, {.number = 0}, 0},
	};
	// The same inner array serves several parents: whole in "inner" and in the third element of
	// "list", and cut to its first three members in "ecma".
	AmfProperty top[] = {
		{view("inner"), AMF_OBJECT, {.object = {6, inner}}, 0},
		{view("ecma"), AMF_ECMA_ARRAY, {.object = {3, inner}}, 0},
		{view("list"), AMF_STRICT_ARRAY, {.object = {4, elements}}, 0},
		{view("empty"), AMF_OBJECT, {.object = {0, nullptr}}, 0},
		{view("d"), AMF_NUMBER, {.number = 1e-300}, 0},
	};
	AmfObject original{5, top};

	// The 70000-byte string is written twice, through "inner" and through "list", so the output
	// passes 140000 bytes and 200000 leaves room for the rest.
	std::vector<char> buf(200000);
	char *end = AMF_Encode(&original, buf.data(), buf.data() + buf.size());
	ASSERT_NE(end, nullptr);
	int size = static_cast<int>(end - buf.data());

	ScopedProp decoded;
	// AMF_Encode writes the object marker too, which is why its output decodes as one unnamed
	// property of type AMF_OBJECT.
	ASSERT_EQ(AMFProp_Decode(&decoded.prop, buf.data(), size, false), size);
	ASSERT_EQ(decoded.prop.type, AMF_OBJECT);
	expect_same(original, decoded.prop.value.object);

	// And the decoded tree encodes to the same bytes again.
	std::vector<char> again(buf.size());
	char *end2 = AMFProp_Encode(&decoded.prop, again.data(), again.data() + again.size());
	ASSERT_NE(end2, nullptr);
	ASSERT_EQ(end2 - again.data(), size);
	EXPECT_EQ(0, memcmp(buf.data(), again.data(), static_cast<size_t>(size)));
}

TEST(AmfRoundTrip, NumbersKeepEveryBit)
{
	const double values[] = {
		0.0, -0.0, 1.0, -1.0, 0.1, 1e308, -4.9e-324, INFINITY, 9007199254740993.0, 1935.0};
	for (double v : values) {
		char buf[16];
		char *end = AMF_PutNumber(buf, buf + sizeof(buf), v);
		ASSERT_NE(end, nullptr);
		ScopedProp p;
		ASSERT_EQ(AMFProp_Decode(&p.prop, buf, static_cast<int>(end - buf), false), 9);
		// Compares bytes because -0.0 == 0.0 holds, so a plain comparison would miss a lost sign.
		EXPECT_EQ(0, memcmp(&v, &p.prop.value.number, sizeof(double))) << v;
	}
}

TEST(AmfLog, PropertyLines)
{
	// The listing right-aligns names in 18 columns and cuts longer ones there, so this one appears
	// as "a_rather_long_prop".
	std::string long_name = "a_rather_long_property_name";
	AmfProperty members[] = {
		{view("width"), AMF_NUMBER, {.number = 320}, 0},
		{view("stereo"), AMF_BOOLEAN, {.number = 1}, 0},
		{{nullptr, 0}, AMF_STRING, {.text = view("hvc1")}, 0},
		{view(long_name.c_str()), AMF_BOOLEAN, {.number = 0}, 0},
		{view("when"), AMF_DATE, {.number = 1000}, -60},
		{view("x"), AMF_XML_DOC, {.text = view("<a/>")}, 0},
		{view("nil"), AMF_NULL, {.number = 0}, 0},
	};
	AmfProperty top{view("obj"), AMF_OBJECT, {.object = {7, members}}, 0};
	AmfProperty invalid{view("bad"), AMF_INVALID, {.number = 0}, 0};

	quarn::test::LogCapture log;
	AMFProp_Log(&top);
	AMFProp_Log(&invalid);
	// Eleven lines: the object's own, begin, seven members, end, and the separate invalid
	// property. The null and invalid lines leave out the names "nil" and "bad", and the XML
	// document has no format of its own, so its type number is printed.
	std::vector<std::string> expected = {
		"Property: <Name:                obj, OBJECT>",
		"(object begin)",
		"Property: <Name:              width, NUMBER:\t320.00>",
		"Property: <Name:             stereo, BOOLEAN:\tTRUE>",
		"Property: <no-name.STRING:\thvc1>",
		"Property: <Name: a_rather_long_prop, BOOLEAN:\tFALSE>",
		"Property: <Name:               when, DATE:\ttimestamp: 1000.00, UTC offset: -60>",
		"Property: <Name:                  x, INVALID TYPE 0x0f>",
		"Property: NULL",
		"(object end)",
		"Property: INVALID",
	};
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), expected.size()) << log.all();
	for (size_t i = 0; i < expected.size(); i++) {
		EXPECT_EQ(lines[i].text, expected[i]);
		EXPECT_EQ(lines[i].level, RTMP_LOGDEBUG);
	}
}

} // namespace
