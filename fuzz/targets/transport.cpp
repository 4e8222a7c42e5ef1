// The whole transport stack of a publishing session: server bytes come up
// through TLS, the HTTP tunnel and RC4 (whichever the protocol uses) into
// the chunk reader and the command handling, while everything the client
// writes goes down through a send path, in the stream output's place, that
// answers "would block" and takes bytes short as a full socket does.
//
// The peer plays a server that speaks every layer correctly: it completes
// the TLS handshake (its certificate is the client's only trusted root),
// opens the tunnel and answers each request with one response, answers the
// handshake (the signed one for encrypted sessions, keying RC4 as the
// client does), and sends the input's pieces of stream through all of it.
// So the fuzzer's bytes reach the client's readers intact, and what the
// client writes can be checked on arrival: TLS records that decrypt, tunnel
// requests of the right form and order, and a well-formed chunk stream
// once RC4 and the tunnel are taken off. The send path checks the callers'
// side of its contract: after "would block" the same bytes are offered
// again, after a short send the ones not taken.
//
// Input: a byte of flags, a second byte, a schedule (a length byte, then
// that many bytes), then the stream after the handshake as pieces (16-bit
// little-endian length, then the bytes), each one TLS write, tunnel
// response or socket write of the peer.
//   flags bits 0-3: the protocol: rtmp (even values) or rtmpt (odd ones);
//                   15 takes the one the second byte's bits 4-5 name:
//                   rtmps, rtmpts, rtmpe or rtmpte. Their handshakes cost
//                   milliseconds, the others' microseconds, so a mutation
//                   seldom lands on them.
//   bit 4: a second stream (an extra audio track) is published
//   bit 5: once publishing has started, the client writes media tags as the
//          output does (the second byte's low four bits say how many),
//          reading away what the server sends between them; without it the
//          client reads and handles everything the server sends until the
//          stream ends
//   bit 6: the link carries publisher credentials
//   bit 7: the peer writes small TLS records and splits tunnel responses
// Each send the send path is asked for takes the next schedule byte: below
// 0x40 it answers "would block", below 0x80 it takes part of the bytes (in
// proportion to the byte's low six bits), otherwise all of them. With no
// schedule every send goes through whole.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chunk_checker.h"
#include "fuzz_client.h"
#include "rtmp_stack.h"
#include "signed_answer.h"
#include "tls_server.h"
#include "trickle_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;
using quarn::fuzz::SignedAnswer;

constexpr size_t kBlock = SignedAnswer::kBlock;
constexpr int kWaitMs = 5000;
constexpr const char *kClientId = "fuzz";

[[noreturn]] void broken(const std::string &why)
{
	std::fprintf(stderr, "transport: %s\n", why.c_str());
	__builtin_trap();
}

struct Protocol {
	const char *url;
	bool tls, tunnel, rc4;
};

const Protocol kPlain[2] = {
	{"rtmp://localhost:1/live", false, false, false},
	{"rtmpt://localhost:1/live", false, true, false},
};
const Protocol kCostly[4] = {
	{"rtmps://localhost:1/live", true, false, false},
	{"rtmpts://localhost:1/live", true, true, false},
	{"rtmpe://localhost:1/live", false, false, true},
	{"rtmpte://localhost:1/live", false, true, true},
};

const Protocol &protocol_of(uint8_t flags, uint8_t second)
{
	if ((flags & 15) == 15)
		return kCostly[(second >> 4) & 3];
	return kPlain[flags & 1];
}

// --- the send path ------------------------------------------------------

// Answers sends from a schedule, and checks that what it is offered after
// "would block" or a short send continues where it stopped.
class SendInjector {
public:
	explicit SendInjector(Bytes schedule) : m_schedule(std::move(schedule))
	{
		m_layer.ops = &kOps;
		m_layer.state = this;
	}
	RTMPLayer *layer() { return &m_layer; }

private:
	static Bytes head_of(const RTMPIoVec *pieces, int count, size_t skip, size_t n)
	{
		Bytes out;
		for (int i = 0; i < count && out.size() < n; i++) {
			const auto *p = static_cast<const uint8_t *>(pieces[i].data);
			size_t len = pieces[i].length;
			if (skip >= len) {
				skip -= len;
				continue;
			}
			size_t take = std::min(len - skip, n - out.size());
			out.insert(out.end(), p + skip, p + skip + take);
			skip = 0;
		}
		return out;
	}

	static size_t total_of(const RTMPIoVec *pieces, int count)
	{
		size_t total = 0;
		for (int i = 0; i < count; i++)
			total += pieces[i].length;
		return total;
	}

