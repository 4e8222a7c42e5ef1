/* Digests and signatures of the signed handshake: where a block keeps its
 * digest and public key, and the HMAC-SHA256 computations over blocks. */
#include "rtmp_handshake_crypto.h"

#include <string.h>

#include <mbedtls/md.h>

static uint32_t sum4(const uint8_t *p)
{
	return (uint32_t)p[0] + p[1] + p[2] + p[3];
}

uint32_t GetDigestOffset1(const uint8_t *block)
{
	return sum4(block + 8) % 728 + 12;
}

uint32_t GetDigestOffset2(const uint8_t *block)
{
	return sum4(block + 772) % 728 + 776;
}

uint32_t GetDHOffset1(const uint8_t *block)
{
	return sum4(block + 1532) % 632 + 772;
}

uint32_t GetDHOffset2(const uint8_t *block)
{
	return sum4(block + 768) % 632 + 8;
}

/* HMAC-SHA256 of up to two pieces of data joined. */
static bool hmac_sha256_2(const uint8_t *key, size_t key_size, const uint8_t *a, size_t a_size,
			  const uint8_t *b, size_t b_size, uint8_t out[RTMP_DIGEST_SIZE])
{
	const mbedtls_md_info_t *info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
	mbedtls_md_context_t ctx;
	mbedtls_md_init(&ctx);
	bool ok = info && mbedtls_md_setup(&ctx, info, 1) == 0 &&
		  mbedtls_md_hmac_starts(&ctx, key, key_size) == 0 &&
		  mbedtls_md_hmac_update(&ctx, a, a_size) == 0 &&
		  (b_size == 0 || mbedtls_md_hmac_update(&ctx, b, b_size) == 0) &&
		  mbedtls_md_hmac_finish(&ctx, out) == 0;
	mbedtls_md_free(&ctx);
	return ok;
}

bool RTMP_HmacSha256(const uint8_t *key, size_t key_size, const uint8_t *data, size_t size,
		     uint8_t out[RTMP_DIGEST_SIZE])
{
	return hmac_sha256_2(key, key_size, data, size, NULL, 0, out);
}

bool ComputeHandshakeDigest(uint32_t position, const uint8_t *block, const uint8_t *key,
			    size_t key_size, uint8_t out[RTMP_DIGEST_SIZE])
{
	if (position > RTMP_HANDSHAKE_BLOCK - RTMP_DIGEST_SIZE)
		return false;
	const uint8_t *after = block + position + RTMP_DIGEST_SIZE;
	return hmac_sha256_2(key, key_size, block, position, after,
			     RTMP_HANDSHAKE_BLOCK - position - RTMP_DIGEST_SIZE, out);
}

bool CheckHandshakeDigest(uint32_t position, const uint8_t *block, const uint8_t *key,
			  size_t key_size)
{
	uint8_t digest[RTMP_DIGEST_SIZE];
	if (!ComputeHandshakeDigest(position, block, key, key_size, digest))
		return false;
	/* The digest is public: no need for a constant-time comparison. */
	return memcmp(digest, block + position, RTMP_DIGEST_SIZE) == 0;
}
