/* The Diffie-Hellman exchange of encrypted sessions, on mbedTLS: the
 * 1024-bit MODP group of RFC 2409 (Second Oakley Group) with generator 2. */
#include "rtmp_handshake_crypto.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/dhm.h>
#include <util/bmem.h>

#include "rtmp_log.h"

/* 2^1024 - 2^960 - 1 + 2^64 * (floor(2^894 pi) + 129093). */
static const char oakley_group_2_prime[] = "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
					   "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
					   "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
					   "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
					   "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
					   "FFFFFFFFFFFFFFFF";

/* Asked of mbedTLS for the private value, which it keeps below p. */
#define PRIVATE_VALUE_BYTES 1024
/* A random private value gives an unusable public value with a chance of
 * about 2^-1000; a few more draws cover a failing random source too. */
#define KEY_ATTEMPTS 8

struct RTMPDH {
	mbedtls_dhm_context ctx;
	mbedtls_mpi q; /* (p - 1) / 2 */
};

RTMPDH *RTMP_DHCreate(void)
{
	RTMPDH *dh = bzalloc(sizeof(*dh));
	if (!dh)
		return NULL;
	mbedtls_dhm_init(&dh->ctx);
	mbedtls_mpi_init(&dh->q);

	mbedtls_mpi p, g;
	mbedtls_mpi_init(&p);
	mbedtls_mpi_init(&g);
	bool ok = mbedtls_mpi_read_string(&p, 16, oakley_group_2_prime) == 0 &&
		  mbedtls_mpi_lset(&g, 2) == 0 && mbedtls_dhm_set_group(&dh->ctx, &p, &g) == 0 &&
		  mbedtls_mpi_sub_int(&dh->q, &p, 1) == 0 && mbedtls_mpi_shift_r(&dh->q, 1) == 0 &&
		  dh->ctx.len == RTMP_DH_KEY_SIZE;
	mbedtls_mpi_free(&p);
	mbedtls_mpi_free(&g);
	if (!ok) {
		void *state = dh;
		RTMP_DHFree(&state);
		return NULL;
	}
	return dh;
}

void RTMP_DHFree(void **state)
{
	RTMPDH *dh = *state;
	if (!dh)
		return;
	mbedtls_dhm_free(&dh->ctx);
	mbedtls_mpi_free(&dh->q);
	bfree(dh);
	*state = NULL;
}

bool CheckDHPublicKey(const mbedtls_mpi *y, const mbedtls_mpi *p, const mbedtls_mpi *q)
{
	if (mbedtls_mpi_cmp_int(y, 2) < 0) {
		RTMP_Log(RTMP_LOGERROR, "DH public key must be at least 2");
		return false;
	}

	mbedtls_mpi bound, power;
	mbedtls_mpi_init(&bound);
	mbedtls_mpi_init(&power);
	bool ok = mbedtls_mpi_sub_int(&bound, p, 2) == 0;
	if (ok && mbedtls_mpi_cmp_mpi(y, &bound) > 0) {
		RTMP_Log(RTMP_LOGERROR, "DH public key must be at most p-2");
		ok = false;
	} else if (ok) {
		/* A value outside the prime-order subgroup still yields a shared
		 * secret; peers differ in whether they insist on the test. */
		if (mbedtls_mpi_exp_mod(&power, y, q, p, NULL) != 0 ||
		    mbedtls_mpi_cmp_int(&power, 1) != 0)
			RTMP_Log(RTMP_LOGWARNING, "DH public key does not fulfill y^q mod p = 1");
	}
	mbedtls_mpi_free(&bound);
	mbedtls_mpi_free(&power);
	return ok;
}

bool RTMP_DHCheckPeerKey(const RTMPDH *dh, const uint8_t key[RTMP_DH_KEY_SIZE])
{
	mbedtls_mpi y;
	mbedtls_mpi_init(&y);
	bool ok = mbedtls_mpi_read_binary(&y, key, RTMP_DH_KEY_SIZE) == 0 &&
		  CheckDHPublicKey(&y, &dh->ctx.P, &dh->q);
	mbedtls_mpi_free(&y);
	return ok;
}

bool RTMP_DHGenerateKey(RTMPDH *dh, mbedtls_ctr_drbg_context *drbg, uint8_t pub[RTMP_DH_KEY_SIZE])
{
	for (int attempt = 0; attempt < KEY_ATTEMPTS; attempt++) {
		if (mbedtls_dhm_make_public(&dh->ctx, PRIVATE_VALUE_BYTES, pub, RTMP_DH_KEY_SIZE,
					    mbedtls_ctr_drbg_random, drbg) != 0)
			continue;
		if (CheckDHPublicKey(&dh->ctx.GX, &dh->ctx.P, &dh->q))
			return true;
	}
	return false;
}

bool RTMP_DHComputeSecret(RTMPDH *dh, mbedtls_ctr_drbg_context *drbg,
			  const uint8_t peer[RTMP_DH_KEY_SIZE], uint8_t secret[RTMP_DH_KEY_SIZE])
{
	if (!RTMP_DHCheckPeerKey(dh, peer))
		return false;
	uint8_t unpadded[RTMP_DH_KEY_SIZE];
	size_t length = 0;
	if (mbedtls_dhm_read_public(&dh->ctx, peer, RTMP_DH_KEY_SIZE) != 0 ||
	    mbedtls_dhm_calc_secret(&dh->ctx, unpadded, sizeof(unpadded), &length,
				    mbedtls_ctr_drbg_random, drbg) != 0)
		return false;
	/* mbedTLS drops leading zero bytes of the secret; the keys derive from
	 * all 128 bytes. */
	return mbedtls_mpi_write_binary(&dh->ctx.K, secret, RTMP_DH_KEY_SIZE) == 0;
}
