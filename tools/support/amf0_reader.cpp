/*
 * Decodes AMF0 bytes into a tree of AmfValue nodes and looks properties up in that tree. read_amf0
 * checks the start position and hands the bytes to a Reader, whose value() switches on a marker
 * byte and calls itself for nested values, directly or through properties(). The small readers at
 * the bottom check the remaining length before they touch the input, and the first failure leaves
 * its message in the Reader while an empty optional travels back up. read_amf0_all repeats this
 * until the input is used up.
 */
#include "tools/support/amf0_reader.h"

#include <cstring>

namespace quarn::support {

namespace {

// Bounds the recursion between value() and properties(), so hostile or damaged input cannot
// exhaust the stack.
constexpr int kMaxDepth = 64;

// Cursor over bytes it does not own, which must outlive it. m_pos never exceeds m_size: read_amf0
// checks the start, and the cursor moves only after a length check. The unsigned subtraction
// m_size - m_pos relies on this.
class Reader {
public:
	Reader(const uint8_t *data, size_t size, size_t pos)
	    : m_data(data), m_size(size), m_pos(pos)
	{
	}

	size_t pos() const { return m_pos; }
	const std::string &error() const { return m_error; }

	std::optional<AmfValue> value(int depth)
	{
		// The outermost value has depth 0, so depth 64 is still read and 65 is refused.
		if (depth > kMaxDepth)
			return fail("nesting deeper than 64");
		uint8_t marker;
		if (!u8(marker))
			return std::nullopt;
		AmfValue v;
		switch (marker) {
		case 0x00:
			v.type = AmfValue::Type::number;
			if (!f64(v.number))
				return std::nullopt;
			return v;
		case 0x01: {
			uint8_t b;
			if (!u8(b))
				return std::nullopt;
			v.type = AmfValue::Type::boolean;
			v.boolean = b != 0;
			return v;
		}
		case 0x02:
			v.type = AmfValue::Type::string;
			if (!short_string(v.string))
				return std::nullopt;
			return v;
		case 0x0C:
		case 0x0F: {
			uint32_t n;
			// Both forms have a 32-bit length, unlike the 16-bit one of marker 0x02. A long string
			// gets the same type as a short one, so string_at finds either.
			v.type = marker == 0x0C ? AmfValue::Type::string
						: AmfValue::Type::xml_document;
			if (!u32(n) || !bytes(n, v.string))
				return std::nullopt;
			return v;
		}
		case 0x03:
			v.type = AmfValue::Type::object;
			if (!properties(v, depth))
				return std::nullopt;
			return v;
		case 0x10:
			v.type = AmfValue::Type::typed_object;
			if (!short_string(v.string) || !properties(v, depth))
				return std::nullopt;
			return v;
		case 0x08:
			v.type = AmfValue::Type::ecma_array;
			// The declared count is only kept for the caller. The end marker decides where the
			// pairs stop, so a wrong count does not fail the read.
			if (!u32(v.declared_count) || !properties(v, depth))
				return std::nullopt;
			return v;
		case 0x0A: {
			v.type = AmfValue::Type::strict_array;
			if (!u32(v.declared_count))
				return std::nullopt;
			// Every element takes at least one byte: a count beyond
			// the input is malformed, not a reason to reserve memory.
			if (v.declared_count > m_size - m_pos)
				return fail("strict array count beyond the input");
			for (uint32_t i = 0; i < v.declared_count; ++i) {
				auto e = value(depth + 1);
				if (!e)
					return std::nullopt;
				v.elements.push_back(std::move(*e));
			}
			return v;
		}
		case 0x0B: {
			uint16_t tz;
			v.type = AmfValue::Type::date;
			if (!f64(v.number) || !u16(tz))
				return std::nullopt;
			// The offset is signed: 0xFFC4 becomes -60.
			v.timezone = static_cast<int16_t>(tz);
			return v;
		}
		case 0x05:
			v.type = AmfValue::Type::null;
			return v;
		case 0x06:
			v.type = AmfValue::Type::undefined;
			return v;
		case 0x0D:
			v.type = AmfValue::Type::unsupported;
			return v;
		case 0x07: {
			uint16_t ref;
			if (!u16(ref))
				return std::nullopt;
			v.type = AmfValue::Type::reference;
			// The index is recorded but not resolved to the value it points at.
			v.number = ref;
			return v;
		}
		default:
			// The length of an unknown value cannot be told, so there is no way to skip it and
			// read on.
			return fail("unknown marker 0x" + hex(marker));
		}
	}

private:
	// Named values up to the end marker (empty name, 0x09).
	bool properties(AmfValue &v, int depth)
	{
		for (;;) {
			std::string key;
			if (!short_string(key))
				return false;
			// An empty name alone does not end the list. Bytes 00 00 09 do, while 00 00 followed
			// by another marker is read as a property with an empty name.
			if (key.empty() && m_pos < m_size && m_data[m_pos] == 0x09) {
				++m_pos;
				return true;
			}
			auto value_read = value(depth + 1);
			if (!value_read)
				return false;
			v.properties.push_back(AmfProperty{std::move(key), std::move(*value_read)});
		}
	}

