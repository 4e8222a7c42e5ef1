// The AMF decoders on arbitrary bytes: AMF_DecodeObject, AMFProp_Decode and
// the AMF3 entry points, each with and without names. The first byte picks
// the decoder, the rest is its input. Beyond the sanitizers' checks, every
// answer must stay within the input, every name and text handed out must lie
// inside it, and whatever was decoded must encode again into a bounded
// buffer, be logged, looked up and released.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "amf.h"
#include "fuzz_client.h"

namespace {

const AmfString kDefaultAttribute = AMF_LITERAL("DEFAULT_ATTRIBUTE");

struct Input {
	const char *begin;
	const char *end;
};

void check_view(const Input &in, AmfString s)
{
	if (s.len == 0)
		return;
	if (s.len < 0 || !s.val)
		std::abort();
	// The one name a decoder makes up itself.
	if (amf_string_equal(s, kDefaultAttribute))
		return;
	if (s.val < in.begin || s.val + s.len > in.end)
		std::abort();
}

void check_object(const Input &in, const AmfObject &obj, int depth);

void check_property(const Input &in, const AmfProperty &p, int depth)
{
	if (depth > AMF_MAX_NESTING + 2)
		std::abort();
	check_view(in, p.name);
	switch (p.type) {
	case AMF_STRING:
	case AMF_XML_DOC:
		check_view(in, p.value.text);
		break;
	case AMF_OBJECT:
	case AMF_ECMA_ARRAY:
	case AMF_STRICT_ARRAY:
		check_object(in, p.value.object, depth + 1);
		break;
	default:
		break;
	}
}

void check_object(const Input &in, const AmfObject &obj, int depth)
{
	if (obj.count < 0 || (obj.count > 0 && !obj.props))
		std::abort();
	for (int i = 0; i < obj.count; i++)
		check_property(in, obj.props[i], depth);
}

// Re-encoding what was decoded: the encoders must honour a tight end.
void encode_again(const AmfObject &obj, size_t input_size)
{
	for (size_t room : {size_t(0), size_t(3), input_size / 2, input_size * 2 + 64}) {
		std::vector<char> out(room + 1);
		char *end = out.data() + room;
		out[room] = 0x5A;
		char *pos = AMF_Encode(&obj, out.data(), end);
		if (pos && (pos < out.data() || pos > end))
			std::abort();
		for (int i = 0; i < obj.count; i++) {
			char *p = AMFProp_Encode(&obj.props[i], out.data(), end);
			if (p && (p < out.data() || p > end))
				std::abort();
		}
		if (out[room] != 0x5A)
			std::abort();
	}
}

void use_object(const Input &in, AmfObject &obj, size_t size)
{
	check_object(in, obj, 0);
	AMF_LogObject(&obj);
	encode_again(obj, size);
	static const AmfString names[] = {AMF_LITERAL("code"), AMF_LITERAL("description"),
					  AMF_LITERAL("level"), AMF_LITERAL("")};
	for (const AmfString &name : names) {
		const AmfProperty *p = AMF_FindProp(&obj, &name, -1);
		AmfString text;
		AmfObject nested;
		AMFProp_AsString(p, &text);
		AMFProp_AsObject(p, &nested);
		(void)AMFProp_AsNumber(p);
	}
	for (int i = -1; i <= obj.count; i++)
		(void)AMF_FindProp(&obj, nullptr, i);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1 << 20)
		return 0;
	uint8_t mode = data[0];
	// The decoder's input in a block of exactly its size.
	size_t n = size - 1;
	char *bytes = static_cast<char *>(std::malloc(n ? n : 1));
	if (n)
		std::memcpy(bytes, data + 1, n);
	Input in{bytes, bytes + n};
	int len = int(n);

	AmfObject obj = {0, nullptr};
	AmfProperty prop;
	std::memset(&prop, 0, sizeof(prop));
	int used = -1;
	bool with_names = mode & 1;

	switch ((mode >> 1) % 4) {
	case 0:
		used = AMF_DecodeObject(&obj, bytes, len, with_names);
		break;
	case 1:
		used = AMFProp_Decode(&prop, bytes, len, with_names);
		break;
	case 2:
		used = AMF3_Decode(&obj, bytes, len, with_names);
		break;
	default:
		used = AMF3Prop_Decode(&prop, bytes, len, with_names);
		break;
	}
	if (used > len || used < -1)
		std::abort();

	if (used >= 0) {
		// A decoded property is used the way the client uses one: as the
		// only member of an object.
		if (((mode >> 1) % 4) % 2 == 1) {
			AMFProp_Log(&prop);
			AmfObject holder = {0, nullptr};
			if (AMF_AddProp(&holder, &prop))
				use_object(in, holder, n);
			else
				AMFProp_Clear(&prop);
			// The holder owns the property's nested arrays now.
			AMF_ResetObject(&holder);
		} else {
			use_object(in, obj, n);
		}
	} else if (((mode >> 1) % 4) % 2 == 1) {
		AMFProp_Clear(&prop);
	}
	AMF_ResetObject(&obj);
	std::free(bytes);
	return 0;
}
