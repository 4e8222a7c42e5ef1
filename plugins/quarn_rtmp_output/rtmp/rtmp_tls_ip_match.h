/* TLS to a server named by its IP address. The TLS library matches a
 * certificate's names (subjectAltName dNSName entries, else the common name)
 * against the host it is given; a certificate names an address in its
 * iPAddress entries instead, which only a check of our own compares. */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RTMPTlsAddress {
	size_t length; /* 4 (IPv4) or 16 (IPv6) */
	unsigned char bytes[16];
} RTMPTlsAddress;

/* True when host (as the URL writes it: an IPv6 address in brackets) is an
 * IPv4 or IPv6 address; fills *address with its bytes. */
bool RTMP_TLS_HostAddress(const char *host, RTMPTlsAddress *address);

/* True when one of the certificate's subjectAltName iPAddress entries is
 * that address. */
bool RTMP_TLS_CertNamesAddress(const mbedtls_x509_crt *crt, const RTMPTlsAddress *address);

/* Makes the handshake of ssl require that the server's certificate names
 * *address (which must stay valid during the handshake); every other check
 * of the chain stays. A certificate without the entry fails verification
 * as one for another name does. With null, the requirement is removed. */
void RTMP_TLS_ExpectAddress(mbedtls_ssl_context *ssl, const RTMPTlsAddress *address);

#ifdef __cplusplus
}
#endif
