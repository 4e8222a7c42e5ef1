// Decoding AMF0 values and objects, the refusals and their messages.
#include <gtest/gtest.h>

#include "tests/support/amf_test_bytes.h"
#include "tests/support/log_capture.h"

using namespace amf_test;

namespace {

// Checks AMF0 decoding through AMFProp_Decode, for one value with or without a name, and
// AMF_DecodeObject, for a run of properties up to the end marker. The tests compare the bytes
// consumed with the input length, then inspect the property tree and the log. Names and texts come
// back as pointers into the input, so each input buffer is kept alive while its results are
// examined. The later tests cover refused markers, truncation, the nesting limit and the switch to
// AMF3 inside an AMF0 stream.
TEST(AmfDecode, EmptyObjectConsumesFourBytes)
{
	// Marker 03 opens the object, and the empty name 00 00 followed by 09 closes it at once.
	Bytes b = hex("03 00 00 09");
	ScopedProp p;
	EXPECT_EQ(AMFProp_Decode(&p.prop, cp(b), isize(b), false), 4);
	EXPECT_EQ(p.prop.type, AMF_OBJECT);
	EXPECT_EQ(p.prop.value.object.count, 0);
}

TEST(AmfDecode, ScalarValues)
{
	struct Case {
		const char *label;
		Bytes bytes;
		// Several wire markers share one decoded type: undefined and unsupported become AMF_NULL,
		// and a long string becomes AMF_STRING. Code that looks at the type cannot tell them apart
		// afterwards.
		AmfType type;
		// Booleans are normalised, so the byte 07 is expected as 1.0 and not as 7.
		double number;
		std::string text;
	} cases[] = {
		{"number", number(29.97), AMF_NUMBER, 29.97, ""},
		{"boolean true", hex("01 07"), AMF_BOOLEAN, 1.0, ""},
		{"boolean false", hex("01 00"), AMF_BOOLEAN, 0.0, ""},
		{"string", string0("live"), AMF_STRING, 0, "live"},
		{"empty string", hex("02 00 00"), AMF_STRING, 0, ""},
		{"null", hex("05"), AMF_NULL, 0, ""},
		{"undefined reads as null", hex("06"), AMF_NULL, 0, ""},
		{"unsupported reads as null", hex("0D"), AMF_NULL, 0, ""},
		{"long string reads as string", cat({hex("0C"), u32(3), text("abc")}), AMF_STRING,
		 0, "abc"},
		{"XML document keeps its type", cat({hex("0F"), u32(4), text("<a/>")}), AMF_XML_DOC,
		 0, "<a/>"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		Bytes b = cat({c.bytes, hex("FF FF")}); // trailing bytes are not consumed
		ScopedProp p;
		EXPECT_EQ(AMFProp_Decode(&p.prop, cp(b), isize(b), false), isize(c.bytes));
		EXPECT_EQ(p.prop.type, c.type);
		if (c.type == AMF_NUMBER || c.type == AMF_BOOLEAN) {
			EXPECT_EQ(p.prop.value.number, c.number);
		}
		if (c.type == AMF_STRING || c.type == AMF_XML_DOC) {
			EXPECT_EQ(str(p.prop.value.text), c.text);
			// Empty text has a null pointer rather than one into the input, so its length has to
			// be checked before val is used.
			if (c.text.empty()) {
				EXPECT_EQ(p.prop.value.text.val, nullptr);
			} else
				EXPECT_GE(p.prop.value.text.val, cp(b)); // a view into the input
		}
	}
}

TEST(AmfDecode, XmlDocumentIsNoStringForAsString)
{
	Bytes b = cat({hex("0F"), u32(4), text("<a/>")});
	ScopedProp p;
	ASSERT_EQ(AMFProp_Decode(&p.prop, cp(b), isize(b), false), isize(b));
	// The junk shows that AMFProp_AsString clears its output for a type it does not accept, rather
	// than leaving it as it was.
	AmfString s{"junk", 4};
	AMFProp_AsString(&p.prop, &s);
	EXPECT_EQ(s.len, 0);
	EXPECT_EQ(s.val, nullptr);
}

TEST(AmfDecode, DateCarriesMillisecondsAndUtcOffset)
{
	quarn::test::LogCapture log;
	Bytes n = number(1.5e12);
	// The value is a marker, eight bytes of double and two of offset, 11 in all. The offset is
	// signed and big-endian: FF C4 is 65476 - 65536 = -60.
	Bytes value = cat({hex("0B"), Bytes(n.begin() + 1, n.end()), hex("FF C4")});
	ScopedProp p;
	ASSERT_EQ(AMFProp_Decode(&p.prop, cp(value), isize(value), false), 11);
	EXPECT_EQ(p.prop.type, AMF_DATE);
	EXPECT_EQ(p.prop.value.number, 1.5e12);
	EXPECT_EQ(p.prop.utcOffset, -60);
	EXPECT_TRUE(log.contains("AMF_DATE"));
}

TEST(AmfDecode, NamedPropertyNameIsAViewIntoTheInput)
{
	Bytes b = cat({name("code"), string0("NetStream.Publish.Start")});
	ScopedProp p;
	ASSERT_EQ(AMFProp_Decode(&p.prop, cp(b), isize(b), true), isize(b));
	EXPECT_EQ(str(p.prop.name), "code");
	// The text begins after the two-byte length, and the equal address proves that nothing was
	// copied.
	EXPECT_EQ(p.prop.name.val, cp(b) + 2);
	EXPECT_EQ(str(p.prop.value.text), "NetStream.Publish.Start");
}

TEST(AmfDecode, EcmaArrayCountIsNotTrusted)
{
	// The array announces five members but holds two. The end marker decides where it stops, so
	// the count is neither an error nor the resulting size.
	Bytes b = cat({hex("08"), u32(5), name("a"), number(1.0), name("b"), string0("x"), kEnd});
	ScopedProp p;
	ASSERT_EQ(AMFProp_Decode(&p.prop, cp(b), isize(b), false), isize(b));
	EXPECT_EQ(p.prop.type, AMF_ECMA_ARRAY);
	ASSERT_EQ(p.prop.value.object.count, 2);
	EXPECT_EQ(str(p.prop.value.object.props[1].name), "b");
}

TEST(AmfDecode, StrictArrayElementsAreUnnamed)
{
	// Unlike an ECMA array, a strict array depends on its count: exactly three bare values follow,
	// with no names and no end marker.
	Bytes b = cat({hex("0A"), u32(3), number(1.0), string0("two"), hex("05")});
	ScopedProp p;
	ASSERT_EQ(AMFProp_Decode(&p.prop, cp(b), isize(b), false), isize(b));
	EXPECT_EQ(p.prop.type, AMF_STRICT_ARRAY);
	const AmfObject &arr = p.prop.value.object;
	ASSERT_EQ(arr.count, 3);
	EXPECT_EQ(arr.props[0].value.number, 1.0);
	EXPECT_EQ(str(arr.props[1].value.text), "two");
	EXPECT_EQ(arr.props[2].type, AMF_NULL);
	EXPECT_EQ(arr.props[0].name.len, 0);
}

TEST(AmfDecode, ObjectWithoutEndMarkerKeepsWhatItRead)
{
	Bytes b = cat({name("a"), number(1.0), name("b"), number(2.0)});
	ScopedObject o;
	// Input that ends cleanly between two properties is accepted and counted in full. A member cut
	// in the middle of its value is an error instead, as the last row of TruncatedValuesFail
	// shows.
	EXPECT_EQ(AMF_DecodeObject(&o.obj, cp(b), isize(b), true), isize(b));
	EXPECT_EQ(o.obj.count, 2);
}

TEST(AmfDecode, EndMarkerStopsTheObject)
{
	Bytes b = cat({name("a"), number(1.0), kEnd, name("b"), number(2.0)});
	ScopedObject o;
	// Name length, the letter, the number with its marker, then the end marker make 15 bytes.
	// Property "b" lies beyond the end and is left for the caller.
	EXPECT_EQ(AMF_DecodeObject(&o.obj, cp(b), isize(b), true), 2 + 1 + 9 + 3);
	EXPECT_EQ(o.obj.count, 1);
}

TEST(AmfDecode, ManyPropertiesGrowTheArray)
{
	Bytes b;
	for (int i = 0; i < 40; i++)
		b = cat({b, name("p" + std::to_string(i)), number(i)});
	// The input has to be complete before decoding, since the property names point into b and
	// replacing it later would leave them dangling.
	b = cat({b, kEnd});
	ScopedObject o;
	ASSERT_EQ(AMF_DecodeObject(&o.obj, cp(b), isize(b), true), isize(b));
	ASSERT_EQ(o.obj.count, 40);
	// Checking all forty entries shows that the earlier ones survive each enlargement of the
	// array.
	for (int i = 0; i < 40; i++) {
		EXPECT_EQ(str(o.obj.props[i].name), "p" + std::to_string(i));
		EXPECT_EQ(o.obj.props[i].value.number, i);
	}
}

TEST(AmfDecode, RefusedMarkersAndTheirMessages)
{
	struct Case {
		Bytes bytes;
		const char *message; // empty: no message
		// Compared only when a message is expected. Markers with a name of their own are logged as
		// errors, unknown ones at debug level.
		int level;
	} cases[] = {
		{hex("04"), "AMF_MOVIECLIP reserved!", RTMP_LOGERROR},
		{hex("07 00 01"), "AMF_REFERENCE not supported!", RTMP_LOGERROR},
		{hex("0E"), "AMF_RECORDSET reserved!", RTMP_LOGERROR},
		{hex("10 00 01 41 00 00 09"), "AMF_TYPED_OBJECT not supported!", RTMP_LOGERROR},
		{hex("12"), "AMFProp_Decode - unknown datatype 0x12, @", RTMP_LOGDEBUG},
		{hex("FE 00"), "AMFProp_Decode - unknown datatype 0xfe, @", RTMP_LOGDEBUG},
		{hex("09 00"), "", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.bytes));
		quarn::test::LogCapture log;
		ScopedProp p;
		EXPECT_EQ(AMFProp_Decode(&p.prop, cp(c.bytes), isize(c.bytes), false), -1);
		if (*c.message) {
			// Exactly one line is allowed, and the assertion also guards the access to lines()[0].
			ASSERT_EQ(log.lines().size(), 1u) << log.all();
			EXPECT_NE(log.lines()[0].text.find(c.message), std::string::npos)
				<< log.all();
			EXPECT_EQ(log.lines()[0].level, c.level);
		} else {
			// An object end marker in place of a value is refused without a message.
			EXPECT_TRUE(log.lines().empty()) << log.all();
		}
	}
}

// A named property needs at least four bytes. In the second row the name claims 9 bytes, but only
// 5 - 2 = 3 follow its length. In the third the name fits exactly, so the failure comes from the
// value having no bytes left.
TEST(AmfDecode, NameErrors)
{
	struct Case {
		Bytes bytes;
		const char *message;
	} cases[] = {
		{hex("00 01 41"),
		 "AMFProp_Decode: Not enough data for decoding with name, less than 4 bytes!"},
		{hex("00 09 41 42 05"),
		 "AMFProp_Decode: Name size out of range: namesize (9) > len (5) - 2"},
		{hex("00 03 41 42 43"), nullptr}, // a name and no value
	};
	for (const Case &c : cases) {
		quarn::test::LogCapture log;
		ScopedProp p;
		EXPECT_EQ(AMFProp_Decode(&p.prop, cp(c.bytes), isize(c.bytes), true), -1);
		if (c.message) {
			EXPECT_TRUE(log.contains(c.message)) << log.all();
		}
	}
	quarn::test::LogCapture log;
	ScopedProp p;
	EXPECT_EQ(AMFProp_Decode(&p.prop, nullptr, 4, false), -1);
	// A valid pointer with length zero is refused in the same way as a null pointer.
	EXPECT_EQ(AMFProp_Decode(&p.prop, "x", 0, false), -1);
	EXPECT_TRUE(log.contains("AMFProp_Decode: Empty buffer/no buffer pointer!"));
}

// Every row must fail as a whole, even when the part before the cut was readable: the strict array
// has one good element of two, and the last row's object fails because of its member. Lengths such
// as FF FF FF FF and 80 00 00 00 must be refused rather than turn negative and pass a size check.
TEST(AmfDecode, TruncatedValuesFail)
{
	const Bytes cases[] = {
		hex("00 3F F0 00 00 00 00 00"),       // number one byte short
		hex("01"),                            // boolean without its byte
		hex("02 00"),                         // string length cut
		hex("02 00 05 61 62"),                // string text cut
		hex("08 00 00"),                      // ECMA count cut
		hex("0A 00 00 00 02 05"),             // strict array: one element of two
		hex("0A 00 00"),                      // strict array count cut
		hex("0B 00 00 00 00 00 00 00 00 00"), // date without its last byte
		hex("0C 00 00 01"),                   // long string length cut
		hex("0C 00 00 00 09 61"),             // long string text cut
		hex("0C FF FF FF FF 61 62 63"),       // a length that cannot fit
		hex("0F 80 00 00 00"),
		hex("03 00 01 61 01"), // member boolean cut
	};
	for (const Bytes &b : cases) {
		SCOPED_TRACE(testing::PrintToString(b));
		ScopedProp p;
		EXPECT_EQ(AMFProp_Decode(&p.prop, cp(b), isize(b), false), -1);
		EXPECT_EQ(p.prop.type, AMF_INVALID) << "a failed value holds nothing";
	}
}

TEST(AmfDecode, FailedObjectKeepsEarlierPropertiesForTheCaller)
{
	Bytes b = cat({name("a"), number(1.0), name("b"), hex("07 00 01")});
	ScopedObject o;
	// Called directly, AMF_DecodeObject answers -1 and still leaves "a" in the object, so a caller
	// has to release the object after a failure too.
	EXPECT_EQ(AMF_DecodeObject(&o.obj, cp(b), isize(b), true), -1);
	ASSERT_EQ(o.obj.count, 1);
	EXPECT_EQ(str(o.obj.props[0].name), "a");
}

// Builds depth objects, each the member "o" of the one around it, with the number 1 in the
// innermost. A level costs 4 opening and 3 closing bytes, so depth 64 gives 64 * 7 + 9 = 457
// bytes.
Bytes nested_objects(int depth)
{
	Bytes b;
	const Bytes open = cat({{0x03}, name("o")});
	for (int i = 0; i < depth; i++)
		b.insert(b.end(), open.begin(), open.end());
	const Bytes one = number(1.0);
	b.insert(b.end(), one.begin(), one.end());
	for (int i = 0; i < depth; i++)
		b.insert(b.end(), kEnd.begin(), kEnd.end());
	return b;
}

TEST(AmfDecode, NestingIsLimited)
{
	{
		Bytes b = nested_objects(AMF_MAX_NESTING);
		ScopedProp p;
		EXPECT_EQ(AMFProp_Decode(&p.prop, cp(b), isize(b), false), isize(b));
		const AmfObject *o = &p.prop.value.object;
		// The pointer already stands on the first level, so AMF_MAX_NESTING - 1 steps lead to the
		// innermost object.
		for (int i = 1; i < AMF_MAX_NESTING; i++) {
			ASSERT_EQ(o->count, 1);
			o = &o->props[0].value.object;
		}
		ASSERT_EQ(o->count, 1);
		EXPECT_EQ(o->props[0].value.number, 1.0);
	}
	// The first depth is one past the limit and pins the boundary; the second would run through a
	// great deal of stack if the refusal came only after descending.
	for (int depth : {AMF_MAX_NESTING + 1, 100000}) {
		quarn::test::LogCapture log;
		Bytes b = nested_objects(depth);
		ScopedProp p;
		EXPECT_EQ(AMFProp_Decode(&p.prop, cp(b), isize(b), false), -1);
		EXPECT_TRUE(log.contains("nested deeper than 64 levels")) << depth;
	}
	// Strict arrays count as levels too.
	Bytes arrays;
	const Bytes open = hex("0A 00 00 00 01");
	for (int i = 0; i < 1000; i++)
		arrays.insert(arrays.end(), open.begin(), open.end());
	// The final null completes the innermost array, so the input is well formed and only its depth
	// can make it fail.
	arrays.push_back(0x05);
	ScopedProp p;
	EXPECT_EQ(AMFProp_Decode(&p.prop, cp(arrays), isize(arrays), false), -1);
}

TEST(AmfDecode, Amf3ValueInsideAmf0)
{
	// 0x11, then an AMF3 object with one dynamic member "a" = integer 5.
	Bytes amf3 = hex("0A 0B 01 03 61 04 05 01");
	{
		quarn::test::LogCapture log;
		Bytes b = cat({hex("11"), amf3});
		ScopedProp p;
		ASSERT_EQ(AMFProp_Decode(&p.prop, cp(b), isize(b), false), isize(b));
		EXPECT_EQ(p.prop.type, AMF_OBJECT);
		ASSERT_EQ(p.prop.value.object.count, 1);
		EXPECT_EQ(str(p.prop.value.object.props[0].name), "a");
		EXPECT_EQ(p.prop.value.object.props[0].value.number, 5.0);
		// With 0A, the AMF3 object marker, as the first byte, the complaint must not appear.
		EXPECT_FALSE(log.contains("does not start with AMF3_OBJECT")) << log.all();
	}
	{
		// Another first byte is logged and skipped all the same.
		quarn::test::LogCapture log;
		// The 07 takes the place of the object marker 0A. What follows is still read as an object,
		// so all nine bytes are consumed.
		Bytes b = cat({hex("11 07"), Bytes(amf3.begin() + 1, amf3.end())});
		ScopedProp p;
		ASSERT_EQ(AMFProp_Decode(&p.prop, cp(b), isize(b), false), isize(b));
		EXPECT_EQ(p.prop.type, AMF_OBJECT);
		ASSERT_EQ(p.prop.value.object.count, 1);
		EXPECT_EQ(p.prop.value.object.props[0].value.number, 5.0);
		bool found = false;
		for (const auto &line : log.lines())
			if (line.text == "AMF3 Object encapsulated in AMF stream does not start "
					 "with AMF3_OBJECT!") {
				found = true;
				EXPECT_EQ(line.level, RTMP_LOGERROR);
			}
		EXPECT_TRUE(found) << log.all();
	}
}

} // namespace
