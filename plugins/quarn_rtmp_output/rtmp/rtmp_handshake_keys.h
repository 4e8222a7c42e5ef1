/*
 * The keys of the signed (digest) handshake, kept as data in one place.
 *
 * client_key: the 30-byte Flash Player key text followed by a 32-byte tail;
 *   the text alone keys the digest of C1, the whole 62 bytes key the
 *   signature of C2.
 * server_key: the 36-byte Flash Media Server key text followed by the same
 *   kind of tail; the text keys the digest of S1, the whole 68 bytes key the
 *   signature of S2.
 * xtea, blowfish: the two 15-entry tables with which servers that answer a
 *   handshake with type 8 (XTEA) or 9 (Blowfish) encrypt the 32-byte
 *   signatures. An XTEA key is four 32-bit words (w0..w3, as XTEA's key
 *   schedule indexes them); a Blowfish key is 24 bytes fed to the standard
 *   key schedule in order. These are the layouts the test server reads from
 *   JSON ({"xtea": [[w0,w1,w2,w3] x15], "blowfish": ["24-byte hex" x15]}).
 *
 * The key texts and tails are those of the published digest handshake. The
 * 15-entry tables belong to the servers that use types 8 and 9; the built-in
 * entries are this client's own placeholders (SHA-256 of "xtea N" and
 * "blowfish N", N = 0..14), so a deployment that talks to such a server sets
 * the server's tables with RTMP_SetHandshakeKeys.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTMP_CLIENT_KEY_TEXT_SIZE 30
#define RTMP_SERVER_KEY_TEXT_SIZE 36
#define RTMP_KEY_TAIL_SIZE 32
#define RTMP_CLIENT_KEY_SIZE (RTMP_CLIENT_KEY_TEXT_SIZE + RTMP_KEY_TAIL_SIZE)
#define RTMP_SERVER_KEY_SIZE (RTMP_SERVER_KEY_TEXT_SIZE + RTMP_KEY_TAIL_SIZE)
#define RTMP_SIGNATURE_KEY_COUNT 15
#define RTMP_BLOWFISH_KEY_SIZE 24

typedef struct RTMPHandshakeKeys {
	uint8_t client_key[RTMP_CLIENT_KEY_SIZE];
	uint8_t server_key[RTMP_SERVER_KEY_SIZE];
	uint32_t xtea[RTMP_SIGNATURE_KEY_COUNT][4];
	uint8_t blowfish[RTMP_SIGNATURE_KEY_COUNT][RTMP_BLOWFISH_KEY_SIZE];
} RTMPHandshakeKeys;

/* The keys every handshake of the process uses. */
const RTMPHandshakeKeys *RTMP_GetHandshakeKeys(void);
/* Replaces them (a copy is kept); null restores the built-in keys. Call it
 * before connecting: handshakes in progress read the keys unguarded. */
void RTMP_SetHandshakeKeys(const RTMPHandshakeKeys *keys);
/* The built-in keys. */
const RTMPHandshakeKeys *RTMP_DefaultHandshakeKeys(void);

#ifdef __cplusplus
}
#endif
