/* TLS over the session's TCP socket, on the TLS configuration that every
 * connection of the session shares; the server's certificate must verify
 * against the trusted roots and name the host of the URL. */
#include "rtmp_stack.h"

#include <string.h>

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <util/bmem.h>

#include "rtmp_log.h"
#include "rtmp_tls_ip_match.h"

/* The transport under TLS is the layer below it in the stack (the socket),
 * so that a failure leaves its socket error code for the caller, as every
 * other send and receive of the client does. */
static int bio_send(void *ctx, const unsigned char *data, size_t length)
{
	RTMPLayer *tls = ctx;
	int chunk = length > (size_t)INT32_MAX ? INT32_MAX : (int)length;
	RTMPIoResult r = RTMPLayer_Send(tls->below, (const char *)data, chunk);
	switch (r.status) {
	case RTMP_IO_DONE:
		return r.n;
	case RTMP_IO_WOULD_BLOCK:
		/* Took nothing (a full non-blocking socket, or the time-out of a
		 * bounded blocking send): the write must be retried, and the TLS
		 * connection stays usable only if it is told so. The code stays
		 * in the thread's last socket error for the caller. */
		WSASetLastError(r.code);
		return MBEDTLS_ERR_SSL_WANT_WRITE;
	case RTMP_IO_CLOSED:
		WSASetLastError(WSAECONNRESET);
		return MBEDTLS_ERR_NET_CONN_RESET;
	default:
		WSASetLastError(r.code);
		if (r.code == WSAECONNRESET || r.code == WSAECONNABORTED)
			return MBEDTLS_ERR_NET_CONN_RESET;
		return MBEDTLS_ERR_NET_SEND_FAILED;
	}
}

static int bio_recv(void *ctx, unsigned char *data, size_t length)
{
	RTMPLayer *tls = ctx;
	RTMPTlsLayerState *state = tls->state;
	int chunk = length > (size_t)INT32_MAX ? INT32_MAX : (int)length;
	RTMPIoResult r =
		RTMPLayer_Recv(tls->below, (char *)data, chunk, state->nowait ? RTMP_IO_NOWAIT : 0);
	switch (r.status) {
	case RTMP_IO_DONE:
		return r.n;
	case RTMP_IO_CLOSED:
		return 0;
	case RTMP_IO_WOULD_BLOCK:
		WSASetLastError(r.code);
		return MBEDTLS_ERR_SSL_WANT_READ;
	default:
		/* A receive time-out lands here too; its code stays in the
		 * thread's last socket error for the caller to read. */
		WSASetLastError(r.code);
		if (r.code == WSAECONNRESET || r.code == WSAECONNABORTED)
			return MBEDTLS_ERR_NET_CONN_RESET;
		return MBEDTLS_ERR_NET_RECV_FAILED;
	}
}

/* mbedTLS answers "want write" after it built a record that the socket did
 * not take whole; it must then be called again with the same bytes, and it
 * answers with the count it was given. So the record's length is kept and
 * the next send is cut to exactly it: offering more would count bytes as
 * sent that never were. */
