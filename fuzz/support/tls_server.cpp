#include "tls_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mbedtls/rsa.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/x509_crt.h>

namespace quarn::fuzz {
namespace {

constexpr int kWaitMs = 5000;

struct Random {
	mbedtls_entropy_context entropy;
	mbedtls_ctr_drbg_context drbg;
	Random()
	{
		mbedtls_entropy_init(&entropy);
		mbedtls_ctr_drbg_init(&drbg);
		static const unsigned char personal[] = "quarn fuzz peer";
		if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, personal,
					  sizeof(personal)) != 0)
			std::abort();
	}
};

// One generator for the process; mbedTLS's generator is not thread-safe,
// and only the peer threads (one at a time) and the set-up use it.
Random &random_source()
{
	static Random random;
	return random;
}

int bio_send(void *ctx, const unsigned char *data, size_t size)
{
	int fd = static_cast<BioInput *>(ctx)->fd;
	pollfd p{fd, POLLOUT, 0};
	if (poll(&p, 1, kWaitMs) <= 0)
		return MBEDTLS_ERR_NET_SEND_FAILED;
	ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
	if (n >= 0)
		return int(n);
	return errno == EAGAIN ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
}

int bio_recv(void *ctx, unsigned char *data, size_t size)
{
	auto *in = static_cast<BioInput *>(ctx);
	ssize_t n = in->reader.recv(in->fd, data, size);
	if (n >= 0)
		return int(n);
	return errno == ETIMEDOUT ? MBEDTLS_ERR_SSL_TIMEOUT : MBEDTLS_ERR_NET_RECV_FAILED;
}

} // namespace

const TlsIdentity &TlsIdentity::get()
{
	static TlsIdentity identity;
	return identity;
}

TlsIdentity::TlsIdentity()
{
	Random &random = random_source();
	mbedtls_pk_init(&m_key);
	mbedtls_x509_crt_init(&m_cert);
	// RSA: the client's side of the handshake, which runs for every input,
	// then only verifies with the public key, the cheapest check there is.
	if (mbedtls_pk_setup(&m_key, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0 ||
	    mbedtls_rsa_gen_key(mbedtls_pk_rsa(m_key), mbedtls_ctr_drbg_random, &random.drbg,
				2048, 65537) != 0)
		std::abort();

	mbedtls_x509write_cert writer;
	mbedtls_x509write_crt_init(&writer);
	mbedtls_mpi serial;
	mbedtls_mpi_init(&serial);
	mbedtls_mpi_lset(&serial, 1);
	mbedtls_x509write_crt_set_version(&writer, MBEDTLS_X509_CRT_VERSION_3);
	mbedtls_x509write_crt_set_serial(&writer, &serial);
	mbedtls_x509write_crt_set_md_alg(&writer, MBEDTLS_MD_SHA256);
	mbedtls_x509write_crt_set_subject_key(&writer, &m_key);
	mbedtls_x509write_crt_set_issuer_key(&writer, &m_key);
	std::string name = std::string("CN=") + kTlsHost;
	if (mbedtls_x509write_crt_set_subject_name(&writer, name.c_str()) != 0 ||
	    mbedtls_x509write_crt_set_issuer_name(&writer, name.c_str()) != 0 ||
	    mbedtls_x509write_crt_set_validity(&writer, "20200101000000", "20491231235959") != 0 ||
	    mbedtls_x509write_crt_set_basic_constraints(&writer, 1, 0) != 0)
		std::abort();
	unsigned char pem[4096];
	if (mbedtls_x509write_crt_pem(&writer, pem, sizeof(pem), mbedtls_ctr_drbg_random,
				      &random.drbg) != 0)
		std::abort();
	mbedtls_x509write_crt_free(&writer);
	mbedtls_mpi_free(&serial);
	size_t pem_len = std::strlen(reinterpret_cast<char *>(pem)) + 1;
	if (mbedtls_x509_crt_parse(&m_cert, pem, pem_len) != 0)
		std::abort();

	char path[] = "/tmp/quarn-fuzz-root-XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0)
		std::abort();
	bool written = write(fd, pem, pem_len - 1) == ssize_t(pem_len - 1);
	close(fd);
	if (!written)
		std::abort();
	m_root_file = path;
	// The file is read once, when the client's sessions load their roots;
	// it goes when the process does.
	static std::string to_remove;
	to_remove = m_root_file;
	std::atexit([] { unlink(to_remove.c_str()); });
}

TlsServerConnection::TlsServerConnection(int fd) : m_bio{fd, TrickleReader(kWaitMs)}
{
	const TlsIdentity &id = TlsIdentity::get();
	mbedtls_ssl_config_init(&m_conf);
	mbedtls_ssl_init(&m_ssl);
	if (mbedtls_ssl_config_defaults(&m_conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
					MBEDTLS_SSL_PRESET_DEFAULT) != 0 ||
	    mbedtls_ssl_conf_own_cert(&m_conf, id.certificate(), id.key()) != 0)
		std::abort();
	mbedtls_ssl_conf_rng(&m_conf, mbedtls_ctr_drbg_random, &random_source().drbg);
	// The quickest key exchange the client offers: the handshake is not
	// what is fuzzed, and it runs for every input. RSA key transport
	// costs one private-key operation here and one public-key operation
	// in the client; an elliptic-curve exchange costs four scalar
	// multiplications on top, which took most of a TLS input's time. Its
	// records are AES-GCM, as with most servers.
	static const int suites[] = {MBEDTLS_TLS_RSA_WITH_AES_128_GCM_SHA256, 0};
	mbedtls_ssl_conf_ciphersuites(&m_conf, suites);
	if (mbedtls_ssl_setup(&m_ssl, &m_conf) != 0)
		std::abort();
	mbedtls_ssl_set_bio(&m_ssl, &m_bio, bio_send, bio_recv, nullptr);
}

TlsServerConnection::~TlsServerConnection()
{
	mbedtls_ssl_free(&m_ssl);
	mbedtls_ssl_config_free(&m_conf);
}

int TlsServerConnection::handshake()
{
	int r;
	do {
		r = mbedtls_ssl_handshake(&m_ssl);
	} while (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE);
	return r;
}

int TlsServerConnection::read(uint8_t *data, size_t size)
{
	for (;;) {
		int r = mbedtls_ssl_read(&m_ssl, data, size);
		if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE)
			continue;
		if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
			return 0;
		return r;
	}
}

bool TlsServerConnection::write(const uint8_t *data, size_t size, size_t record)
{
	if (record == 0)
		record = 1;
	size_t done = 0;
	while (done < size) {
		size_t n = size - done < record ? size - done : record;
		int r = mbedtls_ssl_write(&m_ssl, data + done, n);
		if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE)
			continue;
		if (r <= 0)
			return false;
		done += size_t(r);
	}
	return true;
}

} // namespace quarn::fuzz
