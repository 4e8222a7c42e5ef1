/*
 * Parses an HEVC decoder configuration record and turns NAL units into Annex-B form. parse_hvcc
 * reads the fixed part and then the arrays of units through a Reader, checking the length before
 * each variable part. hvcc_to_annexb writes those units behind start codes, and
 * length_prefixed_to_annexb does the same for packets whose units carry a length in front.
 */
#include "tools/support/hvcc.h"

#include <stdexcept>

namespace quarn::support {
namespace {

// Big-endian cursor over a vector that must outlive it. be() and take() do not check bounds
// themselves, so has() must have covered the bytes first.
class Reader {
public:
	explicit Reader(const std::vector<uint8_t> &bytes) : m_bytes(bytes) {}

	bool has(size_t n) const { return m_bytes.size() - m_pos >= n; }
	size_t left() const { return m_bytes.size() - m_pos; }

	uint64_t be(int n)
	{
		uint64_t v = 0;
		for (int i = 0; i < n; i++)
			v = v << 8 | m_bytes[m_pos++];
		return v;
	}

	std::vector<uint8_t> take(size_t n)
	{
		std::vector<uint8_t> out(m_bytes.begin() + static_cast<long>(m_pos),
					 m_bytes.begin() + static_cast<long>(m_pos + n));
		m_pos += n;
		return out;
	}

private:
	const std::vector<uint8_t> &m_bytes;
	size_t m_pos = 0;
};

std::optional<HvccRecord> fail(std::string *error, const std::string &why)
{
	if (error)
		*error = why;
	return std::nullopt;
}

void append_start_code(std::vector<uint8_t> &out)
{
	out.insert(out.end(), {0, 0, 0, 1});
}

} // namespace

std::optional<HvccRecord> parse_hvcc(const std::vector<uint8_t> &bytes, std::string *error)
{
	Reader r(bytes);
	// These 23 bytes include the array count, so every read up to the loop is covered by this one
	// check.
	if (!r.has(23))
		return fail(error, "shorter than the 23-byte fixed part");
	HvccRecord h;
	// Reserved bits with wrong values do not stop the parse; they are gathered here and reported
	// in reserved_bits_ok.
	bool reserved = true;
	h.version = static_cast<int>(r.be(1));
	uint64_t b = r.be(1);
	h.profile_space = static_cast<int>(b >> 6);
	h.tier_flag = static_cast<int>(b >> 5 & 1);
	h.profile_idc = static_cast<int>(b & 0x1F);
	h.compatibility_flags = static_cast<uint32_t>(r.be(4));
	h.constraint_flags = r.be(6);
	h.level_idc = static_cast<int>(r.be(1));
	b = r.be(2);
	reserved = reserved && (b >> 12) == 0xF;
	h.min_spatial_segmentation = static_cast<int>(b & 0xFFF);
	b = r.be(1);
	reserved = reserved && (b >> 2) == 0x3F;
	h.parallelism_type = static_cast<int>(b & 3);
	b = r.be(1);
	reserved = reserved && (b >> 2) == 0x3F;
	h.chroma_format = static_cast<int>(b & 3);
	b = r.be(1);
	reserved = reserved && (b >> 3) == 0x1F;
	h.bit_depth_luma_minus8 = static_cast<int>(b & 7);
	b = r.be(1);
	reserved = reserved && (b >> 3) == 0x1F;
	h.bit_depth_chroma_minus8 = static_cast<int>(b & 7);
	h.avg_frame_rate = static_cast<int>(r.be(2));
	// Four fields share this byte: 0x0F means constant rate 0, one temporal layer, nested ids and
	// lengths of 3 + 1 = 4 bytes.
	b = r.be(1);
	h.constant_frame_rate = static_cast<int>(b >> 6);
	h.num_temporal_layers = static_cast<int>(b >> 3 & 7);
	h.temporal_id_nested = (b >> 2 & 1) != 0;
	h.length_size_minus_one = static_cast<int>(b & 3);

	size_t arrays = r.be(1);
	for (size_t a = 0; a < arrays; a++) {
		// One byte for the type and two for the unit count. For example, 0xA0 marks a complete
		// array of NAL type 32.
		if (!r.has(3))
			return fail(error, "array " + std::to_string(a) + " is cut short");
		HvccArray array;
		b = r.be(1);
		array.complete = (b & 0x80) != 0;
		reserved = reserved && (b & 0x40) == 0;
		array.nal_type = static_cast<int>(b & 0x3F);
		size_t units = r.be(2);
		for (size_t u = 0; u < units; u++) {
			if (!r.has(2))
				return fail(error, "a unit length is cut short");
			size_t n = r.be(2);
			if (!r.has(n))
				return fail(error, "a unit runs past the record");
			array.units.push_back(r.take(n));
		}
		h.arrays.push_back(std::move(array));
	}
	// The arrays must fill the record exactly, so leftover bytes reject it.
	if (r.left())
		return fail(error, std::to_string(r.left()) + " bytes after the last array");
	h.reserved_bits_ok = reserved;
	return h;
}

// Keeps the order of the arrays and of the units within them.
std::vector<uint8_t> hvcc_to_annexb(const HvccRecord &record)
{
	std::vector<uint8_t> out;
	for (const HvccArray &array : record.arrays) {
		for (const auto &unit : array.units) {
			append_start_code(out);
			out.insert(out.end(), unit.begin(), unit.end());
		}
	}
	return out;
}

// length_size must be at least 1, and for a packet that belongs to a record it is
// length_size_minus_one + 1. With 4, the bytes 00 00 00 02 40 01 become 00 00 00 01 40 01. A
// cut-off length or unit rejects the whole packet, while empty input gives an empty result.
std::optional<std::vector<uint8_t>> length_prefixed_to_annexb(const uint8_t *data, size_t size,
							      int length_size)
{
	std::vector<uint8_t> out;
	size_t pos = 0;
	while (pos < size) {
		if (size - pos < static_cast<size_t>(length_size))
			return std::nullopt;
		size_t n = 0;
		for (int i = 0; i < length_size; i++)
			n = n << 8 | data[pos++];
		// Checked before the copy, since n comes from the data and may point far past its end.
		if (size - pos < n)
			return std::nullopt;
		append_start_code(out);
		out.insert(out.end(), data + pos, data + pos + n);
		pos += n;
	}
	return out;
}

} // namespace quarn::support
