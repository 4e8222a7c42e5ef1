/* TLS over the session's TCP socket, on the TLS configuration that every
 * connection of the session shares; the server's certificate must verify
 * against the trusted roots and name the host of the URL. */
#include "rtmp_client.h"

#include <string.h>

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <util/bmem.h>

#include "rtmp_log.h"

/* The transport under TLS: the socket layer's send and receive, so that a
 * failure leaves its socket error code for the caller, as every other send
 * and receive of the client does. */
static int bio_send(void *ctx, const unsigned char *data, size_t length)
{
	const mbedtls_net_context *net = ctx;
	int chunk = length > (size_t)INT32_MAX ? INT32_MAX : (int)length;
	int n = ws_send(net->fd, (const char *)data, chunk, 0);
	if (n >= 0)
		return n;
	switch (WSAGetLastError()) {
	case WSAEWOULDBLOCK:
	/* A send time-out (the stream output bounds its blocking sends so that
	 * it can look at its stop state) took nothing: the write must be
	 * retried, and the TLS connection stays usable only if it is told so.
	 * Any other error would end it. The code stays in the thread's last
	 * socket error for the caller. */
	case WSAETIMEDOUT:
		return MBEDTLS_ERR_SSL_WANT_WRITE;
	case WSAECONNRESET:
	case WSAECONNABORTED:
		return MBEDTLS_ERR_NET_CONN_RESET;
	default:
		return MBEDTLS_ERR_NET_SEND_FAILED;
	}
}

static int bio_recv(void *ctx, unsigned char *data, size_t length)
{
	const mbedtls_net_context *net = ctx;
	int chunk = length > (size_t)INT32_MAX ? INT32_MAX : (int)length;
	int n = ws_recv(net->fd, (char *)data, chunk, 0);
	if (n >= 0)
		return n;
	switch (WSAGetLastError()) {
	case WSAEWOULDBLOCK:
		return MBEDTLS_ERR_SSL_WANT_READ;
	case WSAECONNRESET:
	case WSAECONNABORTED:
		return MBEDTLS_ERR_NET_CONN_RESET;
	default:
		/* A receive time-out lands here too; its code stays in the
		 * thread's last socket error for the caller to read. */
		return MBEDTLS_ERR_NET_RECV_FAILED;
	}
}

#define VERIFY_TEXT_SIZE 256
#define SERVER_NAME_MAX 255

static void log_handshake_failure(const mbedtls_ssl_context *ssl, int result)
{
	uint32_t flags = mbedtls_ssl_get_verify_result(ssl);
	if (result == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0) {
		char text[VERIFY_TEXT_SIZE] = "";
		if (mbedtls_x509_crt_verify_info(text, sizeof(text), "", flags) <= 0 || !text[0])
			strcpy(text, "unknown error");
		char *line_end = strchr(text, '\n');
		if (line_end)
			*line_end = '\0';
		RTMP_Log(RTMP_LOGERROR, "%s, Cert verify failed: %d (%s)", "RTMP_Connect1",
			 (int)flags, text);
	} else {
		RTMP_Log(RTMP_LOGERROR, "%s, TLS_Connect failed: -0x%x", "RTMP_Connect1",
			 (unsigned int)-result);
	}
}

bool RTMP_TLS_Connect(RTMPSession *r)
{
	RTMPTlsContext *tls = r->tls;
	if (!tls)
		return false;

	/* The name for SNI and for the certificate check is the host as the
	 * URL writes it. */
	if (r->link.hostname.len >= SERVER_NAME_MAX || r->link.hostname.len <= 0)
		return false;
	char server_name[SERVER_NAME_MAX + 1];
	amf_string_copy_text(r->link.hostname, server_name, sizeof(server_name));

	mbedtls_ssl_config_defaults(&tls->conf, MBEDTLS_SSL_IS_CLIENT,
				    MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
	mbedtls_ssl_conf_authmode(&tls->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
	mbedtls_ssl_conf_rng(&tls->conf, mbedtls_ctr_drbg_random, &tls->ctr_drbg);

	mbedtls_ssl_context *ssl = bzalloc(sizeof(*ssl));
	mbedtls_ssl_init(ssl);
	r->sock_buf.tls = ssl;
	if (mbedtls_ssl_setup(ssl, &tls->conf) != 0)
		return false;

	tls->net.fd = r->sock_buf.socket;
	mbedtls_ssl_set_bio(ssl, &tls->net, bio_send, bio_recv, NULL);

	if (mbedtls_ssl_set_hostname(ssl, server_name) != 0)
		return false;

	int result;
	do {
		result = mbedtls_ssl_handshake(ssl);
	} while (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE);

	if (result < 0) {
		r->last_error_code = result;
		log_handshake_failure(ssl, result);
		return false;
	}
	return true;
}

void RTMP_TLS_Close(RTMPSockBuf *sb)
{
	if (!sb->tls)
		return;
	mbedtls_ssl_close_notify(sb->tls);
	mbedtls_ssl_free(sb->tls);
	bfree(sb->tls);
	sb->tls = NULL;
}

int RTMP_TLS_Read(RTMPSockBuf *sb, char *dest, int length)
{
	/* A failure inside TLS itself sets no socket error: clear it so that a
	 * stale code is never taken for this failure's. */
	WSASetLastError(0);
	int n = mbedtls_ssl_read(sb->tls, (unsigned char *)dest, (size_t)length);
	/* A close notify is the peer closing the connection. */
	if (n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
		return 0;
	return n;
}

int RTMP_TLS_Write(RTMPSockBuf *sb, const char *data, int length)
{
	WSASetLastError(0);
	return mbedtls_ssl_write(sb->tls, (const unsigned char *)data, (size_t)length);
}
