/* The handshake that opens every RTMP connection: C0+C1 out, S0 and S1 in,
 * C2 out, S2 in. Plain sessions use the simple form, in which C2 echoes S1.
 * Encrypted sessions use the signed form: C1 carries a Diffie-Hellman
 * public value and an HMAC-SHA256 digest, the server's blocks are checked
 * against its key, and the agreed secret keys the RC4 ciphers that ReadN and
 * WriteN apply to every byte after the handshake. */
#include "rtmp_client.h"

#include <string.h>

#include <mbedtls/arc4.h>
#include <util/bmem.h>
#include <util/platform.h>

#include "rtmp_handshake.h"
#include "rtmp_handshake_crypto.h"
#include "rtmp_handshake_keys.h"
#include "rtmp_log.h"

#define HANDSHAKE_BLOCK RTMP_HANDSHAKE_BLOCK
#define HANDSHAKE_TYPE_SIMPLE 0x03
#define HANDSHAKE_TYPE_ENCRYPTED 0x06
/* The signed part of C2 and S2: everything before the closing signature. */
#define SIGNED_SIZE (HANDSHAKE_BLOCK - RTMP_DIGEST_SIZE)

static uint32_t tick_count_ms(void)
{
	return (uint32_t)(os_gettime_ns() / 1000000);
}

static void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

