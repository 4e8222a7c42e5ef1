#include "rtmp_connect_bound.h"

static void set_send_timeout(SOCKET s, uint32_t timeout_ms)
{
	ws_setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout_ms, (int)sizeof(timeout_ms));
}

int RTMP_ConnectSocket(RTMPSession *r, const struct sockaddr *address, int length)
{
	SOCKET s = r->sock_buf.socket;
	uint32_t timeout_ms = r->link.timeout > 0 ? (uint32_t)r->link.timeout * 1000u : 0;
	if (timeout_ms)
		set_send_timeout(s, timeout_ms);

	int result = ws_connect(s, address, length);
	/* A blocking connect that is still under way when the send time-out
	 * ends is a connection that timed out. */
	int code = result != 0 ? WSAGetLastError() : 0;
	if (timeout_ms) {
		set_send_timeout(s, 0);
		if (code == WSAEWOULDBLOCK || code == WSAEINPROGRESS)
			code = WSAETIMEDOUT;
	}
	if (result != 0)
		WSASetLastError(code);
	return result;
}
