/*
 * The system's trusted root certificates, for verifying TLS servers: the
 * certificate store "ROOT" through CryptoAPI on Windows (the current user's
 * view of the trusted roots), the system's CA bundle elsewhere.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One certificate (DER, Windows) or one bundle of them (PEM text whose
 * length counts its terminating NUL, POSIX), as the TLS library parses
 * them. */
typedef void (*net_trusted_root_fn)(void *context, const unsigned char *data, size_t length);

/* Hands every trusted root to add, in the store's order. 0 when the store
 * was opened (also when it holds nothing), else the system's error code
 * (net_error_text knows it). */
int net_each_trusted_root(net_trusted_root_fn add, void *context);

#ifdef __cplusplus
}
#endif
