// Byte-string helpers for the AMF tests: hex literals, concatenation and
// buffers that end exactly where the data ends.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "amf.h"

namespace amf_test {

using Bytes = std::vector<uint8_t>;

// "03 00 00 09" or "030009": whitespace is ignored.
inline Bytes hex(const std::string &text)
{
	Bytes out;
	int nibble = -1;
	for (char c : text) {
		int v;
		if (c >= '0' && c <= '9')
			v = c - '0';
		else if (c >= 'a' && c <= 'f')
			v = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			v = c - 'A' + 10;
		else
			continue;
		if (nibble < 0) {
			nibble = v;
		} else {
			out.push_back(static_cast<uint8_t>(nibble << 4 | v));
			nibble = -1;
		}
	}
	return out;
}

inline Bytes text(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// AMF0 pieces, written by hand so that tests do not build their expected
// bytes with the code under test.
inline Bytes u16(uint32_t v)
{
	return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline Bytes u32(uint32_t v)
{
	return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
		static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline Bytes name(const std::string &s)
{
	return cat({u16(static_cast<uint32_t>(s.size())), text(s)});
}

inline Bytes number(double d)
{
	uint64_t bits;
	std::memcpy(&bits, &d, sizeof(bits));
	Bytes out{0x00};
	for (int i = 7; i >= 0; i--)
		out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
	return out;
}

inline Bytes string0(const std::string &s)
{
	return cat({{0x02}, name(s)});
}

inline const Bytes kEnd = {0x00, 0x00, 0x09};

inline std::string str(AmfString s)
{
	return s.len > 0 ? std::string(s.val, static_cast<size_t>(s.len)) : std::string();
}

inline AmfString view(const char *s)
{
	return amf_string_of(s);
}

inline const char *cp(const Bytes &b)
{
	return reinterpret_cast<const char *>(b.data());
}

inline int isize(const Bytes &b)
{
	return static_cast<int>(b.size());
}

// An object that resets itself when the test leaves the scope.
struct ScopedObject {
	AmfObject obj{0, nullptr};
	~ScopedObject() { AMF_ResetObject(&obj); }
};

struct ScopedProp {
	AmfProperty prop{};
	ScopedProp() { prop.type = AMF_INVALID; }
	~ScopedProp() { AMFProp_Clear(&prop); }
};

} // namespace amf_test
