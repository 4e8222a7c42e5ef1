// The RTMP wire as a test peer sees it, written apart from the client's own
// code so that tests never check the client with itself: a chunk-stream
// parser, a chunk writer for what a server sends, a few AMF0 writers, a
// capturing log handler, and a scripted server on a loopback socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "socket_compat.h"
#include "tests/support/log_capture.h"
#include "tools/support/amf0_reader.h"

namespace quarn::rtmp_test {

using Bytes = std::vector<uint8_t>;

// One chunk as it stood on the wire.
struct WireChunk {
	int fmt = 0;
	int channel = 0;
	size_t header_len = 0; // basic header + message header + extended timestamp
	bool extended = false;
	uint32_t timestamp_field = 0; // the 24-bit field (or the extended value)
	size_t payload_len = 0;
};

// One message, rebuilt the way the chunk-stream format defines it.
struct WireMessage {
	int channel = 0;
	int first_fmt = 0; // header format of its first chunk
	uint32_t timestamp = 0;
	uint8_t type = 0;
	uint32_t stream_id = 0;
	Bytes body;
	std::vector<WireChunk> chunks;

	// The AMF0 values of a command or data message.
	std::vector<support::AmfValue> values() const;
	// The command name (first value) of an AMF0 command, or "".
	std::string command() const;
};

// Parses a byte stream into chunks and messages. A new message sent with a
// 1-byte header takes the previous header's timestamp field again as its
// delta; after a header with an extended timestamp, 1-byte headers repeat
// it, as the chunk stream format has them. Set Chunk Size messages change
// the chunk size for what follows.
class ChunkParser {
public:
	explicit ChunkParser(uint32_t chunk_size = 128) : m_chunk_size(chunk_size) {}

	// Appends bytes; completed messages become available from next().
	void feed(const uint8_t *data, size_t size);
	void feed(const Bytes &data) { feed(data.data(), data.size()); }
	std::optional<WireMessage> next();
	size_t pending_messages() const { return m_done.size(); }
	// Bytes not yet making up a whole chunk.
	size_t unparsed() const { return m_buffer.size() - m_pos; }
	// Set when the stream cannot be parsed (then nothing more is parsed).
	const std::string &error() const { return m_error; }
	uint32_t chunk_size() const { return m_chunk_size; }

private:
	struct Stream {
		bool seen = false;
		uint32_t timestamp_field = 0;
		uint32_t length = 0;
		uint8_t type = 0;
		uint32_t stream_id = 0;
		uint32_t timestamp = 0; // absolute time of the last message
		bool extended = false;  // the last full header had an extended timestamp
		bool partial = false;
		WireMessage message;
	};
	bool parse_one();

	uint32_t m_chunk_size;
	Bytes m_buffer;
	size_t m_pos = 0;
	std::map<int, Stream> m_streams;
	std::vector<WireMessage> m_done;
	size_t m_next = 0;
	std::string m_error;
};

// Builds the chunks of one message as a server would send them: a header of
// format fmt with the given timestamp field (absolute for format 0, a delta
// for 1 and 2, unused for 3), then the body in chunks of chunk_size bytes
// behind 1-byte continuation headers (which repeat an extended timestamp).
Bytes make_chunks(int fmt, int channel, uint32_t timestamp_field, uint8_t type, uint32_t stream_id,
		  const Bytes &body, uint32_t chunk_size = 128);
// The basic header alone.
Bytes basic_header(int fmt, int channel);

// AMF0 pieces.
Bytes amf_string(const std::string &s);
Bytes amf_number(double d);
Bytes amf_bool(bool b);
Bytes amf_null();
// An object of string-valued properties, in order.
Bytes amf_object(const std::vector<std::pair<std::string, std::string>> &props);
Bytes cat(std::initializer_list<Bytes> parts);
Bytes be32(uint32_t v);
Bytes be16(uint16_t v);

// A server status message body: onStatus, 0, null, {level, code, description}.
Bytes on_status(const std::string &code, const std::string &description = "");
// "_result" with the transaction id, null, and a number (createStream's id).
Bytes result_number(double transaction, double value);
// "_result" of connect: properties and information objects.
Bytes connect_result(double transaction);

// Collects the client's log lines while alive (one at a time per process).
// The threshold in force stays: the client's hex dumps come out only when a
// test asks for them.
class LogCapture : public quarn::test::LogCapture {
public:
	LogCapture() : quarn::test::LogCapture(RTMP_LogGetThreshold()) {}
	std::string dump() const { return all(); }
};

// A TCP server on a free loopback port for one client: it completes the
// simple handshake (S2 echoes C1) and then runs the test's script with
// message-level reads and writes. Everything is bounded by timeouts.
class ScriptedServer {
public:
	struct Peer;
	using Script = std::function<void(Peer &)>;

	struct Peer {
		SOCKET fd = INVALID_SOCKET;
		ChunkParser parser{128};
		std::chrono::milliseconds timeout{5000};
		Bytes c1; // the client's C1, once the handshake ran
		uint8_t c0 = 0;

		// The next message from the client; throws on timeout or close.
		WireMessage read_message();
		// Reads until a command with this name arrives, keeping the others
		// in skipped.
		WireMessage read_command(const std::string &name);
		std::vector<WireMessage> skipped;
		void send(const Bytes &bytes);
		// Exactly n raw bytes (for handshakes); throws on timeout or close.
		Bytes read_raw(size_t n);
		// Sends a command message on chunk stream 3 (format 0).
		void send_command(const Bytes &body, uint32_t stream_id = 0, int channel = 3);
		// Reads C0+C1 and answers S0+S1+S2, then reads C2.
		void handshake();
		// Waits until the client closes its side; true when it did.
		bool wait_closed();
		// Everything the client sends until it closes (for closing
		// sequences), as messages.
		std::vector<WireMessage> drain_until_closed();
	};

	explicit ScriptedServer(Script script, bool do_handshake = true);
	~ScriptedServer();

	int port() const { return m_port; }
	std::string url(const std::string &app = "live") const;
	// Waits for the script to end; its exception (if any) text, else "".
	std::string join();

private:
	SOCKET m_listen_fd = INVALID_SOCKET;
	int m_port = 0;
	std::thread m_thread;
	std::string m_error;
	bool m_joined = false;
};

} // namespace quarn::rtmp_test
