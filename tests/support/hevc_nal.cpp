/*
 * Classifies HEVC packets from their NAL unit headers and the first bits of their slice headers.
 * split_annexb() is the base: its units point into the caller's buffer, which must outlive them.
 * The slice type needs bit-level reads through BitReader, while the priority needs only the first
 * VCL unit's type.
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
			// With the loop's own increment this steps past the whole start code.
			i += 2;
		}
	}
	for (size_t k = 0; k < starts.size(); ++k) {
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
		// Header bytes 40 01 give type 32 (a VPS) and temporal id 0.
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

namespace {

// Exp-Golomb and fixed-width reads over a NAL unit's payload, with the
// emulation prevention bytes taken out.
class BitReader {
public:
	BitReader(const uint8_t *data, size_t size)
	{
		int zeros = 0;
		for (size_t i = 0; i < size; i++) {
			// The bytes 00 00 03 01 are stored as 00 00 01.
			if (zeros >= 2 && data[i] == 3) {
				zeros = 0;
				continue;
			}
			m_bytes.push_back(data[i]);
			zeros = data[i] ? 0 : zeros + 1;
		}
	}
	bool ok() const { return m_ok; }
	unsigned bit()
	{
		if (m_pos >= m_bytes.size() * 8) {
			// The failure sticks, so a caller can do several reads and check ok() once at the end.
			m_ok = false;
			return 0;
		}
		unsigned b = (m_bytes[m_pos / 8] >> (7 - m_pos % 8)) & 1;
		m_pos++;
		return b;
	}
	unsigned ue()
	{
		// The bits 00101 have two leading zeros, then the marker 1, then 01: 3 + 1 = 4.
		int zeros = 0;
		while (m_ok && !bit() && zeros < 32)
			zeros++;
		unsigned value = 0;
		for (int i = 0; i < zeros; i++)
			value = value << 1 | bit();
		return (1u << zeros) - 1 + value;
	}

private:
	std::vector<uint8_t> m_bytes;
	size_t m_pos = 0;
	bool m_ok = true;
};

} // namespace

int hevc_slice_type(const NalUnit &unit)
{
	if (!hevc::is_vcl(unit.type) || unit.size < 3)
		return -1;
	// The slice header starts after the two-byte NAL header.
	BitReader bits(unit.data + 2, unit.size - 2);
	if (!bits.bit()) // first_slice_segment_in_pic_flag
		return -1;
	if (hevc::is_irap(unit.type))
		bits.bit(); // no_output_of_prior_pics_flag
	bits.ue();          // slice_pic_parameter_set_id
	unsigned type = bits.ue();
	return bits.ok() && type <= 2 ? int(type) : -1;
}

bool is_intra_only(const uint8_t *data, size_t size)
{
	bool any = false;
	for (const NalUnit &u : split_annexb(data, size)) {
		int type = hevc_slice_type(u);
		// A slice whose type is unknown (-1), such as a picture's later segments, neither rules
		// the packet out nor counts as intra.
		if (hevc::is_vcl(u.type) && type != 2 && type != -1)
			return false;
		any |= type == 2;
	}
	return any;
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
