// The TLS layer over a non-blocking socket that fills: after "want write"
// mbedTLS holds a record of the bytes it was first given, and the caller's
// next offer (the same first byte, often more bytes, as a write buffer that
// grew meanwhile offers them) must be answered with exactly that record's
// count. A TLS server of the test's own reads slowly behind tiny buffers and
// compares every byte with what the client meant to send.
#include "tests/support/session_fixture.h"
#include "tests/support/small_tcp_pair.h"
#include "tests/support/test_pki.h"

#include "rtmp_stack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace quarn::rtmp_test;

namespace {

constexpr int kTinyBuffer = 4096;

Bytes noise(size_t n)
{
	Bytes b(n);
	uint32_t x = 0x12345678;
	for (auto &byte : b) {
		x = x * 1103515245u + 12345u;
		byte = uint8_t(x >> 24);
	}
	return b;
}

// A blocking TLS server on one accepted socket: handshakes, then reads in
// small pieces with a pause between them until the client closes.
class SlowTlsServer {
public:
	SlowTlsServer(int fd, const quarn::support::CertAndKey &identity) : m_fd(fd)
	{
		mbedtls_ssl_init(&m_ssl);
		mbedtls_ssl_config_init(&m_conf);
		mbedtls_x509_crt_init(&m_cert);
		mbedtls_pk_init(&m_key);
		mbedtls_entropy_init(&m_entropy);
		mbedtls_ctr_drbg_init(&m_drbg);
		m_net.fd = fd;
		m_ok = mbedtls_ctr_drbg_seed(&m_drbg, mbedtls_entropy_func, &m_entropy, nullptr,
					     0) == 0 &&
		       mbedtls_x509_crt_parse_file(&m_cert, identity.cert.c_str()) == 0 &&
		       mbedtls_pk_parse_keyfile(&m_key, identity.key.c_str(), nullptr) == 0 &&
		       mbedtls_ssl_config_defaults(&m_conf, MBEDTLS_SSL_IS_SERVER,
						   MBEDTLS_SSL_TRANSPORT_STREAM,
						   MBEDTLS_SSL_PRESET_DEFAULT) == 0;
		if (!m_ok)
			return;
		mbedtls_ssl_conf_rng(&m_conf, mbedtls_ctr_drbg_random, &m_drbg);
		m_ok = mbedtls_ssl_conf_own_cert(&m_conf, &m_cert, &m_key) == 0 &&
		       mbedtls_ssl_setup(&m_ssl, &m_conf) == 0;
		mbedtls_ssl_set_bio(&m_ssl, &m_net, mbedtls_net_send, mbedtls_net_recv, nullptr);
		m_thread = std::thread([this] { run(); });
	}
	~SlowTlsServer()
	{
		if (m_thread.joinable())
			m_thread.join();
		mbedtls_ssl_free(&m_ssl);
		mbedtls_ssl_config_free(&m_conf);
		mbedtls_x509_crt_free(&m_cert);
		mbedtls_pk_free(&m_key);
		mbedtls_ctr_drbg_free(&m_drbg);
		mbedtls_entropy_free(&m_entropy);
		close(m_fd);
	}
	bool ok() const { return m_ok; }
	// What arrived, once the client closed (or the read failed).
	const Bytes &received()
	{
		if (m_thread.joinable())
			m_thread.join();
		return m_received;
	}
	int handshake_result() const { return m_handshake; }

private:
	void run()
	{
		do {
			m_handshake = mbedtls_ssl_handshake(&m_ssl);
		} while (m_handshake == MBEDTLS_ERR_SSL_WANT_READ ||
			 m_handshake == MBEDTLS_ERR_SSL_WANT_WRITE);
		if (m_handshake != 0)
			return;
		unsigned char buf[512];
		for (;;) {
			int n = mbedtls_ssl_read(&m_ssl, buf, sizeof(buf));
			if (n <= 0)
				break;
			m_received.insert(m_received.end(), buf, buf + n);
			std::this_thread::sleep_for(std::chrono::microseconds(300));
		}
	}

