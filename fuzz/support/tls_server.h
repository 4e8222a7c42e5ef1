// The server's side of TLS for fuzz peers: one identity for the process (an
// RSA key and a certificate for "localhost", signed by itself), written to a
// file that the client's sessions trust as their only root, and a TLS
// connection over the peer's end of a socket pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "trickle_reader.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

namespace quarn::fuzz {

// The host name the certificate names.
constexpr const char *kTlsHost = "localhost";

class TlsIdentity {
public:
	// Made once; aborts when mbedTLS cannot make it.
	static const TlsIdentity &get();
	// The certificate in PEM, in a file of its own for the process.
	const std::string &root_file() const { return m_root_file; }

	mbedtls_x509_crt *certificate() const { return &m_cert; }
	mbedtls_pk_context *key() const { return &m_key; }

private:
	TlsIdentity();
	mutable mbedtls_pk_context m_key;
	mutable mbedtls_x509_crt m_cert;
	std::string m_root_file;
};

// The socket under a server connection and how it is read.
struct BioInput {
	int fd;
	TrickleReader reader;
};

// A server connection on `fd` (blocking, with time-outs of its own).
class TlsServerConnection {
public:
	explicit TlsServerConnection(int fd);
	~TlsServerConnection();
	TlsServerConnection(const TlsServerConnection &) = delete;
	TlsServerConnection &operator=(const TlsServerConnection &) = delete;

	// 0 once the handshake is done, else mbedTLS's code.
	int handshake();
	// As mbedtls_ssl_read: bytes, 0 at the end, negative on a failure.
	int read(uint8_t *data, size_t size);
	// Writes every byte as records of at most `record` bytes; false when
	// the connection failed.
	bool write(const uint8_t *data, size_t size, size_t record = 16384);

private:
	mbedtls_ssl_config m_conf;
	mbedtls_ssl_context m_ssl;
	BioInput m_bio;
};

} // namespace quarn::fuzz