	// The next offer must begin with these bytes, and hold at least
	// `remaining` in all.
	void expect(const RTMPIoVec *pieces, int count, size_t skip, size_t remaining)
	{
		m_expect = head_of(pieces, count, skip, 256);
		m_expect_total = remaining;
		m_expecting = true;
	}

	void check_offer(const RTMPIoVec *pieces, int count, size_t total)
	{
		if (!m_expecting)
			return;
		m_expecting = false;
		if (total < m_expect_total)
			broken("a send after a short one offered " + std::to_string(total) +
			       " bytes, not the " + std::to_string(m_expect_total) + " left");
		if (head_of(pieces, count, 0, m_expect.size()) != m_expect)
			broken("a send after a short one offered other bytes");
	}

	// Exactly the first n bytes through the layers below.
	static RTMPIoResult send_prefix(RTMPLayer *below, const RTMPIoVec *pieces, int count,
					size_t n)
	{
		std::vector<RTMPIoVec> prefix;
		size_t left = n;
		for (int i = 0; i < count && left; i++) {
			size_t take = std::min(pieces[i].length, left);
			prefix.push_back({pieces[i].data, take});
			left -= take;
		}
		RTMPIoResult r = RTMPLayer_SendAllV(below, prefix.data(), int(prefix.size()));
		return r.status == RTMP_IO_DONE ? rtmp_io_done(int(n)) : r;
	}

	static RTMPIoResult sendv(RTMPLayer *layer, const RTMPIoVec *pieces, int count)
	{
		auto *self = static_cast<SendInjector *>(layer->state);
		size_t total = total_of(pieces, count);
		self->check_offer(pieces, count, total);

		uint8_t action = 0xff;
		if (!self->m_schedule.empty())
			action = self->m_schedule[self->m_next++ % self->m_schedule.size()];
		// A schedule of nothing but "would block" must not stall the
		// client: the fourth in a row goes through whole. (Taken as a
		// short send of its low six bits instead, a run of zeros moved
		// the stream a byte per four sends, which made such inputs
		// hundreds of times slower than any other and reached nothing
		// new: short sends of one byte come from 0x40.)
		if (action < 0x40) {
			if (self->m_blocked < 3) {
				self->m_blocked++;
				self->expect(pieces, count, 0, total);
				return rtmp_io_would_block(WSAEWOULDBLOCK);
			}
			action = 0xff;
		}
		self->m_blocked = 0;

		RTMPIoResult r;
		if (action < 0x80 && total > 1) {
			size_t n = 1 + size_t(action & 0x3f) * (total - 1) / 64;
			r = send_prefix(layer->below, pieces, count, n);
		} else {
			r = RTMPLayer_SendV(layer->below, pieces, count);
		}
		if (r.status == RTMP_IO_DONE && size_t(r.n) < total)
			self->expect(pieces, count, size_t(r.n), total - size_t(r.n));
		else if (r.status == RTMP_IO_WOULD_BLOCK)
			self->expect(pieces, count, 0, total);
		return r;
	}

	static constexpr RTMPLayerOps kOps = {
		"fuzzed send path", nullptr,	      RTMPLayer_PassRecv, RTMPLayer_PassWait,
		RTMPLayer_PassClose, SendInjector::sendv,
	};

	RTMPLayer m_layer{};
	Bytes m_schedule;
	size_t m_next = 0;
	int m_blocked = 0;
	Bytes m_expect;
	size_t m_expect_total = 0;
	bool m_expecting = false;
};

// --- the peer -----------------------------------------------------------

