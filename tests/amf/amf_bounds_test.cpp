// Hostile input: every prefix of valid encodings, mutated encodings and
// random byte strings go through every decoder. This executable is built
// with AddressSanitizer and UndefinedBehaviorSanitizer, and each input sits
// in a heap block of exactly its own size, so a read one byte past the
// input stops the test. Beyond that, every name and text a decoder hands
// out must lie inside the input, and no answer may exceed the input size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "tests/support/amf_test_bytes.h"
#include "tests/support/log_capture.h"

using namespace amf_test;

namespace {

struct Input {
	explicit Input(const uint8_t *data, size_t size)
	    : m_size(static_cast<int>(size)),
	      m_block(static_cast<char *>(std::malloc(size ? size : 1)))
	{
		if (size)
			std::memcpy(m_block.get(), data, size);
	}
	const char *data() const { return m_block.get(); }
	int size() const { return m_size; }

private:
	struct Free {
		void operator()(char *p) const { std::free(p); }
	};
	int m_size;
	std::unique_ptr<char, Free> m_block;
};

// The one name a decoder makes up itself rather than taking from the input.
const AmfString kDefaultAttribute = AMF_LITERAL("DEFAULT_ATTRIBUTE");

void expect_inside(const Input &in, AmfString s, const char *what)
{
	if (s.len == 0 || amf_string_equal(s, kDefaultAttribute))
		return;
	ASSERT_GT(s.len, 0) << what;
	ASSERT_NE(s.val, nullptr) << what;
	EXPECT_GE(s.val, in.data()) << what;
	EXPECT_LE(s.val + s.len, in.data() + in.size()) << what << " reaches past the input";
}

void expect_inside(const Input &in, const AmfObject &obj, int depth);

void expect_inside(const Input &in, const AmfProperty &p, int depth)
{
	ASSERT_LE(depth, AMF_MAX_NESTING + 1);
	expect_inside(in, p.name, "name");
	switch (p.type) {
	case AMF_STRING:
	case AMF_XML_DOC:
		expect_inside(in, p.value.text, "text");
		break;
	case AMF_OBJECT:
	case AMF_ECMA_ARRAY:
	case AMF_STRICT_ARRAY:
		expect_inside(in, p.value.object, depth + 1);
		break;
	default:
		break;
	}
}

void expect_inside(const Input &in, const AmfObject &obj, int depth)
{
	ASSERT_GE(obj.count, 0);
	for (int32_t i = 0; i < obj.count; i++)
		expect_inside(in, obj.props[i], depth);
}

void expect_answer(int n, const Input &in, const char *decoder)
{
	EXPECT_TRUE(n == -1 || (n >= 0 && n <= in.size()))
		<< decoder << " answered " << n << " for " << in.size() << " bytes";
}

// Runs every decoder over the input, checks what it gives back, lists it
// (the listing reads the views too) and releases it.
void decode_everything(const Input &in)
{
	for (bool named : {false, true}) {
		AmfProperty p;
		int n = AMFProp_Decode(&p, in.data(), in.size(), named);
		expect_answer(n, in, "AMFProp_Decode");
		if (n >= 0) {
			expect_inside(in, p, 0);
			AMFProp_Log(&p);
		} else {
			EXPECT_EQ(p.type, AMF_INVALID);
		}
		AMFProp_Clear(&p);

		AmfObject o;
		n = AMF_DecodeObject(&o, in.data(), in.size(), named);
		expect_answer(n, in, "AMF_DecodeObject");
		expect_inside(in, o, 0);
		AMF_LogObject(&o);
		AMF_ResetObject(&o);

		n = AMF3Prop_Decode(&p, in.data(), in.size(), named);
		expect_answer(n, in, "AMF3Prop_Decode");
		if (n >= 0) {
			expect_inside(in, p, 0);
			AMFProp_Log(&p);
		}
		AMFProp_Clear(&p);

		n = AMF3_Decode(&o, in.data(), in.size(), named);
		expect_answer(n, in, "AMF3_Decode");
		expect_inside(in, o, 0);
		AMF_LogObject(&o);
		AMF_ResetObject(&o);
	}
	int32_t v;
	expect_answer(AMF3ReadU29(in.data(), in.size(), &v), in, "AMF3ReadU29");
	AmfString s;
	int n = AMF3ReadString(in.data(), in.size(), &s);
	expect_answer(n, in, "AMF3ReadString");
	expect_inside(in, s, "AMF3 string");
}

void decode_everything(const Bytes &b)
{
	decode_everything(Input(b.data(), b.size()));
}

Bytes amf3_object()
{
	Bytes dbl = number(0.25);
	return cat({hex("0A 33 07 43 6C 73 03 61 03 62 03 63"), // 3 sealed members, dynamic
		    hex("04 FF FF FF FF"), hex("06 05 68 69"), hex("05"),
		    Bytes(dbl.begin() + 1, dbl.end()),
		    hex("03 64 0A 0B 01 03 65 03 01 01"), // dynamic d = { e: true }
		    hex("03 66 08 01"), Bytes(dbl.begin() + 1, dbl.end()), // date
		    hex("03 67 06 02 03 68 08 04 01")}); // string and date references
}

std::vector<Bytes> valid_encodings()
{
	Bytes long_text(300, 'L');
	Bytes n1 = number(1.0);
	Bytes amf3 = amf3_object();
	return {
		// connect command
		cat({string0("connect"),
		     number(1.0),
		     {0x03},
		     name("app"),
		     string0("live"),
		     name("type"),
		     string0("nonprivate"),
		     name("flashVer"),
		     string0("FMLE/3.0"),
		     name("tcUrl"),
		     string0("rtmp://127.0.0.1:1935/live"),
		     kEnd}),
		// status reply with nested object, strict array and boolean
		cat({string0("onStatus"),
		     number(0.0),
		     hex("05"),
		     {0x03},
		     name("level"),
		     string0("status"),
		     name("details"),
		     {0x03},
		     name("id"),
		     number(42.0),
		     kEnd,
		     name("list"),
		     hex("0A"),
		     u32(3),
		     number(1.0),
		     string0("b"),
		     hex("06"),
		     name("ok"),
		     hex("01 01"),
		     kEnd}),
		// ECMA array, date, long string, XML document
		cat({hex("08"), u32(4), name("when"), hex("0B"), Bytes(n1.begin() + 1, n1.end()),
		     hex("00 3C"), name("blob"), hex("0C"), u32(300), long_text, name("xml"),
		     hex("0F"), u32(4), text("<a/>"), name("u"), hex("0D"), kEnd}),
		// AMF3 inside AMF0, with and without the expected marker
		cat({hex("11"), amf3_object()}),
		cat({{0x03}, name("v3"), hex("11"), amf3_object(), kEnd}),
		amf3_object(),
		Bytes(amf3.begin() + 1, amf3.end()),
		// externalizable AMF3 object
		hex("0A 07 03 45 04 81 80 00"),
	};
}

TEST(AmfBounds, EveryPrefixOfValidEncodings)
{
	quarn::test::LogCapture log; // every level, so every message is formatted
	for (const Bytes &e : valid_encodings()) {
		for (size_t len = 0; len <= e.size(); len++) {
			SCOPED_TRACE(len);
			decode_everything(Input(e.data(), len));
			if (testing::Test::HasFailure())
				return;
		}
	}
}

TEST(AmfBounds, MutatedEncodings)
{
	quarn::test::LogCapture log;
	std::mt19937 rng(20261222);
	std::vector<Bytes> corpus = valid_encodings();
	for (int round = 0; round < 3000; round++) {
		Bytes b = corpus[rng() % corpus.size()];
		int edits = 1 + static_cast<int>(rng() % 4);
		for (int i = 0; i < edits; i++) {
			size_t at = rng() % b.size();
			switch (rng() % 3) {
			case 0:
				b[at] = static_cast<uint8_t>(rng());
				break;
			case 1:
				b[at] = static_cast<uint8_t>(rng() % 0x14); // a marker
				break;
			default:
				b.resize(at + 1);
				break;
			}
		}
		decode_everything(b);
		if (testing::Test::HasFailure())
			return;
	}
}

TEST(AmfBounds, RandomByteStrings)
{
	quarn::test::LogCapture log;
	std::mt19937 rng(4242);
	const uint8_t likely[] = {0x00, 0x01, 0x02, 0x03, 0x05, 0x08, 0x09, 0x0A, 0x0B,
				  0x0C, 0x0F, 0x11, 0x80, 0xFF, 0x7F, 0x13, 0x07, 0x04};
	for (int round = 0; round < 4000; round++) {
		Bytes b(1 + rng() % 96);
		for (uint8_t &byte : b)
			byte = rng() % 2 ? likely[rng() % sizeof(likely)]
					 : static_cast<uint8_t>(rng());
		decode_everything(b);
		if (testing::Test::HasFailure())
			return;
	}
}

TEST(AmfBounds, DeepNestingDoesNotExhaustTheStack)
{
	// 20000 containers opened one inside the other: unbounded recursion
	// would run far past any thread's stack.
	quarn::test::LogCapture log(RTMP_LOGERROR);
	const Bytes shapes[] = {
		cat({{0x03}, name("o")}), cat({{0x08}, u32(1), name("o")}),
		hex("0A 00 00 00 01"),    hex("11 0A 0B 01 03 6F"),
		hex("0A 0B 01 03 6F"),
	};
	for (const Bytes &open : shapes) {
		Bytes b;
		for (int i = 0; i < 20000; i++)
			b.insert(b.end(), open.begin(), open.end());
		b.push_back(0x05);
		decode_everything(b);
	}
	EXPECT_TRUE(log.contains("nested deeper than 64 levels"));
}

} // namespace
