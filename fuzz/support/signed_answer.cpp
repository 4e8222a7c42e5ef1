/*
 * Plays the server's half of a Diffie-Hellman RTMP handshake and then the RC4 streams that follow
 * it. The constructor brings the chosen S1 and S2 bases to block size; answer fills copies of them
 * from the client's C0+C1 and keys one cipher per direction. The encrypt and decrypt calls work in
 * place and advance those ciphers, so bytes must pass through in stream order, each exactly once.
 */
#include "signed_answer.h"

#include <algorithm>
#include <cstring>

#include <mbedtls/bignum.h>

#include "rtmp_handshake_keys.h"

namespace quarn::fuzz {
namespace {

constexpr size_t kSigned = SignedAnswer::kBlock - RTMP_DIGEST_SIZE;

// The well-known 1024-bit MODP prime (generator 2): 256 hex digits, so every result fits in 128
// bytes.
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
	// Pads with leading zeros to the fixed width: a result of 2 becomes 127 zero bytes and then
	// 02.
	mbedtls_mpi_write_binary(&r.v, out, RTMP_DH_KEY_SIZE);
}

// An RC4 state keyed by HMAC-SHA256(secret, public value), 1536 bytes in.
void key_cipher(mbedtls_arc4_context *rc4, const uint8_t secret[RTMP_DH_KEY_SIZE],
		const uint8_t public_value[RTMP_DH_KEY_SIZE])
{
	uint8_t key[RTMP_DIGEST_SIZE];
	RTMP_HmacSha256(secret, RTMP_DH_KEY_SIZE, public_value, RTMP_DH_KEY_SIZE, key);
	mbedtls_arc4_setup(rc4, key, RTMP_RC4_KEY_SIZE);
	// Only the cipher's advance matters here; the buffer's contents are thrown away.
	std::vector<uint8_t> skip(SignedAnswer::kBlock);
	mbedtls_arc4_crypt(rc4, skip.size(), skip.data(), skip.data());
}

} // namespace

SignedAnswer::SignedAnswer(Choices choices) : m_choices(std::move(choices))
{
	// Shorter bases are padded with zeros and longer ones cut, so the fixed offsets below stay
	// inside the block.
	m_choices.s1.resize(kBlock);
	m_choices.s2.resize(kBlock);
	mbedtls_arc4_init(&m_to_client);
	mbedtls_arc4_init(&m_from_client);
}

SignedAnswer::~SignedAnswer()
{
	mbedtls_arc4_free(&m_to_client);
	mbedtls_arc4_free(&m_from_client);
}

std::vector<uint8_t> SignedAnswer::answer(const uint8_t *c0c1)
{
	const uint8_t *c1 = c0c1 + 1;
	const RTMPHandshakeKeys *keys = RTMP_GetHandshakeKeys();
	// Copies, so the bases stay unchanged if answer is called again.
	std::vector<uint8_t> s1 = m_choices.s1, s2 = m_choices.s2;
	bool other = m_choices.other_scheme;

	// Our public value, then the digest over the rest of S1.
	uint32_t dh_pos = other ? GetDHOffset1(s1.data()) : GetDHOffset2(s1.data());
	static const uint8_t two = 2;
	uint8_t server_pub[RTMP_DH_KEY_SIZE];
	exp_mod(&two, 1, m_choices.private_value, kPrivate, server_pub);
	std::memcpy(s1.data() + dh_pos, server_pub, sizeof(server_pub));
	// The public value must be in place first, because the digest covers it.
	uint32_t digest_pos = other ? GetDigestOffset1(s1.data()) : GetDigestOffset2(s1.data());
	ComputeHandshakeDigest(digest_pos, s1.data(), keys->server_key, RTMP_SERVER_KEY_TEXT_SIZE,
			       s1.data() + digest_pos);

	// S2 signed for the client's digest (always at its scheme-2 position).
	if (!m_choices.keep_signature) {
		// Independent of other_scheme, which moves only the fields in S1.
		uint32_t client_digest_pos = GetDigestOffset2(c1);
		uint8_t check_key[RTMP_DIGEST_SIZE];
		// Keyed with the full server key, whereas S1's digest uses just its text part.
		RTMP_HmacSha256(keys->server_key, RTMP_SERVER_KEY_SIZE, c1 + client_digest_pos,
				RTMP_DIGEST_SIZE, check_key);
		RTMP_HmacSha256(check_key, sizeof(check_key), s2.data(), kSigned,
				s2.data() + kSigned);
		// Runs last, since it alters the finished signature in place.
		RTMP_TransformSignature(m_choices.s0, s2.data() + kSigned, check_key);
	}

	// The ciphers as the client keys them: what it receives with the
	// secret over its own public value, what it sends over ours.
	const uint8_t *client_pub = c1 + GetDHOffset2(c1);
	uint8_t secret[RTMP_DH_KEY_SIZE];
	// The client reaches the same secret from server_pub and its own private value.
	exp_mod(client_pub, RTMP_DH_KEY_SIZE, m_choices.private_value, kPrivate, secret);
	key_cipher(&m_to_client, secret, client_pub);
	key_cipher(&m_from_client, secret, server_pub);
	m_keyed = true;

	std::vector<uint8_t> out;
	out.reserve(1 + 2 * kBlock);
	out.push_back(m_choices.s0);
	out.insert(out.end(), s1.begin(), s1.end());
	out.insert(out.end(), s2.begin(), s2.end());
	return out;
}

void SignedAnswer::encrypt_to_client(uint8_t *data, size_t size)
{
	// Before answer has keyed the ciphers, data passes through unchanged.
	if (m_keyed && size)
		mbedtls_arc4_crypt(&m_to_client, size, data, data);
}

void SignedAnswer::decrypt_from_client(uint8_t *data, size_t size)
{
	if (m_keyed && size)
		mbedtls_arc4_crypt(&m_from_client, size, data, data);
}

} // namespace quarn::fuzz
