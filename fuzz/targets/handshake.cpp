// The handshake's reading of S0, S1 and S2, plain and signed (rtmpe), and
// optionally the encrypted chunk stream after it.
//
// Input: one byte of flags, then what the peer needs.
//   bit 0: an encrypted session (rtmpe: the signed handshake)
//   bit 1: the peer answers like a genuine server: the input gives S0, a
//          16-byte server private value, S1 and S2 (1536 bytes each, short
//          inputs are padded with zeros) and the stream after the
//          handshake; the peer puts its public value and a valid digest
//          into S1 and signs S2 for the client's C1, as a server must.
//          Without this bit the input's bytes go to the client as they are.
//   bit 2: (answering) S1's digest and key at the other scheme's positions
//   bit 3: (answering) S2's signature left as the input has it
//   bit 4: after the handshake, the client reads the stream as
//          chunk_stream does (connect, await, dispatch); an answering peer
//          encrypts it with the key the client must have agreed
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_client.h"
#include "signed_answer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using quarn::fuzz::SignedAnswer;

constexpr size_t kBlock = SignedAnswer::kBlock;
constexpr size_t kPrivate = SignedAnswer::kPrivate;

// What a genuine server answers to C0+C1, from the input's choices.
class AnsweringServer {
public:
	AnsweringServer(uint8_t flags, const uint8_t *data, size_t size)
	{
		Bytes in(data, data + size);
		size_t head = 1 + kPrivate + 2 * kBlock;
		size_t tail_start = std::min(head, size);
		in.resize(std::max(head, in.size()));
		SignedAnswer::Choices c;
		c.s0 = in[0];
		std::memcpy(c.private_value, &in[1], kPrivate);
		c.s1.assign(in.begin() + 1 + kPrivate, in.begin() + long(1 + kPrivate + kBlock));
		c.s2.assign(in.begin() + long(1 + kPrivate + kBlock), in.begin() + long(head));
		c.other_scheme = flags & 4;
		c.keep_signature = flags & 8;
		m_answer = std::make_unique<SignedAnswer>(std::move(c));
		m_tail.assign(data + tail_start, data + size);
	}

	void respond(const Bytes &from_client, Bytes &out, bool &done)
	{
		if (from_client.size() < 1 + kBlock)
			return;
		out = m_answer->answer(from_client.data());
		// The stream after the handshake, encrypted as the client
		// decrypts it.
		Bytes tail = m_tail;
		m_answer->encrypt_to_client(tail.data(), tail.size());
		out.insert(out.end(), tail.begin(), tail.end());
		done = true;
	}

private:
	std::unique_ptr<SignedAnswer> m_answer;
	Bytes m_tail;
};

void read_stream(RTMPSession *r)
{
	quarn::fuzz::prepare_publisher(r, nullptr, false, false);
	if (SendCmd_connect(r))
		quarn::fuzz::await_and_dispatch(r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1 << 16)
		return 0;
	uint8_t flags = data[0];
	bool encrypted = flags & 1;

	AnsweringServer server(flags, data + 1, size - 1);
	std::unique_ptr<quarn::fuzz::FeedPeer> peer;
	if (flags & 2)
		peer = std::make_unique<quarn::fuzz::FeedPeer>(
			[&server](const Bytes &from_client, Bytes &out, bool &done) {
				server.respond(from_client, out, done);
			});
	else
		peer = std::make_unique<quarn::fuzz::FeedPeer>(data + 1, size - 1);

	RTMPSession *r = quarn::fuzz::new_session();
	RTMP_ApplyURL(r, encrypted ? "rtmpe://127.0.0.1:1/live" : "rtmp://127.0.0.1:1/live");
	RTMP_SetPublishMode(r);
	peer->install(r);

	if (HandShake(r)) {
		// Ciphers come in pairs, and only on encrypted sessions.
		bool in = r->link.rc4_in != nullptr, out = r->link.rc4_out != nullptr;
		if (in != out || (in && !encrypted))
			__builtin_trap();
		if (flags & 16)
			read_stream(r);
	}

	peer->finish(r);
	quarn::fuzz::free_session(r);
	return 0;
}
