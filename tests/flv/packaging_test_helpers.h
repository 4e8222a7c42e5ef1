// Helpers of the packaging tests: whole byte strings in failure messages,
// and the output's own Annex-B to length-prefixed rewrite of a packet.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "annexb.h"

namespace quarn::test {

// Every byte as two hex digits, spaced (gtest cuts long vectors short).
inline std::string spaced_hex(const std::vector<uint8_t> &b)
{
	std::string out;
	char two[4];
	for (size_t i = 0; i < b.size(); i++) {
		snprintf(two, sizeof(two), "%02X", b[i]);
		out += (i ? " " : "") + std::string(two);
	}
	return out;
}

inline std::vector<uint8_t> length_prefixed(const std::vector<uint8_t> &annexb_bytes)
{
	annexb_units units;
	annexb_units_find(&units, annexb_bytes.data(), annexb_bytes.size());
	std::vector<uint8_t> out(units.length_prefixed_size);
	annexb_units_write_length_prefixed(&units, out.data());
	annexb_units_free(&units);
	return out;
}

} // namespace quarn::test
