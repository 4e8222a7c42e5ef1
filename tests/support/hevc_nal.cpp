/*
 * Cuts Annex-B byte streams into NAL units and rates a packet by the type of its first VCL unit.
 * The units point into the caller's buffer, which must outlive them.
 */
#include "tests/support/hevc_nal.h"

namespace quarn::support {

std::vector<NalUnit> split_annexb(const uint8_t *data, size_t size)
{
	std::vector<NalUnit> units;
	// Positions just past each start code.
	std::vector<size_t> starts;
	for (size_t i = 0; i + 3 <= size; ++i) {
		if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
			starts.push_back(i + 3);
			i += 2;
		}
	}
	for (size_t k = 0; k < starts.size(); ++k) {
		// For 00 00 00 01 40 01 0C 00 00 00 01 42 01 the first unit begins at 4; its end is 11 - 3
		// = 8, then 7 once the zero is dropped.
		size_t begin = starts[k];
		size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : size;
		// A 4-byte start code's leading zero, and trailing zero bytes,
		// belong to no NAL unit.
		while (end > begin && data[end - 1] == 0)
			--end;
		// The NAL header takes two bytes, and both are read below.
		if (end - begin < 2)
			continue;
		NalUnit u;
		u.type = (data[begin] >> 1) & 0x3F;
		u.temporal_id = (data[begin + 1] & 0x07) - 1;
		u.data = data + begin;
		u.size = end - begin;
		units.push_back(u);
	}
	return units;
}

int first_vcl_type(const uint8_t *data, size_t size)
{
	for (const NalUnit &u : split_annexb(data, size)) {
		if (hevc::is_vcl(u.type))
			return u.type;
	}
	return -1;
}

int hevc_packet_priority(const uint8_t *data, size_t size)
{
	int type = first_vcl_type(data, size);
	if (type < 0)
		return -1;
	if (hevc::is_irap(type))
		return 3;
	return hevc::is_sub_layer_non_reference(type) ? 0 : 2;
}

} // namespace quarn::support
