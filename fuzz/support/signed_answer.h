// A server's side of the signed (encrypted) handshake, for fuzz peers: from
// the client's C0+C1 it makes S0, S1 and S2 as a genuine server must (its
// public value and digest in S1, S2 signed for the client's digest), and
// keys RC4 both ways as the client will, so that the peer can encrypt what
// it sends and decrypt what the client sends after the handshake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <mbedtls/arc4.h>

#include "rtmp_handshake_crypto.h"

namespace quarn::fuzz {

class SignedAnswer {
public:
	static constexpr size_t kBlock = RTMP_HANDSHAKE_BLOCK;
	static constexpr size_t kPrivate = 16;

	struct Choices {
		uint8_t s0 = 6; // 6, 8 or 9 sign; 8 and 9 transform the signatures
		uint8_t private_value[kPrivate] = {};
		std::vector<uint8_t> s1, s2; // the bases, kBlock bytes each
		bool other_scheme = false;   // S1's digest and key at scheme-1 positions
		bool keep_signature = false; // S2's signature left as the base has it
	};

	explicit SignedAnswer(Choices choices);
	~SignedAnswer();
	SignedAnswer(const SignedAnswer &) = delete;
	SignedAnswer &operator=(const SignedAnswer &) = delete;

	// S0, S1 and S2 for the client's C0+C1 (1 + kBlock bytes).
	std::vector<uint8_t> answer(const uint8_t *c0c1);

	// After answer: what the peer sends, encrypted as the client decrypts
	// it; and what the client sent after its C2, decrypted.
	void encrypt_to_client(uint8_t *data, size_t size);
	void decrypt_from_client(uint8_t *data, size_t size);

private:
	Choices m_choices;
	mbedtls_arc4_context m_to_client;
	mbedtls_arc4_context m_from_client;
	bool m_keyed = false;
};

} // namespace quarn::fuzz
