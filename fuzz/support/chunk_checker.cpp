/*
 * Splits a byte stream, fed in pieces of any size, into RTMP chunks and stops at the first one
 * that breaks the rules. feed() appends to a buffer and parses whole chunks from it. Each chunk
 * updates the state kept for its chunk stream, and the one that ends a message passes it to
 * complete(), which checks the protocol messages' bodies and applies a new chunk size to what
 * follows. The first failure keeps its reason, and feed() then refuses all further input.
 */
#include "chunk_checker.h"

namespace quarn::fuzz {
namespace {

// Message types a publishing client sends: Set Chunk Size, Acknowledgement,
// User Control, Window Acknowledgement Size, audio, video, data, command.
bool client_type(uint8_t type)
{
	switch (type) {
	case 1:
	case 3:
	case 4:
	case 5:
	case 8:
	case 9:
	case 18:
	case 20:
		return true;
	default:
		return false;
	}
}

uint32_t be(const uint8_t *p, int n)
{
	uint32_t v = 0;
	for (int i = 0; i < n; i++)
		v = v << 8 | p[i];
	return v;
}

// The largest message the client makes: an FLV tag's body (24 bits) with
// the "@setDataFrame" in front of script data.
constexpr uint32_t kLongestMessage = 0xFFFFFF + 16;

} // namespace

bool ChunkChecker::fail(std::string why)
{
	if (m_why.empty())
		m_why = std::move(why);
	return false;
}

bool ChunkChecker::feed(const uint8_t *data, size_t size)
{
	if (!m_why.empty())
		return false;
	m_buffer.insert(m_buffer.end(), data, data + size);
	// parse_one() returns false both for a chunk still lacking bytes and for a broken stream; only
	// m_why tells them apart.
	while (parse_one()) {
	}
	// Parsed bytes are dropped in bulk, so that small feeds don't each move the rest of the
	// buffer.
	if (m_pos > 65536) {
		m_buffer.erase(m_buffer.begin(), m_buffer.begin() + long(m_pos));
		m_pos = 0;
	}
	return m_why.empty();
}

bool ChunkChecker::complete(Stream &s)
{
	m_messages++;
	if (s.type == 1) {
		uint32_t size = s.body.size() >= 4 ? be(s.body.data(), 4) : 0;
		// A size of 0 would let no chunk carry any body.
		if (s.body.size() != 4 || size < 1 || size > 0x7FFFFFFF)
			return fail("a Set Chunk Size of " + std::to_string(s.body.size()) +
				    " bytes asking for " + std::to_string(size));
		m_chunk_size = size;
	} else if (s.type == 20) {
		// An AMF0 command: its name, then its transaction number.
		if (s.body.size() < 3 || s.body[0] != 0x02)
			return fail("a command that does not start with its name");
		size_t name = be(s.body.data() + 1, 2);
		// Marker, two length bytes and the name, then a marker and an 8-byte number: "connect"
		// needs 3 + 7 + 9 = 19 bytes, with the number's marker at index 10.
		if (3 + name + 9 > s.body.size() || s.body[3 + name] != 0x00)
			return fail("a command without a transaction number");
	} else if ((s.type == 3 || s.type == 5) && s.body.size() != 4) {
		return fail("an acknowledgement of " + std::to_string(s.body.size()) + " bytes");
	} else if (s.type == 4 && s.body.size() < 6) {
		return fail("a user control message of " + std::to_string(s.body.size()) +
			    " bytes");
	}
	// Length, type and time state stay, since a later header of format 1 to 3 leaves out some or
	// all of them.
	s.received = 0;
	s.body.clear();
	return true;
}

bool ChunkChecker::parse_one()
{
	const uint8_t *p = m_buffer.data() + m_pos;
	size_t avail = m_buffer.size() - m_pos;
	if (avail < 1)
		return false;
	int fmt = p[0] >> 6;
	uint32_t id = p[0] & 0x3f;
	size_t at = 1;
	if (id == 0) {
		if (avail < 2)
			return false;
		id = 64 + p[1];
		at = 2;
	} else if (id == 1) {
		if (avail < 3)
			return false;
		// The low byte comes first: 10 then 1 gives 64 + 10 + 256 = 330.
		id = 64 + p[1] + 256u * p[2];
		at = 3;
	}
	if (id < 2)
		return fail("chunk stream id " + std::to_string(id));
	static const size_t header_sizes[] = {11, 7, 3, 0};
	size_t header = header_sizes[fmt];
	if (avail < at + header)
		return false;

	Stream &s = m_streams[id];
	bool starts = s.received == 0;
	if (!s.seen && fmt != 0)
		return fail("chunk stream " + std::to_string(id) + " begins with format " +
			    std::to_string(fmt));
	if (!starts && fmt != 3)
		return fail("a format " + std::to_string(fmt) + " header inside a message on " +
			    std::to_string(id));
	// Format 3 has no time field, so the chunk stream's last header decides whether four more
	// bytes follow.
	bool extended = s.extended;
	if (fmt < 3) {
		uint32_t field = be(p + at, 3);
		extended = field == 0xFFFFFF;
		if (fmt < 2) {
			uint32_t length = be(p + at + 3, 3);
			uint8_t type = p[at + 6];
			if (!client_type(type))
				return fail("message type " + std::to_string(type));
			if (length > kLongestMessage)
				return fail("a message of " + std::to_string(length) + " bytes");
			s.length = length;
			s.type = type;
		}
		s.seen = true;
	}
	at += header;
	if (extended) {
		if (avail < at + 4)
			return false;
		uint32_t value = be(p + at, 4);
		// A continuation repeats the extended time of its message.
		if (fmt == 3 && !starts && value != s.extended_value)
			return fail("a continuation's extended timestamp differs from its "
				    "message's");
		s.extended_value = value;
		at += 4;
	}
	uint32_t left = s.length - s.received;
	// A 300-byte message at chunk size 128 arrives as 128, 128 and 44.
	uint32_t take = left < m_chunk_size ? left : m_chunk_size;
	// A chunk cut short here is parsed again from its first byte on the next feed, so received,
	// body and m_pos must not change before this check.
	if (avail < at + take)
		return false;
	s.extended = extended;
	// Media bodies are the client's own bytes as given: only the
	// protocol's messages are kept for their checks.
	bool media = s.type == 8 || s.type == 9 || s.type == 18;
	if (!media)
		s.body.insert(s.body.end(), p + at, p + at + take);
	s.received += take;
	m_pos += at + take;
	if (s.received == s.length)
		return complete(s);
	return true;
}

} // namespace quarn::fuzz