	bool need(size_t n)
	{
		// Compares by subtraction, since m_pos + n could wrap around for a huge n.
		if (m_size - m_pos < n) {
			fail("truncated at byte " + std::to_string(m_pos));
			return false;
		}
		return true;
	}
	bool u8(uint8_t &out)
	{
		if (!need(1))
			return false;
		out = m_data[m_pos++];
		return true;
	}
	bool u16(uint16_t &out)
	{
		if (!need(2))
			return false;
		out = static_cast<uint16_t>(m_data[m_pos] << 8 | m_data[m_pos + 1]);
		m_pos += 2;
		return true;
	}
	bool u32(uint32_t &out)
	{
		if (!need(4))
			return false;
		out = static_cast<uint32_t>(m_data[m_pos]) << 24 |
		      static_cast<uint32_t>(m_data[m_pos + 1]) << 16 |
		      static_cast<uint32_t>(m_data[m_pos + 2]) << 8 | m_data[m_pos + 3];
		m_pos += 4;
		return true;
	}
	bool f64(double &out)
	{
		if (!need(8))
			return false;
		// Builds the big-endian bytes into an integer by shifts, which works on any host byte
		// order, then copies the bits. 3F F0 and six zero bytes give 1.0.
		uint64_t bits = 0;
		for (int i = 0; i < 8; ++i)
			bits = bits << 8 | m_data[m_pos + i];
		std::memcpy(&out, &bits, sizeof(out));
		m_pos += 8;
		return true;
	}
	bool bytes(size_t n, std::string &out)
	{
		if (!need(n))
			return false;
		out.assign(reinterpret_cast<const char *>(m_data + m_pos), n);
		m_pos += n;
		return true;
	}
	bool short_string(std::string &out)
	{
		uint16_t n;
		return u16(n) && bytes(n, out);
	}
	// Keeps the first message, which is the closest to the cause. It returns nullopt so that
	// value() can return the call itself; need() uses it only for the message.
	std::nullopt_t fail(const std::string &why)
	{
		if (m_error.empty())
			m_error = "AMF0: " + why;
		return std::nullopt;
	}
	static std::string hex(uint8_t b)
	{
		const char *digits = "0123456789abcdef";
		return std::string{digits[b >> 4], digits[b & 15]};
	}

	const uint8_t *m_data;
	size_t m_size;
	size_t m_pos;
	std::string m_error;
};

} // namespace

// Linear search in which the first of duplicate names wins. The pointer refers into properties and
// is valid only while that vector is unchanged.
const AmfValue *AmfValue::find(const std::string &key) const
{
	for (const auto &p : properties)
		if (p.key == key)
			return &p.value;
	return nullptr;
}

// A missing property and one of another type both come back empty; nothing is converted.
std::optional<double> AmfValue::number_at(const std::string &key) const
{
	const AmfValue *v = find(key);
	if (!v || v->type != Type::number)
		return std::nullopt;
	return v->number;
}

std::optional<std::string> AmfValue::string_at(const std::string &key) const
{
	const AmfValue *v = find(key);
	if (!v || v->type != Type::string)
		return std::nullopt;
	return v->string;
}

std::optional<bool> AmfValue::boolean_at(const std::string &key) const
{
	const AmfValue *v = find(key);
	if (!v || v->type != Type::boolean)
		return std::nullopt;
	return v->boolean;
}

std::vector<std::string> AmfValue::keys() const
{
	std::vector<std::string> out;
	for (const auto &p : properties)
		out.push_back(p.key);
	return out;
}

// pos moves only on success, so after a failure it still marks the start of the value that could
// not be read.
std::optional<AmfValue> read_amf0(const uint8_t *data, size_t size, size_t &pos, std::string *error)
{
	if (pos > size) {
		if (error)
			*error = "AMF0: position beyond the input";
		return std::nullopt;
	}
	Reader r(data, size, pos);
	auto v = r.value(0);
	if (!v) {
		if (error)
			*error = r.error();
		return std::nullopt;
	}
	pos = r.pos();
	return v;
}

std::optional<std::vector<AmfValue>> read_amf0_all(const uint8_t *data, size_t size,
						   std::string *error)
{
	std::vector<AmfValue> values;
	size_t pos = 0;
	// A successful read takes at least the marker byte, so the loop ends. Empty input gives an
	// empty list, not a failure, and one bad value discards those read before it.
	while (pos < size) {
		auto v = read_amf0(data, size, pos, error);
		if (!v)
			return std::nullopt;
		values.push_back(std::move(*v));
	}
	return values;
}

} // namespace quarn::support
