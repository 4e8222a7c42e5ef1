/*
 * The cryptography of the signed handshake of encrypted sessions: block
 * positions of the digest and the public key, HMAC-SHA256 digests and
 * signatures, the type 8/9 signature transforms, the Diffie-Hellman key
 * exchange, and the session's random source.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <mbedtls/bignum.h>

#include "rtmp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTMP_HANDSHAKE_BLOCK 1536
#define RTMP_DIGEST_SIZE 32
#define RTMP_DH_KEY_SIZE 128
#define RTMP_RC4_KEY_SIZE 16

/* Positions inside a 1536-byte block, derived from four bytes of the block;
 * every result leaves room for the 32-byte digest or the 128-byte key. */
uint32_t GetDigestOffset1(const uint8_t *block);
uint32_t GetDigestOffset2(const uint8_t *block);
uint32_t GetDHOffset1(const uint8_t *block);
uint32_t GetDHOffset2(const uint8_t *block);

bool RTMP_HmacSha256(const uint8_t *key, size_t key_size, const uint8_t *data, size_t size,
		     uint8_t out[RTMP_DIGEST_SIZE]);
/* HMAC-SHA256 over the block without the 32 bytes at position. */
bool ComputeHandshakeDigest(uint32_t position, const uint8_t *block, const uint8_t *key,
			    size_t key_size, uint8_t out[RTMP_DIGEST_SIZE]);
bool CheckHandshakeDigest(uint32_t position, const uint8_t *block, const uint8_t *key,
			  size_t key_size);

/* Encrypts the signature of a type 8 (XTEA) or 9 (Blowfish) handshake in
 * place: four 8-byte blocks, block i with the key at index
 * key_source[8 i] mod 15 of the table. Other types change nothing. */
void RTMP_TransformSignature(int handshake_type, uint8_t signature[RTMP_DIGEST_SIZE],
			     const uint8_t key_source[RTMP_DIGEST_SIZE]);

/* Diffie-Hellman on the 1024-bit MODP group of RFC 2409 (Second Oakley
 * Group, generator 2). The state lives in the link's dh field. */
typedef struct RTMPDH RTMPDH;
RTMPDH *RTMP_DHCreate(void);
void RTMP_DHFree(void **dh);
/* A key pair whose public value passes CheckDHPublicKey; the public value,
 * big-endian and right-aligned, in pub. */
bool RTMP_DHGenerateKey(RTMPDH *dh, mbedtls_ctr_drbg_context *drbg, uint8_t pub[RTMP_DH_KEY_SIZE]);
/* The peer's public value must pass CheckDHPublicKey; the 128-byte shared
 * secret, big-endian and right-aligned, in secret. */
bool RTMP_DHComputeSecret(RTMPDH *dh, mbedtls_ctr_drbg_context *drbg,
			  const uint8_t peer[RTMP_DH_KEY_SIZE], uint8_t secret[RTMP_DH_KEY_SIZE]);
/* 2 <= y <= p - 2; a y whose y^q mod p is not 1 is logged and accepted. */
bool CheckDHPublicKey(const mbedtls_mpi *y, const mbedtls_mpi *p, const mbedtls_mpi *q);
/* The same check on a 128-byte big-endian value against the group. */
bool RTMP_DHCheckPeerKey(const RTMPDH *dh, const uint8_t key[RTMP_DH_KEY_SIZE]);

/* size bytes from the session's CTR-DRBG; false (logged) when it fails. */
bool RTMP_RandomBytes(RTMPSession *r, void *out, size_t size);

#ifdef __cplusplus
}
#endif
