/* The handshake in the steps a connection runs it in, so that the first
 * commands leave with C2: nothing the client sends next depends on S2,
 * which only confirms what came before (HandShake runs the steps back to
 * back). */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "rtmp_handshake_crypto.h"
#include "rtmp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t (*RTMPHandshakeOffsetFn)(const uint8_t *block);

/* What the signed form carries from one step to the next. */
typedef struct RTMPSignedHandshake {
	RTMPHandshakeOffsetFn digest_offset;
	RTMPHandshakeOffsetFn dh_offset;
	uint32_t digest_pos; /* of our digest in C1 */
	uint32_t dh_pos;     /* of our public value in C1 */
	uint32_t server_digest_pos;
	void *rc4_in; /* until installed in the link */
	void *rc4_out;
} RTMPSignedHandshake;

typedef struct RTMPHandshake {
	bool encrypted;
	bool signed_form; /* encrypted, and the server answered in kind */
	uint8_t s0;
	uint8_t client[1 + RTMP_HANDSHAKE_BLOCK]; /* C0 and C1 */
	uint8_t s1[RTMP_HANDSHAKE_BLOCK];
	uint8_t c2[RTMP_HANDSHAKE_BLOCK];
	RTMPSignedHandshake sig;
} RTMPHandshake;

/* Sends C0 and C1, reads S0 and S1 (checking S1 in the signed form) and
 * makes C2. */
bool RTMP_HandshakeStart(RTMPSession *r, RTMPHandshake *hs);
/* Writes C2, joining what the caller holds; in the signed form C2 leaves at
 * once, and the cipher of every later byte starts behind it. */
bool RTMP_HandshakeSendC2(RTMPSession *r, RTMPHandshake *hs);
/* Reads S2 and checks it: in the signed form a wrong signature fails; then
 * the cipher of what the server sends next starts. */
bool RTMP_HandshakeFinish(RTMPSession *r, RTMPHandshake *hs);
/* Frees what the steps set up and did not hand to the link. */
void RTMP_HandshakeRelease(RTMPHandshake *hs);

#ifdef __cplusplus
}
#endif
