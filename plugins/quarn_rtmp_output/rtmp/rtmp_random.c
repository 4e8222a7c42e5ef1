/* Random bytes for the protocol (handshake filler, challenges, nonces) from
 * the session's CTR-DRBG, the generator that TLS uses as well. */
#include "rtmp_handshake_crypto.h"

#include <mbedtls/ctr_drbg.h>

#include "rtmp_log.h"

bool RTMP_RandomBytes(RTMPSession *r, void *out, size_t size)
{
	unsigned char *p = out;
	if (!r->tls) {
		RTMP_Log(RTMP_LOGERROR, "%s, the session has no random generator",
			 "RTMP_RandomBytes");
		return false;
	}
	while (size > 0) {
		size_t piece =
			size < MBEDTLS_CTR_DRBG_MAX_REQUEST ? size : MBEDTLS_CTR_DRBG_MAX_REQUEST;
		int result = mbedtls_ctr_drbg_random(&r->tls->ctr_drbg, p, piece);
		if (result != 0) {
			RTMP_Log(RTMP_LOGERROR, "%s, random generator failed: -0x%x",
				 "RTMP_RandomBytes", (unsigned int)-result);
			return false;
		}
		p += piece;
		size -= piece;
	}
	return true;
}