void set_timeouts(int fd, int ms)
{
	timeval tv{ms / 1000, (ms % 1000) * 1000};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

SignedAnswer::Choices signed_choices()
{
	SignedAnswer::Choices c;
	c.s0 = 6;
	for (size_t i = 0; i < SignedAnswer::kPrivate; i++)
		c.private_value[i] = uint8_t(0x30 + i * 7);
	c.s1.assign(kBlock, 0);
	c.s2.assign(kBlock, 0);
	for (size_t i = 0; i < kBlock; i++) {
		c.s1[i] = uint8_t(i * 13 + 1);
		c.s2[i] = uint8_t(i * 17 + 5);
	}
	return c;
}

class TransportPeer {
public:
	TransportPeer(const Protocol &protocol, std::vector<Bytes> pieces, bool small_writes)
		: m_protocol(protocol), m_pieces(std::move(pieces)), m_small(small_writes)
	{
		if (protocol.rc4)
			m_answer = std::make_unique<SignedAnswer>(signed_choices());
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
			std::abort();
		m_client = fds[0];
		m_peer = fds[1];
		set_timeouts(m_client, kWaitMs);
		set_timeouts(m_peer, kWaitMs);
		m_thread = std::thread([this] { run(); });
	}

	~TransportPeer()
	{
		if (m_thread.joinable()) {
			if (!m_installed)
				close(m_client);
			m_thread.join();
		}
		close(m_peer);
	}

	void install(RTMPSession *r)
	{
		r->sock_buf.socket = m_client;
		m_installed = true;
	}

	// Closes the session (and so the client's end) and waits for the peer
	// to finish checking what the client sent.
	void finish(RTMPSession *r)
	{
		if (RTMP_SocketOpen(r))
			RTMP_CloseSession(r);
		m_thread.join();
	}

private:
	// --- bytes in and out, through TLS when the protocol has it

	int read_some(uint8_t *data, size_t size)
	{
		if (m_tls)
			return m_tls->read(data, size);
		ssize_t n = m_reader.recv(m_peer, data, size);
		return n < 0 ? -1 : int(n);
	}

	bool write_all(const uint8_t *data, size_t size)
	{
		if (m_closed_out)
			return false;
		if (m_tls)
			return m_tls->write(data, size, m_small ? 512 : 16384);
		size_t done = 0;
		while (done < size) {
			ssize_t n = send(m_peer, data + done, size - done, MSG_NOSIGNAL);
			if (n <= 0)
				return false;
			done += size_t(n);
		}
		return true;
	}

	void close_out()
	{
		if (!m_closed_out)
			shutdown(m_peer, SHUT_WR);
		m_closed_out = true;
	}

	// --- what the client sends: its handshake, then a chunk stream

	void from_client(const uint8_t *data, size_t size)
	{
		m_stream.insert(m_stream.end(), data, data + size);
		// C0 and C1, then C2, then the chunk stream.
		if (!m_have_c1 && m_stream.size() >= 1 + kBlock) {
			m_c0c1.assign(m_stream.begin(), m_stream.begin() + long(1 + kBlock));
			m_have_c1 = true;
		}
		size_t handshake = 1 + 2 * kBlock;
		if (m_stream.size() <= handshake)
			return;
		Bytes chunks(m_stream.begin() + long(handshake), m_stream.end());
		m_stream.resize(handshake);
		if (m_answer)
			m_answer->decrypt_from_client(chunks.data(), chunks.size());
		if (!m_checker.feed(chunks.data(), chunks.size()))
			broken("the client's chunk stream broke: " + m_checker.why());
	}

	// S0, S1 and S2 once C1 is in: the signed answer, or the simple one
	// (S2 echoes C1).
	std::optional<Bytes> handshake_answer()
	{
		if (!m_have_c1 || m_answered)
			return std::nullopt;
		m_answered = true;
		if (m_answer)
			return m_answer->answer(m_c0c1.data());
		Bytes out = {3};
		for (size_t i = 0; i < kBlock; i++)
			out.push_back(uint8_t(i * 31 + 7));
		out.insert(out.end(), m_c0c1.begin() + 1, m_c0c1.end());
		return out;
	}

	// The next piece of the stream, encrypted when RC4 is on.
	std::optional<Bytes> next_piece()
	{
		if (m_next >= m_pieces.size())
			return std::nullopt;
		Bytes piece = m_pieces[m_next++];
		if (m_answer)
			m_answer->encrypt_to_client(piece.data(), piece.size());
		return piece;
	}

	void drain_client()
	{
		uint8_t buf[16384];
		for (;;) {
			int n = read_some(buf, sizeof(buf));
			if (n <= 0)
				return;
			if (m_protocol.tunnel)
				tunnel_bytes(buf, size_t(n));
			else
				from_client(buf, size_t(n));
		}
	}

	// --- plain RTMP over the socket (or TLS)

	void serve_direct()
	{
		uint8_t buf[16384];
		while (!m_have_c1) {
			int n = read_some(buf, sizeof(buf));
			if (n <= 0)
				return;
			from_client(buf, size_t(n));
		}
		auto answer = handshake_answer();
		if (!write_all(answer->data(), answer->size()))
			return;
		while (auto piece = next_piece()) {
			if (!piece->empty() && !write_all(piece->data(), piece->size()))
				return;
		}
		close_out();
		drain_client();
	}

	// --- the tunnel: every request of the client gets one response

	void respond(const Bytes &body, bool open)
	{
		Bytes wire;
		char header[160];
		size_t length = body.size() + (open ? 0 : 1);
		int n = m_responses % 2
				? std::snprintf(header, sizeof(header),
						"HTTP/1.1 200 OK\r\ncontent-length:%zu\r\n\r\n", length)
				: std::snprintf(header, sizeof(header),
						"HTTP/1.1 200 OK\r\nContent-Type: application/x-fcs\r\n"
						"Content-Length: %zu\r\nConnection: Keep-Alive\r\n\r\n",
						length);
		wire.assign(header, header + n);
		if (!open)
			wire.push_back(0x01); // the polling byte
		size_t head = wire.size();
		wire.insert(wire.end(), body.begin(), body.end());
		m_responses++;
		// Split between header and body now and then: the client must
		// wait for the rest of a response it began to parse.
		if (m_small && wire.size() > head + 1) {
			write_all(wire.data(), head + 1);
			write_all(wire.data() + head + 1, wire.size() - head - 1);
		} else {
			write_all(wire.data(), wire.size());
		}
	}

	// One whole request, checked: the command, the client id, the counter
	// and the body's length.
	void request(const std::string &line, const Bytes &body)
	{
		static const char *const commands[] = {"open", "send", "idle", "close"};
		std::string command;
		for (const char *c : commands) {
			if (line.rfind(std::string("POST /") + c + "/", 0) == 0)
				command = c;
		}
		if (command.empty())
			broken("a tunnel request \"" + line + "\"");
		std::string expected =
			command == "open"
				? "POST /open/1 HTTP/1.1"
				: "POST /" + command + "/" + kClientId + "/" +
					  std::to_string(m_counter++) + " HTTP/1.1";
		if (line != expected)
			broken("a tunnel request \"" + line + "\" where \"" + expected +
			       "\" was due");
		if (command == "open") {
			if (m_opened)
				broken("the tunnel opened twice");
			m_opened = true;
			if (body.size() != 1)
				broken("an open request with a body of " +
				       std::to_string(body.size()) + " bytes");
			std::string id = std::string(kClientId) + "\n";
			respond(Bytes(id.begin(), id.end()), true);
			return;
		}
		if (!m_opened)
			broken("a tunnel request before it was open");
		if (command == "send")
			from_client(body.data(), body.size());
		else if (body.size() != 1)
			broken("an " + command + " request with a body of " +
			       std::to_string(body.size()) + " bytes");
		if (command == "close")
			return;

		if (auto answer = handshake_answer())
			return respond(*answer, false);
		if (auto piece = next_piece())
			return respond(*piece, false);
		// Nothing more to say: a poll that waits for more ends the
		// stream; a send is answered empty.
		if (command == "idle")
			close_out();
		else
			respond({}, false);
	}

	void tunnel_bytes(const uint8_t *data, size_t size)
	{
		m_request.insert(m_request.end(), data, data + size);
		for (;;) {
			static const char blank[] = "\r\n\r\n";
			auto end = std::search(m_request.begin(), m_request.end(), blank, blank + 4);
			if (end == m_request.end()) {
				if (m_request.size() > 4096)
					broken("a tunnel request header of more than 4096 bytes");
				return;
			}
			std::string header(m_request.begin(), end);
			std::string line = header.substr(0, header.find("\r\n"));
			static const std::string name = "\r\nContent-length: ";
			size_t at = header.find(name);
			if (at == std::string::npos)
				broken("a tunnel request without a Content-length");
			size_t length = std::strtoul(header.c_str() + at + name.size(), nullptr, 10);
			size_t body_at = size_t(end - m_request.begin()) + 4;
			if (m_request.size() < body_at + length)
				return;
			Bytes body(m_request.begin() + long(body_at),
				   m_request.begin() + long(body_at + length));
			m_request.erase(m_request.begin(), m_request.begin() + long(body_at + length));
			request(line, body);
		}
	}

	void serve_tunnel() { drain_client(); }

	void run()
	{
		if (m_protocol.tls) {
			m_tls = std::make_unique<quarn::fuzz::TlsServerConnection>(m_peer);
			// A client that gave up (or never began) ends the exchange.
			if (m_tls->handshake() != 0) {
				close_out();
				return;
			}
		}
		if (m_protocol.tunnel)
			serve_tunnel();
		else
			serve_direct();
		close_out();
	}

	const Protocol m_protocol;
	std::vector<Bytes> m_pieces;
	size_t m_next = 0;
	bool m_small;
	std::unique_ptr<SignedAnswer> m_answer;
	std::unique_ptr<quarn::fuzz::TlsServerConnection> m_tls;
	int m_client = -1, m_peer = -1;
	quarn::fuzz::TrickleReader m_reader{kWaitMs};
	bool m_installed = false;
	bool m_closed_out = false;
	std::thread m_thread;

	Bytes m_stream; // the client's bytes up to and with C2
	Bytes m_c0c1;
	bool m_have_c1 = false;
	bool m_answered = false;
	quarn::fuzz::ChunkChecker m_checker;

	Bytes m_request;
	bool m_opened = false;
	int m_counter = 0;
	int m_responses = 0;
};

// --- the client -----------------------------------------------------------

void check_state(const RTMPSession *r)
{
	const RTMPSockBuf *sb = &r->sock_buf;
	if (sb->size < 0 || sb->start < sb->buf || sb->start + sb->size > sb->buf + sizeof(sb->buf))
		broken("the receive buffer's bounds");
	if (r->resp_len < 0 || r->resp_len > RTMPT_MAX_RESPONSE_BODY)
		broken("the tunnel's response length");
	if (r->link.stream_count < 0 || r->link.stream_count > RTMP_MAX_STREAMS ||
	    r->link.cur_stream_index < 0 || r->link.cur_stream_index > r->link.stream_count)
		broken("the stream table");
}

// Reads away, without waiting, what the server sent, under the send path,
// as the output's plain path does between packets: false once the server
// ended its side (or the connection is gone).
bool discard_received(RTMPSession *r)
{
	RTMPLayer *below = RTMP_StackBelowSendPath(r);
	char scratch[4096];
	for (;;) {
		RTMPIoResult got = RTMPLayer_Recv(below, scratch, sizeof(scratch), RTMP_IO_NOWAIT);
		if (got.status == RTMP_IO_DONE)
			continue;
		return got.status == RTMP_IO_WOULD_BLOCK;
	}
}

// Media tags of a few sizes (one body, several chunks, a large message),
// audio and video, on the published streams.
void write_media(RTMPSession *r, int count, bool two_streams)
{
	static const size_t sizes[] = {10, 300, 4096, 5000, 20000, 1};
	Bytes body(20000);
	for (size_t i = 0; i < body.size(); i++)
		body[i] = uint8_t(i * 7);
	bool reading = true;
	for (int i = 0; i < count; i++) {
		size_t size = sizes[size_t(i) % (sizeof(sizes) / sizeof(sizes[0]))];
		RTMPIoVec piece = {body.data(), size};
		bool video = i % 3 != 1;
		int stream = two_streams && !video && i % 2 ? 1 : 0;
		if (RTMP_WriteTagPieces(r, video ? RTMP_PACKET_TYPE_VIDEO : RTMP_PACKET_TYPE_AUDIO,
					uint32_t(i * 33), &piece, 1, stream) < 0)
			return;
		check_state(r);
		// A server that ended its side may still be read to: the
		// tags that remain go out all the same.
		if (reading)
			reading = discard_received(r);
	}
}

struct Input {
	uint8_t flags = 0;
	uint8_t second = 0;
	Bytes schedule;
	std::vector<Bytes> pieces;
};

// One byte from the front of the input, 0 once it is used up.
uint8_t take_byte(const uint8_t *&data, size_t &size)
{
	if (!size)
		return 0;
	size--;
	return *data++;
}

Input parse(const uint8_t *data, size_t size)
{
	Input in;
	in.flags = take_byte(data, size);
	in.second = take_byte(data, size);
	size_t n = std::min(size_t(take_byte(data, size)), size);
	in.schedule.assign(data, data + n);
	data += n, size -= n;
	Bytes piece;
	while (quarn::fuzz::take_piece(data, size, piece))
		in.pieces.push_back(piece);
	return in;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1 << 16)
		return 0;
	static bool trusted = [] {
		quarn::fuzz::trust_root_file(quarn::fuzz::TlsIdentity::get().root_file().c_str());
		return true;
	}();
	(void)trusted;

	Input in = parse(data, size);
	const Protocol &protocol = protocol_of(in.flags, in.second);
	bool two_streams = in.flags & 16;
	bool publish = in.flags & 32;

	TransportPeer peer(protocol, std::move(in.pieces), in.flags & 128);
	SendInjector injector(std::move(in.schedule));
	RTMPSession *r = quarn::fuzz::new_session();
	quarn::fuzz::prepare_publisher(r, protocol.url, two_streams, in.flags & 64);
	peer.install(r);
	RTMP_SetSendPath(r, injector.layer());

	if (RTMP_Connect1(r)) {
		check_state(r);
		if (publish) {
			if (RTMP_AwaitStreamStart(r)) {
				check_state(r);
				write_media(r, in.second & 15, two_streams);
			}
		} else {
			quarn::fuzz::await_and_dispatch(r, [r] { check_state(r); });
		}
	}

	peer.finish(r);
	quarn::fuzz::free_session(r);
	return 0;
}
