/* The host's last-error text for the failure the RTMP session recorded:
 * socket, resolver and TLS codes as the user should read them. Used by the
 * connect thread and by the send thread at the end of a session. */
#include "connection_error.h"

#include "module_text.h"
#include "rtmp_stream_output.h"

void map_connection_error(struct rtmp_stream_output *stream)
{
	const char *text = NULL;

	switch (stream->session.last_error_code) {
	case WSAEACCES:
		text = module_text("PermissionDenied");
		break;
	case WSAEADDRNOTAVAIL:
		text = module_text("AddressNotAvailable");
		break;
	case WSAECONNABORTED:
		text = module_text("ConnectionAborted");
		break;
	case WSAECONNRESET:
		text = module_text("ConnectionReset");
		break;
	case WSAETIMEDOUT:
		text = module_text("ConnectionTimedOut");
		break;
	case WSAHOST_NOT_FOUND:
		text = module_text("HostNotFound");
		break;
	case WSANO_DATA:
		text = module_text("NoData");
		break;
	case MBEDTLS_ERR_SSL_CA_CHAIN_REQUIRED:
		text = "Failed to load root certificates for a secure TLS connection.";
		break;
	case MBEDTLS_ERR_X509_CERT_VERIFY_FAILED:
		text = module_text("SSLCertVerifyFailed");
		break;
	}
	if (text)
		obs_output_set_last_error(stream->output, text);
}
