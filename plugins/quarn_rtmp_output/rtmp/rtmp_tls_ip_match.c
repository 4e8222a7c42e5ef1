#include "rtmp_tls_ip_match.h"

#include <string.h>

#include <mbedtls/asn1.h>
#include <mbedtls/x509.h>

#include "socket_compat.h"

/* A general name of kind iPAddress: context-specific, primitive, tag 7. */
#define SAN_IP_ADDRESS (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7)

/* Long enough for any IPv6 text, brackets included. */
#define ADDRESS_TEXT_MAX 64

bool RTMP_TLS_HostAddress(const char *host, RTMPTlsAddress *address)
{
	char text[ADDRESS_TEXT_MAX];
	size_t length = host ? strlen(host) : 0;
	if (length == 0 || length >= sizeof(text))
		return false;
	if (host[0] == '[') {
		if (length < 3 || host[length - 1] != ']')
			return false;
		memcpy(text, host + 1, length - 2);
		text[length - 2] = '\0';
	} else {
		memcpy(text, host, length + 1);
	}

	memset(address, 0, sizeof(*address));
	if (inet_pton(AF_INET, text, address->bytes) == 1) {
		address->length = 4;
		return true;
	}
	if (inet_pton(AF_INET6, text, address->bytes) == 1) {
		address->length = 16;
		return true;
	}
	return false;
}

bool RTMP_TLS_CertNamesAddress(const mbedtls_x509_crt *crt, const RTMPTlsAddress *address)
{
	for (const mbedtls_x509_sequence *name = &crt->subject_alt_names; name; name = name->next) {
		const mbedtls_x509_buf *entry = &name->buf;
		if (entry->tag == SAN_IP_ADDRESS && entry->p && entry->len == address->length &&
		    memcmp(entry->p, address->bytes, address->length) == 0)
			return true;
	}
	return false;
}

/* Called for every certificate of the chain, the server's own last (depth
 * 0); only that one must name the address. The library turns a set flag
 * into its certificate verification failure, with the flag's text. */
static int verify_address(void *param, mbedtls_x509_crt *crt, int depth, uint32_t *flags)
{
	const RTMPTlsAddress *address = param;
	if (depth == 0 && !RTMP_TLS_CertNamesAddress(crt, address))
		*flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
	return 0;
}

void RTMP_TLS_ExpectAddress(mbedtls_ssl_context *ssl, const RTMPTlsAddress *address)
{
	if (address)
		mbedtls_ssl_set_verify(ssl, verify_address, (void *)address);
	else
		mbedtls_ssl_set_verify(ssl, NULL, NULL);
}
