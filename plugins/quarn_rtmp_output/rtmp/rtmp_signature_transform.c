/* The signature transforms of handshake types 8 and 9: each 8-byte block of
 * the 32-byte signature is encrypted with XTEA (type 8) or Blowfish (type
 * 9) under a key from the handshake key tables. A block is two 32-bit words
 * stored little-endian, the first one the left half; mbedTLS's ciphers take
 * big-endian words, so the words are turned around on the way in and out. */
#include "rtmp_handshake_crypto.h"

#include <mbedtls/blowfish.h>
#include <mbedtls/xtea.h>

#include "rtmp_handshake_keys.h"

static void swap_words(uint8_t block[8])
{
	for (int w = 0; w < 8; w += 4) {
		uint8_t t = block[w];
		block[w] = block[w + 3];
		block[w + 3] = t;
		t = block[w + 1];
		block[w + 1] = block[w + 2];
		block[w + 2] = t;
	}
}

static void xtea_block(const uint32_t words[4], uint8_t block[8])
{
	uint8_t key[16];
	for (int i = 0; i < 4; i++) {
		key[4 * i] = (uint8_t)(words[i] >> 24);
		key[4 * i + 1] = (uint8_t)(words[i] >> 16);
		key[4 * i + 2] = (uint8_t)(words[i] >> 8);
		key[4 * i + 3] = (uint8_t)words[i];
	}
	mbedtls_xtea_context ctx;
	mbedtls_xtea_init(&ctx);
	mbedtls_xtea_setup(&ctx, key);
	swap_words(block);
	mbedtls_xtea_crypt_ecb(&ctx, MBEDTLS_XTEA_ENCRYPT, block, block);
	swap_words(block);
	mbedtls_xtea_free(&ctx);
}

static void blowfish_block(const uint8_t key[RTMP_BLOWFISH_KEY_SIZE], uint8_t block[8])
{
	mbedtls_blowfish_context ctx;
	mbedtls_blowfish_init(&ctx);
	mbedtls_blowfish_setkey(&ctx, key, RTMP_BLOWFISH_KEY_SIZE * 8);
	swap_words(block);
	mbedtls_blowfish_crypt_ecb(&ctx, MBEDTLS_BLOWFISH_ENCRYPT, block, block);
	swap_words(block);
	mbedtls_blowfish_free(&ctx);
}

void RTMP_TransformSignature(int handshake_type, uint8_t signature[RTMP_DIGEST_SIZE],
			     const uint8_t key_source[RTMP_DIGEST_SIZE])
{
	if (handshake_type != 8 && handshake_type != 9)
		return;
	const RTMPHandshakeKeys *keys = RTMP_GetHandshakeKeys();
	for (int offset = 0; offset < RTMP_DIGEST_SIZE; offset += 8) {
		int index = key_source[offset] % RTMP_SIGNATURE_KEY_COUNT;
		if (handshake_type == 8)
			xtea_block(keys->xtea[index], signature + offset);
		else
			blowfish_block(keys->blowfish[index], signature + offset);
	}
}
