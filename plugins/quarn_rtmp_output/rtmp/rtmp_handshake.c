/* The handshake that opens every RTMP connection: C0+C1 out, S0 and S1 in,
 * C2 out, S2 in. Plain sessions use the simple form, in which C2 echoes S1;
 * encrypted sessions need the signed form with a key exchange. */
#include "rtmp_client.h"

#include <stdlib.h>
#include <string.h>

#include <mbedtls/arc4.h>
#include <util/bmem.h>
#include <util/platform.h>

#include "rtmp_log.h"

#define HANDSHAKE_BLOCK 1536
#define HANDSHAKE_TYPE_SIMPLE 0x03
#define HANDSHAKE_TYPE_ENCRYPTED 0x06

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

/* words little-endian 32-bit rand() values from p on. */
static void fill_random_words(uint8_t *p, int words)
{
	for (int i = 0; i < words; i++, p += 4) {
		uint32_t v = (uint32_t)rand();
		p[0] = (uint8_t)v;
		p[1] = (uint8_t)(v >> 8);
		p[2] = (uint8_t)(v >> 16);
		p[3] = (uint8_t)(v >> 24);
	}
}

/* C1: our tick count, the version bytes, then random filler. */
static void build_c1(uint8_t *c1, bool encrypted)
{
	static const uint8_t digest_version[4] = {128, 0, 3, 2};

	put_be32(c1, tick_count_ms());
	if (encrypted)
		memcpy(c1 + 4, digest_version, 4);
	else
		memset(c1 + 4, 0, 4);
	fill_random_words(c1 + 8, (HANDSHAKE_BLOCK - 8) / 4);
}

static void release_cipher(void **state)
{
	if (*state) {
		mbedtls_arc4_free(*state);
		bfree(*state);
		*state = NULL;
	}
}

bool HandShake(RTMPSession *r)
{
	bool encrypted = (r->link.protocol & RTMP_FEATURE_ENC) != 0;

	/* A new handshake starts without the ciphers of an earlier one. */
	release_cipher(&r->link.rc4_in);
	release_cipher(&r->link.rc4_out);

	if (encrypted) {
		/* The signed handshake with its key exchange is not part of
		 * this client. */
		RTMP_Log(RTMP_LOGERROR, "%s: encrypted RTMP is not available", "HandShake");
		return false;
	}

	uint8_t client[1 + HANDSHAKE_BLOCK];
	uint8_t *c1 = client + 1;
	client[0] = HANDSHAKE_TYPE_SIMPLE;
	build_c1(c1, encrypted);

	if (!WriteN(r, (const char *)client, (int)sizeof(client)))
		return false;

	uint8_t type;
	if (ReadN(r, (char *)&type, 1) != 1)
		return false;
	RTMP_Log(RTMP_LOGDEBUG, "%s: Type Answer   : %02X", "HandShake", type);
	if (type != client[0])
		RTMP_Log(RTMP_LOGWARNING, "%s: Type mismatch: client sent %d, server answered %d",
			 "HandShake", client[0], type);

	uint8_t s1[HANDSHAKE_BLOCK];
	if (ReadN(r, (char *)s1, HANDSHAKE_BLOCK) != HANDSHAKE_BLOCK)
		return false;
	RTMP_Log(RTMP_LOGDEBUG, "%s: Server Uptime : %d", "HandShake", (int)get_be32(s1));
	RTMP_Log(RTMP_LOGDEBUG, "%s: FMS Version   : %d.%d.%d.%d", "HandShake", s1[4], s1[5],
		 s1[6], s1[7]);

	/* C2 echoes S1. */
	if (!WriteN(r, (const char *)s1, HANDSHAKE_BLOCK))
		return false;

	uint8_t s2[HANDSHAKE_BLOCK];
	if (ReadN(r, (char *)s2, HANDSHAKE_BLOCK) != HANDSHAKE_BLOCK)
		return false;

	/* S2 should echo C1; servers that do not are still served. */
	if (memcmp(s2, c1, HANDSHAKE_BLOCK) != 0)
		RTMP_Log(RTMP_LOGWARNING, "%s: client signature does not match!", "HandShake");

	RTMP_Log(RTMP_LOGDEBUG, "%s: Handshaking finished....", "HandShake");
	return true;
}
