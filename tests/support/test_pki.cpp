/*
 * Builds the test certificates by running the openssl command in a temporary directory. Two
 * self-signed CAs come first, then server certificates signed by one or the other, differing in
 * the names and addresses they cover. A failing step throws, so a constructed TestPki has all of
 * its files.
 */
#include "tests/support/test_pki.h"

#include "tools/support/files.h"
#include "tools/support/subprocess.h"

#include <stdexcept>

namespace quarn::support {

namespace {

// Passes the arguments as a list, so the spaces in subject names need no quoting. A step that runs
// over 60 s counts as failed, just like a non-zero status.
void openssl(const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {"openssl"};
	argv.insert(argv.end(), args.begin(), args.end());
	CommandResult r = run_command(argv, std::chrono::seconds(60));
	if (r.timed_out || r.status != 0)
		throw std::runtime_error("TestPki: " + join_argv(argv) + " failed (" +
					 std::to_string(r.status) + "): " + r.err + r.out);
}

} // namespace

TestPki::TestPki() : m_dir("quarn-pki")
{
	// Both CAs must exist before any make_server call, which reads their key and certificate files
	// to sign.
	m_ca = make_ca("ca", "Quarn Test CA");
	m_untrusted_ca = make_ca("untrusted-ca", "Quarn Untrusted CA");
	const std::string localhost_san = "DNS:localhost,IP:127.0.0.1,DNS:127.0.0.1";
	m_localhost = make_server("localhost", m_ca, "localhost", localhost_san);
	m_other_host =
		make_server("other-host", m_ca, kOtherHost, std::string("DNS:") + kOtherHost);
	m_untrusted_localhost =
		make_server("untrusted-localhost", m_untrusted_ca, "localhost", localhost_san);
	m_loopback_address =
		make_server("loopback-address", m_ca, "Quarn loopback address", "IP:127.0.0.1");
	m_other_address = make_server("other-address", m_ca, "Quarn other address",
				      "DNS:localhost,IP:127.0.0.2");
}

CertAndKey TestPki::make_ca(const std::string &name, const std::string &cn)
{
	CertAndKey ca{m_dir / (name + ".crt"), m_dir / (name + ".key")};
	// With -x509, req writes a self-signed certificate instead of a request; -nodes leaves the key
	// unencrypted, so nothing prompts for a passphrase. Verifiers need CA:TRUE and keyCertSign to
	// accept this certificate as an issuer.
	openssl({"req",     "-x509",
		 "-newkey", "rsa:2048",
		 "-nodes",  "-sha256",
		 "-days",   "2",
		 "-keyout", ca.key.string(),
		 "-out",    ca.cert.string(),
		 "-subj",   "/O=Quarn Tests/CN=" + cn,
		 "-addext", "basicConstraints=critical,CA:TRUE",
		 "-addext", "keyUsage=critical,keyCertSign,cRLSign",
		 "-addext", "subjectKeyIdentifier=hash"});
	return ca;
}

CertAndKey TestPki::make_server(const std::string &name, const CertAndKey &ca,
				const std::string &cn, const std::string &san)
{
	CertAndKey leaf{m_dir / (name + ".crt"), m_dir / (name + ".key")};
	const auto csr = m_dir / (name + ".csr");
	const auto ext = m_dir / (name + ".ext");
	// The extensions go into a file for the signing step, because x509 -req does not copy them
	// from the request by default. Clients match the host against subjectAltName, so the san
	// argument, not the CN, decides which hosts a certificate is good for.
	write_file(ext, "basicConstraints=critical,CA:FALSE\n"
			"keyUsage=critical,digitalSignature,keyEncipherment\n"
			"extendedKeyUsage=serverAuth\n"
			"subjectKeyIdentifier=hash\n"
			"authorityKeyIdentifier=keyid\n"
			"subjectAltName=" +
				san + "\n");
	// Makes the server's key and a request signed with it; the CA then turns the request into a
	// certificate.
	openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-sha256", "-keyout",
		 leaf.key.string(), "-out", csr.string(), "-subj", "/O=Quarn Tests/CN=" + cn});
	openssl({"x509", "-req", "-sha256", "-days", "2", "-in", csr.string(), "-CA",
		 ca.cert.string(), "-CAkey", ca.key.string(), "-extfile", ext.string(), "-out",
		 leaf.cert.string()});
	return leaf;
}

} // namespace quarn::support
