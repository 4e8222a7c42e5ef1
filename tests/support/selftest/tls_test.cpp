/*
 * Checks the test certificates with two TLS stacks, openssl's client and mbedTLS, then publishes a
 * stream over TLS and looks for it in the server's recordings. The tests share one PKI and one
 * nginx, created at suite setup. The publishing test stops that server to complete the recording,
 * so it has to come after the tests that connect.
 */
#include "ffmpeg_publisher.h"
#include "tools/support/nginx_rtmp.h"
#include "tests/support/test_pki.h"

#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

using namespace quarn::support;
using namespace std::chrono_literals;
using quarn::support::selftest::publish_with_ffmpeg;

namespace {

// One PKI and one nginx with three TLS fronts for the whole suite: keys
// take a moment to make.
class TlsFrontTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		pki = new TestPki();
		NginxRtmpOptions o;
		// The order fixes the front numbers that the tests use: 0 is localhost, 1 the other host,
		// 2 the untrusted localhost.
		o.tls_fronts = {pki->localhost().front(), pki->other_host().front(),
				pki->untrusted_localhost().front()};
		nginx = new NginxRtmp(o);
	}
	static void TearDownTestSuite()
	{
		// The server goes first, since its fronts were given key and certificate paths that belong
		// to the PKI.
		delete nginx;
		delete pki;
	}
	static TestPki *pki;
	static NginxRtmp *nginx;
};
TestPki *TlsFrontTest::pki;
NginxRtmp *TlsFrontTest::nginx;

// mbedTLS's verdict on a certificate file for a host name against a CA file.
uint32_t mbedtls_verify(const std::filesystem::path &cert, const std::filesystem::path &ca,
			const char *host)
{
	mbedtls_x509_crt chain, roots;
	mbedtls_x509_crt_init(&chain);
	mbedtls_x509_crt_init(&roots);
	// Zero means valid. Starting with all bits set keeps a file that fails to parse from reading
	// as a valid certificate.
	uint32_t flags = 0xffffffff;
	if (mbedtls_x509_crt_parse_file(&chain, cert.c_str()) == 0 &&
	    mbedtls_x509_crt_parse_file(&roots, ca.c_str()) == 0)
		mbedtls_x509_crt_verify(&chain, &roots, nullptr, host, &flags, nullptr, nullptr);
	mbedtls_x509_crt_free(&chain);
	mbedtls_x509_crt_free(&roots);
	return flags;
}

} // namespace

TEST_F(TlsFrontTest, HandshakeVerifiesOnlyWithTheRightCaAndName)
{
	// The failing rows each have one cause: front 0 with the untrusted CA fails on trust alone,
	// front 1 asked for "localhost" on the name alone. The passing rows show that the same fronts
	// work with the right pair.
	struct Case {
		size_t front;
		std::filesystem::path ca;
		const char *host;
		bool ok;
	} cases[] = {
		{0, pki->ca_cert(), "localhost", true},
		{0, pki->ca_cert(), "127.0.0.1", true},
		{0, pki->untrusted_ca_cert(), "localhost", false},
		{1, pki->ca_cert(), "localhost", false},
		{1, pki->ca_cert(), TestPki::kOtherHost, true},
		{2, pki->ca_cert(), "localhost", false},
		{2, pki->untrusted_ca_cert(), "localhost", true},
	};
	for (const auto &c : cases) {
		// Without -verify_return_error, s_client would carry on after a failed verification and
		// its exit status would not tell the cases apart.
		std::vector<std::string> argv = {"openssl",
						 "s_client",
						 "-connect",
						 "127.0.0.1:" +
							 std::to_string(nginx->tls_port(c.front)),
						 "-CAfile",
						 c.ca.string(),
						 "-verify_return_error",
						 "-brief"};
		// An address is matched against the certificate's IP entries, and SNI carries only DNS
		// names, so this case sends no -servername.
		if (std::string(c.host) == "127.0.0.1") {
			argv.insert(argv.end(), {"-verify_ip", c.host});
		} else {
			argv.insert(argv.end(),
				    {"-servername", c.host, "-verify_hostname", c.host});
		}
		CommandResult r = run_command(argv, 20s);
		EXPECT_EQ(r.status == 0, c.ok) << join_argv(argv) << "\n" << r.err;
	}
}

TEST_F(TlsFrontTest, CertificatesSatisfyMbedTls)
{
	EXPECT_EQ(mbedtls_verify(pki->localhost().cert, pki->ca_cert(), "localhost"), 0u);
	EXPECT_EQ(mbedtls_verify(pki->localhost().cert, pki->ca_cert(), "127.0.0.1"), 0u);
	// Tests the particular flag, so that a rejection for some other reason, such as expiry, does
	// not count.
	EXPECT_NE(mbedtls_verify(pki->localhost().cert, pki->untrusted_ca_cert(), "localhost") &
			  MBEDTLS_X509_BADCERT_NOT_TRUSTED,
		  0u);
	EXPECT_NE(mbedtls_verify(pki->other_host().cert, pki->ca_cert(), "localhost") &
			  MBEDTLS_X509_BADCERT_CN_MISMATCH,
		  0u);
	EXPECT_EQ(mbedtls_verify(pki->other_host().cert, pki->ca_cert(), TestPki::kOtherHost), 0u);
}

TEST_F(TlsFrontTest, PublishThroughTheFrontIsRecorded)
{
	CommandResult r = publish_with_ffmpeg(nginx->tls_url(0, "127.0.0.1") + "/overtls", 1);
	ASSERT_EQ(r.status, 0) << r.err;
	// The recording is complete once the server has seen the client go.
	nginx->stop();
	EXPECT_EQ(nginx->recording_names(), std::vector<std::string>{"overtls"});
	// A low bar that rules out a recording with little more than headers.
	EXPECT_GT(nginx->read_recording("overtls").size(), 1000u);
}
