/* Session defaults and the TLS context shared by a session's connections. */
#include "rtmp_session.h"
#include "rtmp_stack.h"

#include <stdlib.h>
#include <string.h>

#include <util/bmem.h>

#include "net_trusted_roots.h"
#include "rtmp_log.h"

/* Personalisation of the session's random generator: any fixed 8 bytes. */
static const unsigned char drbg_personalisation[8] = {'q', 'u', 'a', 'r', 'n', 'r', 't', 'm'};

void RTMP_SessionInit(RTMPSession *r)
{
	memset(r, 0, sizeof(*r));
	r->sock_buf.socket = INVALID_SOCKET;
	r->in_chunk_size = 128;
	r->out_chunk_size = 128;
	r->server_bw = 2500000;
	r->client_bw = 2500000;
	r->client_bw_limit = 2;
	r->send_chunk_size_info = 1;
	r->link.timeout = 30;

	RTMPTlsContext *tls = bzalloc(sizeof(*tls));
	mbedtls_ssl_config_init(&tls->conf);
	mbedtls_ctr_drbg_init(&tls->ctr_drbg);
	mbedtls_entropy_init(&tls->entropy);
	mbedtls_net_init(&tls->net);
	/* A seeding failure surfaces later as failing TLS handshakes. */
	mbedtls_ctr_drbg_seed(&tls->ctr_drbg, mbedtls_entropy_func, &tls->entropy,
			      drbg_personalisation, sizeof(drbg_personalisation));
	r->tls = tls;

	RTMP_TLS_LoadCerts(r);
}

/* Adds the certificates of a PEM or DER file or of a directory of them;
 * certificates that fail to parse are skipped. */
static void add_roots(mbedtls_x509_crt *chain, const char *path, bool directory)
{
	if (!path || !*path)
		return;
	if (directory)
		mbedtls_x509_crt_parse_path(chain, path);
	else
		mbedtls_x509_crt_parse_file(chain, path);
}

/* One certificate (DER) or bundle (PEM) of the system's trusted roots;
 * those that fail to parse are skipped. */
static void add_system_root(void *context, const unsigned char *data, size_t length)
{
	mbedtls_x509_crt_parse(context, data, length);
}

static bool chain_is_empty(const mbedtls_x509_crt *chain)
{
	return chain->version == 0;
}

void RTMP_TLS_LoadCerts(RTMPSession *r)
{
	mbedtls_x509_crt *chain = bmalloc(sizeof(*chain));
	mbedtls_x509_crt_init(chain);

	const char *cert_file = getenv("SSL_CERT_FILE");
	const char *cert_dir = getenv("SSL_CERT_DIR");
	if ((cert_file && *cert_file) || (cert_dir && *cert_dir)) {
		add_roots(chain, cert_file, false);
		add_roots(chain, cert_dir, true);
	} else {
		/* The system's trusted roots: Windows' "ROOT" store, the CA
		 * bundle elsewhere. A store that cannot be opened leaves the
		 * chain empty. */
		net_each_trusted_root(add_system_root, chain);
	}

	if (chain_is_empty(chain)) {
		RTMP_Log(RTMP_LOGERROR, "RTMP_TLS_LoadCerts: Failed to load root certificate "
					"chains, RTMPS connections will likely fail");
		mbedtls_x509_crt_free(chain);
		bfree(chain);
		r->tls->chain = NULL;
		return;
	}

	r->tls->chain = chain;
	mbedtls_ssl_conf_ca_chain(&r->tls->conf, chain, NULL);
}

void RTMP_TLS_Release(RTMPSession *r)
{
	RTMPTlsContext *tls = r->tls;
	if (!tls)
		return;

	mbedtls_ssl_config_free(&tls->conf);
	mbedtls_ctr_drbg_free(&tls->ctr_drbg);
	mbedtls_entropy_free(&tls->entropy);
	if (tls->chain) {
		mbedtls_x509_crt_free(tls->chain);
		bfree(tls->chain);
	}
	bfree(tls);
	r->tls = NULL;
}

void RTMP_SetPublishMode(RTMPSession *r)
{
	r->link.protocol |= RTMP_FEATURE_WRITE;
}

void RTMP_MoveSession(RTMPSession *to, RTMPSession *from)
{
	*to = *from;
	/* What points into the record itself follows it. */
	if (from->sock_buf.start)
		to->sock_buf.start = to->sock_buf.buf + (from->sock_buf.start - from->sock_buf.buf);
	to->stack.send_path = NULL;
	if (to->stack.top)
		RTMP_StackAssemble(to);
	RTMP_TLS_Rebind(to);

	memset(from, 0, sizeof(*from));
	from->sock_buf.socket = INVALID_SOCKET;
	for (int i = 0; i < RTMP_MAX_STREAMS; i++)
		from->link.streams[i].id = -1;
}
