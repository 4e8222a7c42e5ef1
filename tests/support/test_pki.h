// A throw-away PKI made with the openssl command: a trusted test CA with
// server certificates for "localhost", for another name and for addresses,
// and a second, untrusted CA with its own "localhost" certificate. Clients trust the test
// CA through SSL_CERT_FILE=ca_cert().
#pragma once

#include "tools/support/nginx_rtmp.h"
#include "tools/support/temp_dir.h"

#include <filesystem>
#include <map>
#include <string>

namespace quarn::support {

struct CertAndKey {
	std::filesystem::path cert; // PEM, the leaf certificate
	std::filesystem::path key;  // PEM private key

	TlsFront front() const { return TlsFront{cert, key}; }
};

class TestPki {
public:
	// The name the "other name" certificate is issued for (never resolvable).
	static constexpr const char *kOtherHost = "wrong-host.quarn.test";

	// Makes every key and certificate (RSA 2048, valid for two days) in a
	// temp dir of its own; throws std::runtime_error with openssl's output
	// when a step fails.
	TestPki();

	const std::filesystem::path &ca_cert() const { return m_ca.cert; }
	const std::filesystem::path &untrusted_ca_cert() const { return m_untrusted_ca.cert; }

	// Signed by the test CA for DNS "localhost" and 127.0.0.1 (as an IP
	// address and, for TLS stacks that only match DNS names, as a DNS name).
	const CertAndKey &localhost() const { return m_localhost; }
	// Signed by the test CA for kOtherHost only.
	const CertAndKey &other_host() const { return m_other_host; }
	// "localhost" and 127.0.0.1 again, but signed by the untrusted CA.
	const CertAndKey &untrusted_localhost() const { return m_untrusted_localhost; }
	// Signed by the test CA for the address 127.0.0.1 only (an iPAddress
	// entry, no name), and for "localhost" and the address 127.0.0.2 (so
	// not for 127.0.0.1).
	const CertAndKey &loopback_address() const { return m_loopback_address; }
	const CertAndKey &other_address() const { return m_other_address; }

	// Environment for a client that trusts the test CA.
	std::map<std::string, std::string> trust_env() const
	{
		return {{"SSL_CERT_FILE", ca_cert().string()}};
	}

	const std::filesystem::path &dir() const { return m_dir.path(); }

private:
	CertAndKey make_ca(const std::string &name, const std::string &cn);
	CertAndKey make_server(const std::string &name, const CertAndKey &ca, const std::string &cn,
			       const std::string &san);

	TempDir m_dir;
	CertAndKey m_ca, m_untrusted_ca, m_localhost, m_other_host, m_untrusted_localhost;
	CertAndKey m_loopback_address, m_other_address;
};

} // namespace quarn::support