	int m_fd;
	bool m_ok = false;
	int m_handshake = -1;
	mbedtls_net_context m_net{};
	mbedtls_ssl_context m_ssl;
	mbedtls_ssl_config m_conf;
	mbedtls_x509_crt m_cert;
	mbedtls_pk_context m_key;
	mbedtls_entropy_context m_entropy;
	mbedtls_ctr_drbg_context m_drbg;
	Bytes m_received;
	std::thread m_thread;
};

// A loopback TCP connection whose sender and receiver buffers are tiny, so
// that a non-blocking send fills them within a few kilobytes.
void tiny_loopback_pair(int *client, int *server)
{
	int fds[2];
	ASSERT_TRUE(quarn::test::small_tcp_pair(fds, kTinyBuffer, kTinyBuffer));
	*client = fds[0];
	*server = fds[1];
	set_receive_timeout(*client, 5000);
	set_receive_timeout(*server, 5000);
}

} // namespace

TEST(TlsSend, RetryAfterWantWriteRepeatsExactlyThePendingRecord)
{
	quarn::support::TestPki pki;
	std::string ca = pki.ca_cert().string();
	setenv("SSL_CERT_FILE", ca.c_str(), 1);
	SessionPtr r = make_session();
	unsetenv("SSL_CERT_FILE");

	int client = -1, server = -1;
	ASSERT_NO_FATAL_FAILURE(tiny_loopback_pair(&client, &server));
	SlowTlsServer peer(server, pki.localhost());
	ASSERT_TRUE(peer.ok());

	static const char host[] = "localhost";
	r->link.hostname = AmfString{host, int32_t(sizeof(host) - 1)};
	r->sock_buf.socket = client;
	ASSERT_TRUE(RTMP_TLS_Connect(r.get()));
	ASSERT_EQ(RTMP_SocketSetNonBlocking(r.get(), true), 0);

	// As a write buffer drains: a first offer of what is there, and after
	// "would block" a larger offer from the same first byte, because more
	// was appended meanwhile (what the layer's contract allows).
	constexpr int kFirstOffer = 1000;
	constexpr int kRetryOffer = 6000;
	const Bytes data = noise(192 * 1024);
	RTMPLayer *tls = RTMP_StackBelowSendPath(r.get());
	ASSERT_EQ(tls, &r->stack.tls);

	size_t offset = 0;
	bool retry = false;
	int small_blocks = 0;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (offset < data.size()) {
		ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "sent " << offset;
		int offer = int(
			std::min<size_t>(data.size() - offset, retry ? kRetryOffer : kFirstOffer));
		RTMPIoResult res = RTMPLayer_Send(
			tls, reinterpret_cast<const char *>(data.data()) + offset, offer);
		if (res.status == RTMP_IO_DONE) {
			ASSERT_GT(res.n, 0);
			ASSERT_LE(res.n, offer);
			offset += size_t(res.n);
			retry = false;
			continue;
		}
		ASSERT_EQ(res.status, RTMP_IO_WOULD_BLOCK) << "code " << res.code;
		if (!retry)
			small_blocks++;
		retry = true;
		pollfd p{client, POLLOUT, 0};
		poll(&p, 1, 100);
	}
	// The test's premise: the socket did push back on small offers.
	EXPECT_GT(small_blocks, 0);

	RTMP_TLS_Close(&r->sock_buf);
	shutdown(client, SHUT_WR);
	const Bytes &got = peer.received();
	ASSERT_EQ(peer.handshake_result(), 0);
	ASSERT_EQ(got.size(), data.size());
	size_t first_difference = 0;
	while (first_difference < got.size() && got[first_difference] == data[first_difference])
		first_difference++;
	EXPECT_EQ(first_difference, data.size()) << "the stream differs from this byte on";
}
