#include "bounded_send.h"

#include "rtmp_client.h"
#include "rtmp_stream_output.h"

void prepare_bounded_send(struct rtmp_stream_output *stream)
{
	stream->send_given_up = false;
	uint32_t timeout_ms = BOUNDED_SEND_SLICE_MS;
	ws_setsockopt(stream->session.sock_buf.socket, SOL_SOCKET, SO_SNDTIMEO, &timeout_ms,
		      sizeof(timeout_ms));
}

static bool no_progress(int result)
{
	if (result == -1) {
		int error = WSAGetLastError();
		return error == WSAETIMEDOUT || error == WSAEWOULDBLOCK;
	}
	return result == MBEDTLS_ERR_SSL_WANT_WRITE || result == MBEDTLS_ERR_SSL_WANT_READ;
}

int bounded_socket_send(RTMPSockBuf *sb, const char *data, int length, void *param)
{
	struct rtmp_stream_output *stream = param;

	/* Once given up, the closing commands that follow fail at once too. */
	if (stream->send_given_up) {
		WSASetLastError(WSAETIMEDOUT);
		return -1;
	}

	for (;;) {
		int result = RTMPSockBuf_Put(sb, data, length);
		if (!no_progress(result))
			return result;
		if (stop_overdue(stream)) {
			stream->send_given_up = true;
			if (stream->stop_at_usec != 0)
				info("Stream shutdown timeout reached (%d second(s))",
				     stream->max_shutdown_time_sec);
			info("Server is not taking data; %d bytes not sent", length);
			WSASetLastError(WSAETIMEDOUT);
			return -1;
		}
	}
}
