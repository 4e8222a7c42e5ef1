// RTMPS on Windows trusts the system's roots: the certificate store "ROOT"
// as CryptoAPI gives it, read when the session is set up. A server whose
// certificate chains to a CA in that store is accepted; one signed by
// another CA is refused with the certificate check's failure (-0x2700) and
// its log line; SSL_CERT_FILE, when set, takes the store's place. The test
// CA goes into the current user's ROOT store for the test and out again
// (under Wine: a real Windows asks the user before a root is added).
#include <gtest/gtest.h>

#include "net_trusted_roots.h"
#include "rtmp_client.h"
#include "rtmp_log.h"
#include "tests/support/log_capture.h"
#include "tests/support/peer_broker_client.h"
#include "tests/support/tcp_pair.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using quarn::test::host_path;
using quarn::test::PeerBroker;

namespace {

constexpr int kCertVerifyFailed = -0x2700;

std::vector<BYTE> der_of_pem_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	DWORD size = 0;
	if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
				  nullptr))
		return {};
	std::vector<BYTE> der(size);
	CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
			     nullptr);
	der.resize(size);
	return der;
}

// A CA in the current user's ROOT store while the object lives. The store
// is closed after each change: Wine writes a store's changes to the
// registry, where the next opening reads them, only when it is closed.
class TrustedRoot {
public:
	explicit TrustedRoot(const std::vector<BYTE> &der) : m_der(der)
	{
		HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
		if (!store)
			return;
		m_added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
							   (DWORD)der.size(),
							   CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
		CertCloseStore(store, 0);
	}
	~TrustedRoot()
	{
		if (!m_added)
			return;
		PCCERT_CONTEXT mine = CertCreateCertificateContext(X509_ASN_ENCODING, m_der.data(),
								   (DWORD)m_der.size());
		HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
		if (store && mine) {
			PCCERT_CONTEXT found = CertFindCertificateInStore(
				store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr);
			if (found)
				CertDeleteCertificateFromStore(found); // frees it too
		}
		if (mine)
			CertFreeCertificateContext(mine);
		if (store)
			CertCloseStore(store, 0);
	}
	bool added() const { return m_added; }

private:
	std::vector<BYTE> m_der;
	bool m_added = false;
};

bool among_trusted_roots(const std::vector<BYTE> &der)
{
	struct Search {
		const std::vector<BYTE> *der;
		bool found;
	} search{&der, false};
	net_each_trusted_root(
		[](void *context, const unsigned char *data, size_t length) {
			auto *s = static_cast<Search *>(context);
			if (length == s->der->size() && std::memcmp(data, s->der->data(), length) == 0)
				s->found = true;
		},
		&search);
	return search.found;
}

// SSL_CERT_FILE as the C library sees it (mbedTLS reads it with getenv).
void set_cert_file(const std::string &path)
{
	_putenv_s("SSL_CERT_FILE", path.c_str());
	_putenv_s("SSL_CERT_DIR", "");
}

struct SessionDeleter {
	void operator()(RTMPSession *r) const
	{
		RTMP_CloseSession(r);
		RTMP_ResetLink(r);
		RTMP_TLS_Release(r);
		delete r;
	}
};

// Sets a session up (the trusted roots are read now) and connects it: the
// TLS handshake, the RTMP handshake and connect. The session's last error
// tells why it failed.
std::unique_ptr<RTMPSession, SessionDeleter> connect_to(const std::string &url, bool &connected)
{
	std::unique_ptr<RTMPSession, SessionDeleter> r(new RTMPSession);
	RTMP_SessionInit(r.get());
	r->link.timeout = 10;
	connected = RTMP_ApplyURL(r.get(), url.c_str());
	RTMP_SetPublishMode(r.get());
	RTMP_AppendStream(r.get(), "roots");
	connected = connected && RTMP_Connect(r.get());
	return r;
}

} // namespace

TEST(TlsRoots, TheRootStoreIsTrustedAndSslCertFileComesFirst)
{
	std::string why;
	if (PeerBroker::address(&why).empty())
		GTEST_SKIP() << why;
	PeerBroker broker;
	PeerBroker::Server trusted = broker.rtmp_server("tls");
	PeerBroker::Server other = broker.rtmp_server("tls-untrusted");
	const std::string trusted_url = "rtmps://localhost:" + std::to_string(trusted.port) + "/live";
	const std::string other_url = "rtmps://localhost:" + std::to_string(other.port) + "/live";
	std::vector<BYTE> ca = der_of_pem_file(host_path(broker.ca()));
	ASSERT_FALSE(ca.empty());
	set_cert_file("");

	bool connected = false;
	{
		quarn::test::LogCapture log;
		auto r = connect_to(trusted_url, connected);
		EXPECT_FALSE(connected) << "the test CA is not among the roots yet";
		EXPECT_EQ(r->last_error_code, kCertVerifyFailed);
		EXPECT_TRUE(log.contains("Cert verify failed")) << log.all();
	}

	TrustedRoot root(ca);
	ASSERT_TRUE(root.added());
	ASSERT_TRUE(among_trusted_roots(ca)) << "the socket layer reads the store";
	{
		auto r = connect_to(trusted_url, connected);
		EXPECT_TRUE(connected) << "last error " << r->last_error_code;
	}
	{
		auto r = connect_to(other_url, connected);
		EXPECT_FALSE(connected) << "a certificate of another CA";
		EXPECT_EQ(r->last_error_code, kCertVerifyFailed);
	}

	// SSL_CERT_FILE replaces the store: with only the other CA in it, the
	// server the store trusts is refused and the other one accepted.
	set_cert_file(host_path(broker.ca(true)));
	{
		auto r = connect_to(trusted_url, connected);
		EXPECT_FALSE(connected);
		EXPECT_EQ(r->last_error_code, kCertVerifyFailed);
	}
	{
		auto r = connect_to(other_url, connected);
		EXPECT_TRUE(connected) << "last error " << r->last_error_code;
	}
	set_cert_file("");
}