static RTMPIoResult tls_send(RTMPLayer *layer, const char *data, int n)
{
	RTMPTlsLayerState *state = layer->state;
	mbedtls_ssl_context *ssl = state->sb->tls;
	if (!ssl)
		return rtmp_io_closed();
	if (state->pending > 0) {
		if (n < state->pending)
			return rtmp_io_error(MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
		n = state->pending;
	}
	WSASetLastError(0);
	int result = mbedtls_ssl_write(ssl, (const unsigned char *)data, (size_t)n);
	if (result > 0) {
		state->pending = 0;
		return rtmp_io_done(result);
	}
	if (result == MBEDTLS_ERR_SSL_WANT_WRITE || result == MBEDTLS_ERR_SSL_WANT_READ) {
		if (result == MBEDTLS_ERR_SSL_WANT_WRITE && state->pending == 0) {
			int record = mbedtls_ssl_get_max_out_record_payload(ssl);
			state->pending = record > 0 && record < n ? record : n;
		}
		int code = WSAGetLastError();
		return rtmp_io_would_block(code ? code : WSAEWOULDBLOCK);
	}
	int socket_code = WSAGetLastError();
	return rtmp_io_error(socket_code ? socket_code : result);
}

/* mbedTLS takes at most one record per call, so the pieces are gathered a
 * record's worth at a time (gathering more would copy bytes that the next
 * call gathers again), and a first piece of that size goes as it is. The
 * same pieces always give the same first bytes, as a repeat after "want
 * write" needs. */
#define TLS_GATHER_SIZE 16384

static RTMPIoResult tls_sendv(RTMPLayer *layer, const RTMPIoVec *pieces, int count)
{
	if (count == 1 || pieces[0].length >= TLS_GATHER_SIZE) {
		size_t n = pieces[0].length < INT32_MAX ? pieces[0].length : INT32_MAX;
		return tls_send(layer, pieces[0].data, (int)n);
	}
	char buffer[TLS_GATHER_SIZE];
	size_t used = 0;
	for (int i = 0; i < count && used < sizeof(buffer); i++) {
		size_t take = pieces[i].length;
		if (take > sizeof(buffer) - used)
			take = sizeof(buffer) - used;
		if (take)
			memcpy(buffer + used, pieces[i].data, take);
		used += take;
	}
	return tls_send(layer, buffer, (int)used);
}

static RTMPIoResult tls_recv(RTMPLayer *layer, char *dest, int n, int flags)
{
	RTMPTlsLayerState *state = layer->state;
	mbedtls_ssl_context *ssl = state->sb->tls;
	if (!ssl)
		return rtmp_io_closed();
	/* A failure inside TLS itself sets no socket error: clear it so that a
	 * stale code is never taken for this failure's. */
	WSASetLastError(0);
	state->nowait = (flags & RTMP_IO_NOWAIT) != 0;
	int result = mbedtls_ssl_read(ssl, (unsigned char *)dest, (size_t)n);
	state->nowait = false;
	if (result > 0)
		return rtmp_io_done(result);
	/* A close notify is the peer closing the connection. */
	if (result == 0 || result == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
		return rtmp_io_closed();
	if (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE)
		return rtmp_io_would_block(WSAEWOULDBLOCK);
	/* The socket's own error, where the socket failed (a reset, a receive
	 * time-out), says more than TLS's wrapper of it. */
	int socket_code = WSAGetLastError();
	return rtmp_io_error(socket_code ? socket_code : result);
}

static int tls_wait(RTMPLayer *layer, int what, net_event_t *const *events, int count,
		    int timeout_ms, struct net_network_events *out)
{
	RTMPTlsLayerState *state = layer->state;
	if ((what & RTMP_WAIT_READ) && state->sb->tls &&
	    mbedtls_ssl_get_bytes_avail(state->sb->tls) > 0) {
		out->events = NET_FD_READ;
		out->close_error = 0;
		return NET_WAIT_SOCKET;
	}
	return RTMPLayer_Wait(layer->below, what, events, count, timeout_ms, out);
}

static void tls_close(RTMPLayer *layer)
{
	RTMPTlsLayerState *state = layer->state;
	RTMP_TLS_Close(state->sb);
	state->pending = 0;
	RTMPLayer_Close(layer->below);
}

const RTMPLayerOps RTMP_TlsLayerOps = {
	.name = "tls",
	.send = tls_send,
	.sendv = tls_sendv,
	.recv = tls_recv,
	.wait = tls_wait,
	.close = tls_close,
};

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

	mbedtls_ssl_config_defaults(&tls->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
				    MBEDTLS_SSL_PRESET_DEFAULT);
	mbedtls_ssl_conf_authmode(&tls->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
	mbedtls_ssl_conf_rng(&tls->conf, mbedtls_ctr_drbg_random, &tls->ctr_drbg);

	mbedtls_ssl_context *ssl = bzalloc(sizeof(*ssl));
	mbedtls_ssl_init(ssl);
	r->sock_buf.tls = ssl;
	if (mbedtls_ssl_setup(ssl, &tls->conf) != 0)
		return false;

	tls->net.fd = r->sock_buf.socket;
	r->stack.tls_state.pending = 0;
	r->stack.tls_state.nowait = false;
	RTMP_StackAssemble(r);
	mbedtls_ssl_set_bio(ssl, &r->stack.tls, bio_send, bio_recv, NULL);

	/* A host that is an address is matched against the certificate's
	 * address entries, and sent as no server name (which names hosts
	 * only); a name goes to the library for both. */
	RTMPTlsAddress address;
	bool by_address = RTMP_TLS_HostAddress(server_name, &address);
	if (by_address)
		RTMP_TLS_ExpectAddress(ssl, &address);
	if (mbedtls_ssl_set_hostname(ssl, by_address ? NULL : server_name) != 0)
		return false;

	int result;
	do {
		result = mbedtls_ssl_handshake(ssl);
	} while (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE);
	if (by_address)
		RTMP_TLS_ExpectAddress(ssl, NULL);

	if (result < 0) {
		r->last_error_code = result;
		log_handshake_failure(ssl, result);
		return false;
	}
	return true;
}

void RTMP_TLS_Rebind(RTMPSession *r)
{
	if (!r->sock_buf.tls)
		return;
	r->stack.tls_state.sb = &r->sock_buf;
	mbedtls_ssl_set_bio(r->sock_buf.tls, &r->stack.tls, bio_send, bio_recv, NULL);
}

void RTMP_TLS_Close(RTMPSockBuf *sb)
{
	if (!sb->tls)
		return;
	mbedtls_ssl_close_notify(sb->tls);
	RTMP_TLS_Free(sb);
}

void RTMP_TLS_Free(RTMPSockBuf *sb)
{
	if (!sb->tls)
		return;
	mbedtls_ssl_free(sb->tls);
	bfree(sb->tls);
	sb->tls = NULL;
}
