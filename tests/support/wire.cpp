/*
 * Plays the server side of RTMP over loopback and gives tests both directions of the wire format.
 * Bytes from the client go through ChunkParser, which joins chunks into messages and queues them
 * for Peer to hand out. Replies are built as AMF0 bodies, cut up by make_chunks and sent. The
 * handshake must be finished before parsing starts, because its bytes are not chunks.
 * ScriptedServer runs the script on its own thread and keeps an exception's text for join() to
 * return.
 */
#include "tests/support/wire.h"

#include "tests/support/tcp_pair.h"

#include <cstring>
#include <stdexcept>

#include "rtmp_log.h"

namespace quarn::rtmp_test {

namespace {

uint32_t get24(const uint8_t *p)
{
	return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

uint32_t get32(const uint8_t *p)
{
	return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void put24(Bytes &out, uint32_t v)
{
	out.push_back(uint8_t(v >> 16));
	out.push_back(uint8_t(v >> 8));
	out.push_back(uint8_t(v));
}

} // namespace

// A body that does not parse gives an empty list, the same as an empty body.
std::vector<support::AmfValue> WireMessage::values() const
{
	auto all = support::read_amf0_all(body.data(), body.size());
	return all ? *all : std::vector<support::AmfValue>{};
}

// Gives the name of an AMF0 command (type 0x14). Other message types, and bodies that do not begin
// with a string, give "", so read_command passes over them.
std::string WireMessage::command() const
{
	if (type != 0x14 || body.empty())
		return "";
	size_t pos = 0;
	auto first = support::read_amf0(body.data(), body.size(), pos);
	if (!first || first->type != support::AmfValue::Type::string)
		return "";
	return first->string;
}

// Accepts pieces of any size: complete chunks are parsed at once, and a partial one stays buffered
// until more bytes arrive.
void ChunkParser::feed(const uint8_t *data, size_t size)
{
	m_buffer.insert(m_buffer.end(), data, data + size);
	while (parse_one()) {
	}
	// Consumed bytes are dropped only after 64 KiB have built up, which avoids shifting the buffer
	// for every chunk.
	if (m_pos > 65536) {
		m_buffer.erase(m_buffer.begin(), m_buffer.begin() + long(m_pos));
		m_pos = 0;
	}
}

std::optional<WireMessage> ChunkParser::next()
{
	if (m_next >= m_done.size())
		return std::nullopt;
	return m_done[m_next++];
}

// Parses the chunk at m_pos. An incomplete chunk returns false without moving m_pos and is read
// again from its first byte on the next feed. After an error the parser stays stopped, since the
// next chunk boundary is no longer known.
bool ChunkParser::parse_one()
{
	if (!m_error.empty())
		return false;
	const uint8_t *p = m_buffer.data() + m_pos;
	size_t avail = m_buffer.size() - m_pos;
	if (avail < 1)
		return false;

	WireChunk chunk;
	chunk.fmt = p[0] >> 6;
	chunk.channel = p[0] & 0x3f;
	size_t hl = 1;
	// The values 0 and 1 in the low six bits announce a longer channel number, in one or two more
	// bytes. The two-byte form has its low byte first: 50 01 (hex) gives 64 + 80 + 256 = 400.
	if (chunk.channel == 0) {
		if (avail < 2)
			return false;
		chunk.channel = 64 + p[1];
		hl = 2;
	} else if (chunk.channel == 1) {
		if (avail < 3)
			return false;
		chunk.channel = 64 + p[1] + 256 * p[2];
		hl = 3;
	}
	// Bytes of message header by format: format 1 omits the stream id, format 2 also the length
	// and type, and format 3 everything.
	static const size_t header_sizes[4] = {11, 7, 3, 0};
	size_t mh = header_sizes[chunk.fmt];
	if (avail < hl + mh)
		return false;
	const uint8_t *h = p + hl;

	Stream &st = m_streams[chunk.channel];
	// Fields that the format leaves out keep the values of the channel's previous header.
	uint32_t tsf = 0, length = st.length, stream_id = st.stream_id;
	uint8_t type = st.type;
	if (chunk.fmt <= 2)
		tsf = get24(h);
	if (chunk.fmt <= 1) {
		length = get24(h + 3);
		type = h[6];
	}
	// The stream id has its low byte first, unlike the other header fields.
	if (chunk.fmt == 0)
		stream_id = uint32_t(h[7]) | (uint32_t(h[8]) << 8) | (uint32_t(h[9]) << 16) |
			    (uint32_t(h[10]) << 24);
	size_t total_header = hl + mh;
	// 0xFFFFFF means that the real value follows in 4 bytes. Format 3 has no time field to say so,
	// so it follows the channel's last full header; its 4 bytes are skipped without being
	// compared.
	if (chunk.fmt <= 2 && tsf == 0xFFFFFF) {
		if (avail < total_header + 4)
			return false;
		tsf = get32(p + total_header);
		total_header += 4;
		chunk.extended = true;
	} else if (chunk.fmt == 3 && st.extended) {
		if (avail < total_header + 4)
			return false;
		total_header += 4;
		chunk.extended = true;
	}
	// This is stored before the payload is known to be complete. A retry of the same chunk works
	// out the same value, so setting it twice does no harm.
	if (chunk.fmt <= 2)
		st.extended = chunk.extended;

	if (st.partial && chunk.fmt != 3) {
		m_error = "a new header on channel " + std::to_string(chunk.channel) +
			  " while a message is unfinished";
		return false;
	}
	if (chunk.fmt == 3 && !st.seen) {
		m_error = "format 3 on channel " + std::to_string(chunk.channel) +
			  " with no previous header";
		return false;
	}

	// A chunk carries at most the chunk size and never more than the message still lacks: a length
	// of 300 at chunk size 128 arrives as 128, 128 and 44.
	uint32_t have = st.partial ? uint32_t(st.message.body.size()) : 0;
	uint32_t payload = std::min(m_chunk_size, length - have);
	if (avail < total_header + payload)
		return false;

	chunk.header_len = total_header;
	chunk.timestamp_field = chunk.fmt <= 2 ? tsf : st.timestamp_field;
	chunk.payload_len = payload;

	// Channel state changes only when a message starts; continuation chunks just add to its body.
	if (!st.partial) {
		if (chunk.fmt <= 2)
			st.timestamp_field = tsf;
		st.length = length;
		st.type = type;
		st.stream_id = stream_id;
		WireMessage m;
		m.channel = chunk.channel;
		m.first_fmt = chunk.fmt;
		// Format 0 holds an absolute time, the others a step from the previous message. A format 3
		// that starts a message reuses the stored field: after a format 0 at 1000 it gives 2000.
		m.timestamp = chunk.fmt == 0 ? tsf : st.timestamp + st.timestamp_field;
		m.type = type;
		m.stream_id = stream_id;
		st.message = m;
		st.seen = true;
	}
	st.message.body.insert(st.message.body.end(), p + total_header, p + total_header + payload);
	st.message.chunks.push_back(chunk);
	m_pos += total_header + payload;

	// A message of length 0 is complete with its first chunk.
	if (st.message.body.size() == st.length) {
		st.partial = false;
		st.timestamp = st.message.timestamp;
		// Set Chunk Size applies to the chunks that follow, on every channel, so it must take
		// effect before the next one is parsed. The top bit is not part of the size.
		if (st.message.type == 1 && st.message.body.size() >= 4)
			m_chunk_size = get32(st.message.body.data()) & 0x7fffffff;
		m_done.push_back(std::move(st.message));
		st.message = WireMessage{};
	} else {
		st.partial = true;
	}
	return true;
}

// The inverse of the channel decoding in parse_one. Channel 400 with format 0 becomes 01 50 01
// (hex), as 400 - 64 is 0x150.
Bytes basic_header(int fmt, int channel)
{
	Bytes out;
	if (channel < 64) {
		out.push_back(uint8_t((fmt << 6) | channel));
	} else if (channel < 320) {
		out.push_back(uint8_t(fmt << 6));
		out.push_back(uint8_t(channel - 64));
	} else {
		out.push_back(uint8_t((fmt << 6) | 1));
		out.push_back(uint8_t((channel - 64) & 0xff));
		out.push_back(uint8_t((channel - 64) >> 8));
	}
	return out;
}

// Builds one whole message. The chunk_size must be above 0, as the loop advances by it. A 300-byte
// body in format 0 on channel 3 at chunk size 128 takes 12 + 300 + 2 = 314 bytes, the 2 being
// continuation headers.
Bytes make_chunks(int fmt, int channel, uint32_t timestamp_field, uint8_t type, uint32_t stream_id,
		  const Bytes &body, uint32_t chunk_size)
{
	Bytes out = basic_header(fmt, channel);
	// 0xFFFFFF itself needs the extended form too, because in the 24-bit field that value is the
	// marker.
	bool extended = fmt <= 2 && timestamp_field >= 0xFFFFFF;
	if (fmt <= 2)
		put24(out, extended ? 0xFFFFFF : timestamp_field);
	if (fmt <= 1) {
		put24(out, uint32_t(body.size()));
		out.push_back(type);
	}
	if (fmt == 0) {
		for (int i = 0; i < 4; i++)
			out.push_back(uint8_t(stream_id >> (8 * i)));
	}
	if (extended) {
		Bytes ext = be32(timestamp_field);
		out.insert(out.end(), ext.begin(), ext.end());
	}
	size_t pos = 0;
	// The body runs at least once, so an empty message still leaves as a header alone.
	do {
		size_t n = std::min<size_t>(chunk_size, body.size() - pos);
		out.insert(out.end(), body.begin() + long(pos), body.begin() + long(pos + n));
		pos += n;
		if (pos < body.size()) {
			Bytes cont = basic_header(3, channel);
			out.insert(out.end(), cont.begin(), cont.end());
			// Continuations repeat the extended time, which parse_one expects after such a header.
			if (extended) {
				Bytes ext = be32(timestamp_field);
				out.insert(out.end(), ext.begin(), ext.end());
			}
		}
	} while (pos < body.size());
	return out;
}

Bytes be32(uint32_t v)
{
	return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

Bytes be16(uint16_t v)
{
	return {uint8_t(v >> 8), uint8_t(v)};
}

// The length field has 16 bits, so s must not be longer than 65535 bytes.
Bytes amf_string(const std::string &s)
{
	Bytes out{0x02};
	Bytes len = be16(uint16_t(s.size()));
	out.insert(out.end(), len.begin(), len.end());
	out.insert(out.end(), s.begin(), s.end());
	return out;
}

Bytes amf_number(double d)
{
	uint64_t bits;
	std::memcpy(&bits, &d, sizeof(bits));
	Bytes out{0x00};
	for (int i = 7; i >= 0; i--)
		out.push_back(uint8_t(bits >> (8 * i)));
	return out;
}

Bytes amf_bool(bool b)
{
	return {0x01, uint8_t(b ? 1 : 0)};
}

Bytes amf_null()
{
	return {0x05};
}

// Writes string values only, in the order given. Keys have a length but no type marker, and an
// empty key followed by 0x09 ends the object.
Bytes amf_object(const std::vector<std::pair<std::string, std::string>> &props)
{
	Bytes out{0x03};
	for (const auto &[key, value] : props) {
		Bytes len = be16(uint16_t(key.size()));
		out.insert(out.end(), len.begin(), len.end());
		out.insert(out.end(), key.begin(), key.end());
		Bytes v = amf_string(value);
		out.insert(out.end(), v.begin(), v.end());
	}
	out.insert(out.end(), {0x00, 0x00, 0x09});
	return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// The level is taken from the code: NetStream.Publish.Start contains "Start" and gives "status",
// while NetStream.Publish.BadName gives "error".
Bytes on_status(const std::string &code, const std::string &description)
{
	return cat({amf_string("onStatus"), amf_number(0), amf_null(),
		    amf_object({{"level",
				 code.find("Start") != std::string::npos ? "status" : "error"},
				{"code", code},
				{"description", description}})});
}

Bytes result_number(double transaction, double value)
{
	return cat({amf_string("_result"), amf_number(transaction), amf_null(), amf_number(value)});
}

Bytes connect_result(double transaction)
{
	return cat({amf_string("_result"), amf_number(transaction),
		    amf_object({{"fmsVer", "FMS/3,0,1,123"}}),
		    amf_object({{"level", "status"},
				{"code", "NetConnection.Connect.Success"},
				{"description", "Connection succeeded."}})});
}

// ---- scripted server ----

namespace {

// Reads whatever arrives within the timeout; 0 when the peer closed, -1 on
// timeout.
long read_some(SOCKET fd, uint8_t *buf, size_t size, std::chrono::milliseconds timeout)
{
	if (ws_wait_readable(fd, int(timeout.count())) <= 0)
		return -1;
	int got = ws_recv(fd, reinterpret_cast<char *>(buf), int(size), 0);
	// A receive error counts as a close, so callers have only one way for a connection to end.
	return got < 0 ? 0 : got;
}

// The timeout applies to each read, not to the whole amount, so a slow sender can take longer in
// total.
void read_exact(SOCKET fd, uint8_t *buf, size_t size, std::chrono::milliseconds timeout)
{
	size_t have = 0;
	while (have < size) {
		long n = read_some(fd, buf + have, size - have, timeout);
		if (n < 0)
			throw std::runtime_error("timed out reading from the client");
		if (n == 0)
			throw std::runtime_error("the client closed the connection");
		have += size_t(n);
	}
}

} // namespace

WireMessage ScriptedServer::Peer::read_message()
{
	for (;;) {
		// Queued messages come first, as one read can bring several. Those completed before a
		// parse error are therefore still delivered before the error is thrown.
		if (auto m = parser.next())
			return *m;
		if (!parser.error().empty())
			throw std::runtime_error("unparsable stream from the client: " +
						 parser.error());
		uint8_t buf[16384];
		long n = read_some(fd, buf, sizeof(buf), timeout);
		if (n < 0)
			throw std::runtime_error("timed out waiting for a message");
		if (n == 0)
			throw std::runtime_error("the client closed the connection");
		parser.feed(buf, size_t(n));
	}
}

// Messages that arrive before the wanted command are not lost: they go to skipped in order of
// arrival.
WireMessage ScriptedServer::Peer::read_command(const std::string &name)
{
	for (;;) {
		WireMessage m = read_message();
		if (m.command() == name)
			return m;
		skipped.push_back(std::move(m));
	}
}

void ScriptedServer::Peer::send(const Bytes &bytes)
{
	size_t sent = 0;
	// A send may accept only part of the data, so the loop goes on from where it stopped.
	while (sent < bytes.size()) {
		int n = ws_send(fd, reinterpret_cast<const char *>(bytes.data()) + sent,
				int(bytes.size() - sent), 0);
		if (n <= 0)
			throw std::runtime_error("sending to the client failed");
		sent += size_t(n);
	}
}

Bytes ScriptedServer::Peer::read_raw(size_t n)
{
	Bytes out(n);
	read_exact(fd, out.data(), n, timeout);
	return out;
}

// Sends at 128 bytes per chunk, the RTMP default that holds until a Set Chunk Size message changes
// it.
void ScriptedServer::Peer::send_command(const Bytes &body, uint32_t stream_id, int channel)
{
	send(make_chunks(0, channel, 0, 0x14, stream_id, body, 128));
}

void ScriptedServer::Peer::handshake()
{
	// C0 is 1 byte and C1 1536. Reading exactly that many leaves later bytes in the socket.
	Bytes c0c1 = read_raw(1537);
	c0 = c0c1[0];
	c1.assign(c0c1.begin() + 1, c0c1.end());

	// The reply is S0 at 0, S1 from 1 and S2 from 1537. The first 8 bytes of S1 stay zero and the
	// rest is a fixed pattern, while S2 returns C1 unchanged.
	Bytes reply(1 + 1536 + 1536);
	reply[0] = 3;
	for (size_t i = 9; i < 1537; i++)
		reply[i] = uint8_t(i * 7);
	std::memcpy(reply.data() + 1537, c1.data(), 1536);
	send(reply);

	Bytes c2 = read_raw(1536);
	if (std::memcmp(c2.data(), reply.data() + 1, 1536) != 0)
		throw std::runtime_error("C2 does not echo S1");
}

// Bytes that arrive while waiting still go to the parser, so drain_until_closed can collect their
// messages afterwards.
bool ScriptedServer::Peer::wait_closed()
{
	uint8_t buf[16384];
	for (;;) {
		long n = read_some(fd, buf, sizeof(buf), timeout);
		if (n < 0)
			return false;
		if (n == 0)
			return true;
		parser.feed(buf, size_t(n));
	}
}

std::vector<WireMessage> ScriptedServer::Peer::drain_until_closed()
{
	if (!wait_closed())
		throw std::runtime_error("the client did not close the connection");
	std::vector<WireMessage> out;
	while (auto m = parser.next())
		out.push_back(*m);
	return out;
}

ScriptedServer::ScriptedServer(Script script, bool do_handshake)
{
	// The address leaves the port at 0, so the system picks a free one and getsockname reads it
	// back. The socket listens before the constructor returns, so a client can connect right away.
	m_listen_fd = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (m_listen_fd == INVALID_SOCKET ||
	    ws_bind(m_listen_fd, reinterpret_cast<sockaddr *>(&addr), int(sizeof(addr))) != 0 ||
	    listen(m_listen_fd, 4) != 0)
		throw std::runtime_error("cannot listen on loopback");
	test::socklen_type len = sizeof(addr);
	getsockname(m_listen_fd, reinterpret_cast<sockaddr *>(&addr), &len);
	m_port = ntohs(addr.sin_port);

	m_thread = std::thread([this, script = std::move(script), do_handshake] {
		Peer peer;
		try {
			// The limited wait lets the thread, and so join(), finish even if no client comes.
			if (ws_wait_readable(m_listen_fd, 10000) <= 0)
				throw std::runtime_error("no client connected");
			peer.fd = accept(m_listen_fd, nullptr, nullptr);
			if (peer.fd == INVALID_SOCKET)
				throw std::runtime_error("accept failed");
			if (do_handshake)
				peer.handshake();
			script(peer);
		} catch (const std::exception &e) {
			m_error = e.what();
		}
		// Runs after success and failure alike, so the client sees the connection end when the
		// script does.
		if (peer.fd != INVALID_SOCKET)
			closesocket(peer.fd);
	});
}

ScriptedServer::~ScriptedServer()
{
	// The thread uses the listening socket, so it must have ended before the socket is closed.
	join();
	if (m_listen_fd != INVALID_SOCKET)
		closesocket(m_listen_fd);
}

std::string ScriptedServer::url(const std::string &app) const
{
	return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/" + app;
}

// Can be called again; later calls just return the stored text. The thread writes m_error, so it
// is read only after the join.
std::string ScriptedServer::join()
{
	if (!m_joined && m_thread.joinable()) {
		m_thread.join();
		m_joined = true;
	}
	return m_error;
}

} // namespace quarn::rtmp_test