static uint32_t get_be32(const uint8_t *p)
{
	return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* C1: our tick count, the version bytes, then random filler. */
static bool build_c1(RTMPSession *r, uint8_t *c1, bool encrypted)
{
	static const uint8_t digest_version[4] = {128, 0, 3, 2};

	put_be32(c1, tick_count_ms());
	if (encrypted)
		memcpy(c1 + 4, digest_version, 4);
	else
		memset(c1 + 4, 0, 4);
	return RTMP_RandomBytes(r, c1 + 8, HANDSHAKE_BLOCK - 8);
}

static void release_cipher(void **state)
{
	if (*state) {
		mbedtls_arc4_free(*state);
		bfree(*state);
		*state = NULL;
	}
}

static void *new_cipher(const uint8_t key[RTMP_DIGEST_SIZE])
{
	mbedtls_arc4_context *ctx = bmalloc(sizeof(*ctx));
	if (!ctx)
		return NULL;
	mbedtls_arc4_init(ctx);
	mbedtls_arc4_setup(ctx, key, RTMP_RC4_KEY_SIZE);
	return ctx;
}

/* Both key streams start 1536 bytes in. */
static void advance_cipher(void *state)
{
	uint8_t scratch[HANDSHAKE_BLOCK];
	memset(scratch, 0, sizeof(scratch));
	mbedtls_arc4_crypt(state, sizeof(scratch), scratch, scratch);
}

static void log_bytes(const char *label, const uint8_t *bytes, unsigned long count)
{
	RTMP_Log(RTMP_LOGDEBUG, "%s: %s", "HandShake", label);
	RTMP_LogHexBytes(RTMP_LOGDEBUG, bytes, count);
}

/* C1 gets our public value and then its digest, both at scheme-2
 * positions (encrypted sessions always use scheme 2 for their own block). */
static bool sign_c1(RTMPSession *r, RTMPSignedHandshake *hs, uint8_t *c1)
{
	RTMPDH *dh = RTMP_DHCreate();
	if (!dh) {
		RTMP_Log(RTMP_LOGERROR, "%s: Couldn't initialize Diffie-Hellmann!", "HandShake");
		return false;
	}
	r->link.dh = dh;

	hs->dh_pos = hs->dh_offset(c1);
	RTMP_Log(RTMP_LOGDEBUG, "%s: DH pubkey position: %d", "HandShake", (int)hs->dh_pos);
	if (!RTMP_DHGenerateKey(dh, &r->tls->ctr_drbg, c1 + hs->dh_pos)) {
		RTMP_Log(RTMP_LOGERROR, "%s: Couldn't write public key!", "HandShake");
		return false;
	}

	const RTMPHandshakeKeys *keys = RTMP_GetHandshakeKeys();
	hs->digest_pos = hs->digest_offset(c1);
	RTMP_Log(RTMP_LOGDEBUG, "%s: Client digest offset: %d", "HandShake", (int)hs->digest_pos);
	if (!ComputeHandshakeDigest(hs->digest_pos, c1, keys->client_key, RTMP_CLIENT_KEY_TEXT_SIZE,
				    c1 + hs->digest_pos))
		return false;
	log_bytes("Initial client digest: ", c1 + hs->digest_pos, RTMP_DIGEST_SIZE);
	return true;
}

/* Checks S1's digest (at our scheme's position, else at the other one's),
 * agrees the secret, sets up the ciphers and builds C2. */
static bool answer_s1(RTMPSession *r, RTMPSignedHandshake *hs, uint8_t s0, const uint8_t *c1,
		      const uint8_t *s1, uint8_t *c2)
{
	const RTMPHandshakeKeys *keys = RTMP_GetHandshakeKeys();

	hs->server_digest_pos = hs->digest_offset(s1);
	if (!CheckHandshakeDigest(hs->server_digest_pos, s1, keys->server_key,
				  RTMP_SERVER_KEY_TEXT_SIZE)) {
		RTMP_Log(RTMP_LOGWARNING, "Trying different position for server digest!");
		bool second = hs->digest_offset == GetDigestOffset2;
		hs->digest_offset = second ? GetDigestOffset1 : GetDigestOffset2;
		hs->dh_offset = second ? GetDHOffset1 : GetDHOffset2;
		hs->server_digest_pos = hs->digest_offset(s1);
		if (!CheckHandshakeDigest(hs->server_digest_pos, s1, keys->server_key,
					  RTMP_SERVER_KEY_TEXT_SIZE)) {
			RTMP_Log(RTMP_LOGERROR, "Couldn't verify the server digest");
			return false;
		}
	}

	uint32_t server_dh_pos = hs->dh_offset(s1);
	RTMP_Log(RTMP_LOGDEBUG, "%s: Server DH public key offset: %d", "HandShake",
		 (int)server_dh_pos);
	const uint8_t *server_pub = s1 + server_dh_pos;
	if (!RTMP_DHCheckPeerKey(r->link.dh, server_pub)) {
		RTMP_Log(RTMP_LOGDEBUG, "%s: Wrong secret key position!", "HandShake");
		return false;
	}
	uint8_t secret[RTMP_DH_KEY_SIZE];
	if (!RTMP_DHComputeSecret(r->link.dh, &r->tls->ctr_drbg, server_pub, secret))
		return false;
	/* The secret and the keys derived from it are never logged. */
	RTMP_Log(RTMP_LOGDEBUG, "%s: Secret key: ", "HandShake");

	uint8_t key_out[RTMP_DIGEST_SIZE], key_in[RTMP_DIGEST_SIZE];
	bool keyed =
		RTMP_HmacSha256(secret, sizeof(secret), server_pub, RTMP_DH_KEY_SIZE, key_out) &&
		RTMP_HmacSha256(secret, sizeof(secret), c1 + hs->dh_pos, RTMP_DH_KEY_SIZE, key_in);
	memset(secret, 0, sizeof(secret));
	if (!keyed)
		return false;
	RTMP_Log(RTMP_LOGDEBUG, "RC4 Out Key: ");
	RTMP_Log(RTMP_LOGDEBUG, "RC4 In Key: ");
	hs->rc4_out = new_cipher(key_out);
	hs->rc4_in = new_cipher(key_in);
	memset(key_out, 0, sizeof(key_out));
	memset(key_in, 0, sizeof(key_in));
	if (!hs->rc4_out || !hs->rc4_in)
		return false;

	if (!RTMP_RandomBytes(r, c2, HANDSHAKE_BLOCK))
		return false;
	uint8_t response_key[RTMP_DIGEST_SIZE];
	uint8_t *signature = c2 + SIGNED_SIZE;
	if (!RTMP_HmacSha256(keys->client_key, RTMP_CLIENT_KEY_SIZE, s1 + hs->server_digest_pos,
			     RTMP_DIGEST_SIZE, response_key) ||
	    !RTMP_HmacSha256(response_key, sizeof(response_key), c2, SIGNED_SIZE, signature))
		return false;
	log_bytes("Calculated digest key from secure key and server digest: ", response_key,
		  RTMP_DIGEST_SIZE);
	RTMP_TransformSignature(s0, signature, response_key);
	log_bytes("Client signature calculated:", signature, RTMP_DIGEST_SIZE);
	return true;
}

/* S2 must carry the signature that our C1 digest keys. */
static bool check_s2(uint8_t s0, const uint8_t *c1, uint32_t digest_pos, const uint8_t *s1,
		     const uint8_t *s2)
{
	const RTMPHandshakeKeys *keys = RTMP_GetHandshakeKeys();
	static const uint8_t zero[4] = {0, 0, 0, 0};

	if (memcmp(s1 + 4, zero, 4) == 0)
		RTMP_Log(RTMP_LOGDEBUG,
			 "%s: Wait, did the server just refuse signed authentication?",
			 "HandShake");
	log_bytes("Server sent signature:", s2 + SIGNED_SIZE, RTMP_DIGEST_SIZE);

	uint8_t check_key[RTMP_DIGEST_SIZE], expected[RTMP_DIGEST_SIZE];
	if (!RTMP_HmacSha256(keys->server_key, RTMP_SERVER_KEY_SIZE, c1 + digest_pos,
			     RTMP_DIGEST_SIZE, check_key) ||
	    !RTMP_HmacSha256(check_key, sizeof(check_key), s2, SIGNED_SIZE, expected))
		return false;
	log_bytes("Digest key: ", check_key, RTMP_DIGEST_SIZE);
	RTMP_TransformSignature(s0, expected, check_key);
	log_bytes("Signature calculated:", expected, RTMP_DIGEST_SIZE);

	if (memcmp(expected, s2 + SIGNED_SIZE, RTMP_DIGEST_SIZE) != 0) {
		RTMP_Log(RTMP_LOGWARNING, "%s: Server not genuine Adobe!", "HandShake");
		return false;
	}
	RTMP_Log(RTMP_LOGDEBUG, "%s: Genuine Adobe server", "HandShake");
	return true;
}

bool RTMP_HandshakeStart(RTMPSession *r, RTMPHandshake *hs)
{
	memset(hs, 0, sizeof(*hs));
	hs->encrypted = (r->link.protocol & RTMP_FEATURE_ENC) != 0;

	/* A new handshake starts without the ciphers and key of an earlier
	 * one. */
	release_cipher(&r->link.rc4_in);
	release_cipher(&r->link.rc4_out);
	RTMP_DHFree(&r->link.dh);
	hs->sig.digest_offset = hs->encrypted ? GetDigestOffset2 : GetDigestOffset1;
	hs->sig.dh_offset = hs->encrypted ? GetDHOffset2 : GetDHOffset1;

	uint8_t *c1 = hs->client + 1;
	hs->client[0] = hs->encrypted ? HANDSHAKE_TYPE_ENCRYPTED : HANDSHAKE_TYPE_SIMPLE;
	if (!build_c1(r, c1, hs->encrypted))
		return false;
	if (hs->encrypted) {
		RTMP_Log(RTMP_LOGDEBUG, "%s: Client type: %02X", "HandShake", hs->client[0]);
		if (!sign_c1(r, &hs->sig, c1))
			return false;
	}

	if (!WriteN(r, (const char *)hs->client, (int)sizeof(hs->client)))
		return false;

	if (ReadN(r, (char *)&hs->s0, 1) != 1)
		return false;
	RTMP_Log(RTMP_LOGDEBUG, "%s: Type Answer   : %02X", "HandShake", hs->s0);
	if (hs->s0 != hs->client[0])
		RTMP_Log(RTMP_LOGWARNING, "%s: Type mismatch: client sent %d, server answered %d",
			 "HandShake", hs->client[0], hs->s0);

	uint8_t *s1 = hs->s1;
	if (ReadN(r, (char *)s1, HANDSHAKE_BLOCK) != HANDSHAKE_BLOCK)
		return false;
	RTMP_Log(RTMP_LOGDEBUG, "%s: Server Uptime : %d", "HandShake", (int)get_be32(s1));
	RTMP_Log(RTMP_LOGDEBUG, "%s: FMS Version   : %d.%d.%d.%d", "HandShake", s1[4], s1[5], s1[6],
		 s1[7]);

	/* A server that answers the signed handshake with a plain one gets
	 * the simple handshake, and the session stays unencrypted. */
	hs->signed_form = hs->encrypted && !(hs->s0 == HANDSHAKE_TYPE_SIMPLE && s1[4] == 0);
	if (hs->signed_form)
		return answer_s1(r, &hs->sig, hs->s0, c1, s1, hs->c2);
	memcpy(hs->c2, s1, HANDSHAKE_BLOCK);
	return true;
}

bool RTMP_HandshakeSendC2(RTMPSession *r, RTMPHandshake *hs)
{
	if (!WriteN(r, (const char *)hs->c2, HANDSHAKE_BLOCK))
		return false;
	if (!hs->signed_form)
		return true;
	/* Every byte after C2 is enciphered: C2 leaves first, on its own. */
	if (!RTMP_OutSendHeld(r))
		return false;
	advance_cipher(hs->sig.rc4_out);
	r->link.rc4_out = hs->sig.rc4_out;
	hs->sig.rc4_out = NULL;
	return true;
}

bool RTMP_HandshakeFinish(RTMPSession *r, RTMPHandshake *hs)
{
	uint8_t s2[HANDSHAKE_BLOCK];
	const uint8_t *c1 = hs->client + 1;
	if (ReadN(r, (char *)s2, HANDSHAKE_BLOCK) != HANDSHAKE_BLOCK ||
	    (hs->signed_form && !check_s2(hs->s0, c1, hs->sig.digest_pos, hs->s1, s2))) {
		/* A connection whose handshake failed keeps no cipher. */
		release_cipher(&r->link.rc4_out);
		return false;
	}

	if (hs->signed_form) {
		advance_cipher(hs->sig.rc4_in);
		r->link.rc4_in = hs->sig.rc4_in;
		hs->sig.rc4_in = NULL;
	} else if (memcmp(s2, c1, HANDSHAKE_BLOCK) != 0) {
		/* S2 should echo C1; servers that do not are still served. */
		RTMP_Log(RTMP_LOGWARNING, "%s: client signature does not match!", "HandShake");
	}

	RTMP_Log(RTMP_LOGDEBUG, "%s: Handshaking finished....", "HandShake");
	return true;
}

void RTMP_HandshakeRelease(RTMPHandshake *hs)
{
	release_cipher(&hs->sig.rc4_in);
	release_cipher(&hs->sig.rc4_out);
}

bool HandShake(RTMPSession *r)
{
	RTMPHandshake hs;
	bool ok = RTMP_HandshakeStart(r, &hs) && RTMP_HandshakeSendC2(r, &hs) &&
		  RTMP_HandshakeFinish(r, &hs);
	RTMP_HandshakeRelease(&hs);
	return ok;
}

void RTMP_ReleaseCrypto(RTMPSession *r)
{
	release_cipher(&r->link.rc4_in);
	release_cipher(&r->link.rc4_out);
	RTMP_DHFree(&r->link.dh);
}
