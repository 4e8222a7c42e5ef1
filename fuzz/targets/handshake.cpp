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
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <mbedtls/arc4.h>
#include <mbedtls/bignum.h>

#include "fuzz_client.h"
#include "rtmp_handshake_crypto.h"
#include "rtmp_handshake_keys.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kBlock = RTMP_HANDSHAKE_BLOCK;
constexpr size_t kSigned = kBlock - RTMP_DIGEST_SIZE;
constexpr size_t kPrivate = 16;

const char kPrime[] = "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
		      "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
		      "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
		      "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
		      "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
		      "FFFFFFFFFFFFFFFF";

struct Mpi {
	mbedtls_mpi v;
	Mpi() { mbedtls_mpi_init(&v); }
	~Mpi() { mbedtls_mpi_free(&v); }
};

// base^exponent mod p as 128 big-endian bytes.
void exp_mod(const uint8_t *base, size_t base_size, const uint8_t *exponent, size_t exp_size,
	     uint8_t out[RTMP_DH_KEY_SIZE])
{
	Mpi p, b, e, r;
	mbedtls_mpi_read_string(&p.v, 16, kPrime);
	mbedtls_mpi_read_binary(&b.v, base, base_size);
	mbedtls_mpi_read_binary(&e.v, exponent, exp_size);
	mbedtls_mpi_exp_mod(&r.v, &b.v, &e.v, &p.v, nullptr);
	mbedtls_mpi_write_binary(&r.v, out, RTMP_DH_KEY_SIZE);
}

// What a genuine server answers to C0+C1, from the input's choices.
class AnsweringServer {
public:
	AnsweringServer(uint8_t flags, const uint8_t *data, size_t size) : m_flags(flags)
	{
		Bytes in(data, data + size);
		size_t head = 1 + kPrivate + 2 * kBlock;
		if (in.size() < head) {
			m_tail_start = in.size();
			in.resize(head);
		} else {
			m_tail_start = head;
		}
		m_s0 = in[0];
		std::memcpy(m_private, &in[1], kPrivate);
		m_s1.assign(in.begin() + 1 + kPrivate, in.begin() + long(1 + kPrivate + kBlock));
		m_s2.assign(in.begin() + long(1 + kPrivate + kBlock), in.begin() + long(head));
		m_tail.assign(data + std::min(m_tail_start, size), data + size);
	}

	void respond(const Bytes &from_client, Bytes &out, bool &done)
	{
		if (from_client.size() < 1 + kBlock)
			return;
		const uint8_t *c1 = from_client.data() + 1;
		const RTMPHandshakeKeys *keys = RTMP_GetHandshakeKeys();
		bool other_scheme = m_flags & 4;

		// Our public value, then the digest over the rest of S1.
		uint8_t *s1 = m_s1.data();
		uint32_t dh_pos = other_scheme ? GetDHOffset1(s1) : GetDHOffset2(s1);
		static const uint8_t two = 2;
		uint8_t server_pub[RTMP_DH_KEY_SIZE];
		exp_mod(&two, 1, m_private, kPrivate, server_pub);
		std::memcpy(s1 + dh_pos, server_pub, sizeof(server_pub));
		uint32_t digest_pos = other_scheme ? GetDigestOffset1(s1) : GetDigestOffset2(s1);
		ComputeHandshakeDigest(digest_pos, s1, keys->server_key, RTMP_SERVER_KEY_TEXT_SIZE,
				       s1 + digest_pos);

		// S2 signed for the client's digest (always at its scheme-2
		// position).
		uint32_t client_digest_pos = GetDigestOffset2(c1);
		if (!(m_flags & 8)) {
			uint8_t check_key[RTMP_DIGEST_SIZE];
			RTMP_HmacSha256(keys->server_key, RTMP_SERVER_KEY_SIZE,
					c1 + client_digest_pos, RTMP_DIGEST_SIZE, check_key);
			RTMP_HmacSha256(check_key, sizeof(check_key), m_s2.data(), kSigned,
					m_s2.data() + kSigned);
			RTMP_TransformSignature(m_s0, m_s2.data() + kSigned, check_key);
		}

		out.push_back(m_s0);
		out.insert(out.end(), m_s1.begin(), m_s1.end());
		out.insert(out.end(), m_s2.begin(), m_s2.end());

		// The stream after the handshake, encrypted as the client decrypts
		// it: RC4 keyed by the shared secret over the client's public
		// value, 1536 bytes in.
		const uint8_t *client_pub = c1 + GetDHOffset2(c1);
		uint8_t secret[RTMP_DH_KEY_SIZE], key[RTMP_DIGEST_SIZE];
		exp_mod(client_pub, RTMP_DH_KEY_SIZE, m_private, kPrivate, secret);
		RTMP_HmacSha256(secret, sizeof(secret), client_pub, RTMP_DH_KEY_SIZE, key);
		mbedtls_arc4_context rc4;
		mbedtls_arc4_init(&rc4);
		mbedtls_arc4_setup(&rc4, key, RTMP_RC4_KEY_SIZE);
		Bytes skip(kBlock);
		mbedtls_arc4_crypt(&rc4, skip.size(), skip.data(), skip.data());
		Bytes tail(m_tail.size());
		if (!tail.empty())
			mbedtls_arc4_crypt(&rc4, tail.size(), m_tail.data(), tail.data());
		mbedtls_arc4_free(&rc4);
		out.insert(out.end(), tail.begin(), tail.end());
		done = true;
	}

private:
	uint8_t m_flags;
	uint8_t m_s0 = 0;
	uint8_t m_private[kPrivate];
	Bytes m_s1, m_s2, m_tail;
	size_t m_tail_start = 0;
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
