/* Base64 (standard alphabet, with padding) through mbedTLS. */
#include "rtmp_client.h"

#include <mbedtls/base64.h>

#include "rtmp_log.h"

bool b64enc(const unsigned char *input, int length, char *output, int size)
{
	size_t written = 0;
	if (length < 0 || size <= 0 ||
	    mbedtls_base64_encode((unsigned char *)output, (size_t)size, &written, input,
				  (size_t)length) != 0) {
		RTMP_Log(RTMP_LOGDEBUG, "%s, error", "b64enc");
		if (size > 0)
			output[0] = '\0';
		return false;
	}
	/* mbedTLS leaves room for the terminator and writes it; say so. */
	output[written < (size_t)size ? written : (size_t)size - 1] = '\0';
	return true;
}
