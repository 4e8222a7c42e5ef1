// Checks, as a strict server would, that what the client sent after its
// handshake is a well-formed chunk stream of messages a publishing client
// sends: every chunk's header follows the one before it on its chunk stream,
// lengths and types are ones the client uses, and commands are AMF0 calls.
// Bytes lost, repeated or reordered on the way (a send that was cut short
// and not resumed where it stopped) break it within a few chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quarn::fuzz {

class ChunkChecker {
public:
	// Feeds the next bytes; false (with why()) once the stream broke.
	bool feed(const uint8_t *data, size_t size);
	const std::string &why() const { return m_why; }
	// Complete messages seen.
	size_t messages() const { return m_messages; }

private:
	struct Stream {
		bool seen = false;
		uint32_t length = 0;
		uint8_t type = 0;
		bool extended = false;
		uint32_t extended_value = 0;
		uint32_t received = 0; // of the message under way; 0 between messages
		std::vector<uint8_t> body;
	};
	bool parse_one();
	bool fail(std::string why);
	bool complete(Stream &s);

	std::vector<uint8_t> m_buffer;
	size_t m_pos = 0;
	uint32_t m_chunk_size = 128;
	std::map<uint32_t, Stream> m_streams;
	size_t m_messages = 0;
	std::string m_why;
};

} // namespace quarn::fuzz
