/* Opening a connection: the sandbox probe, name resolution, the TCP socket
 * with its options, then TLS, the handshake and the connect command. */
#include "rtmp_stack.h"

#include <stdio.h>
#include <string.h>

#include <util/bmem.h>
#include <util/platform.h>

#include "rtmp_connect_bound.h"
#include "rtmp_handshake.h"
#include "rtmp_log.h"

#define HOST_TEXT_MAX 256

/* Some security suites run the host application in a sandbox in which even
 * "localhost" does not resolve; say so rather than fail obscurely later. */
static bool sandbox_probe(RTMPSession *r)
{
	if (ws_gethostbyname("localhost"))
		return true;
	/* Only "host not found" points to the sandbox. Any other lookup error passes the probe, and
	   the real name resolution gets to report its own failure. */
	if (WSAGetLastError() != WSAHOST_NOT_FOUND)
		return true;
	r->last_error_code = WSAHOST_NOT_FOUND;
	RTMP_Log(RTMP_LOGERROR,
		 "RTMP_Connect: Connection test failed. This error is likely caused by Comodo "
		 "Internet Security running OBS in sandbox mode. Please add OBS to the Comodo "
		 "automatic sandbox exclusion list, restart OBS and try again (11001).");
	return false;
}

/* No socket exists until RTMP_Connect0, so the early returns have nothing to close. A true result
   means that the connect command was sent, not that the server has accepted it. */
bool RTMP_Connect(RTMPSession *r)
{
	if (r->link.hostname.len <= 0)
		return false;
	if (!sandbox_probe(r))
		return false;

	struct sockaddr_storage address;
	int length = 0;
	int error = 0;
	if (!ResolveHostAddress(&address, &length, r->link.hostname, r->link.port, r->bind_addr_len,
				&error)) {
		r->last_error_code = error;
		return false;
	}

	if (!RTMP_Connect0(r, (const struct sockaddr *)&address, length))
		return false;
	r->send_counter = true;
	return RTMP_Connect1(r);
}

static void log_connect_failure(const RTMPSession *r, int code)
{
	char host[HOST_TEXT_MAX];

	switch (code) {
	case WSAECONNREFUSED:
		RTMP_Log(RTMP_LOGERROR, "%s is offline. Try a different server (ECONNREFUSED).",
			 amf_string_copy_text(r->link.hostname, host, sizeof(host)));
		break;
	case WSAEACCES:
		RTMP_Log(RTMP_LOGERROR, "The connection is being blocked by a firewall or other "
					"security software (EACCES).");
		break;
	case WSAETIMEDOUT:
		RTMP_Log(RTMP_LOGERROR,
			 "The connection timed out. Try a different server, or check that the "
			 "connection is not being blocked by a firewall or other security "
			 "software (ETIMEDOUT).");
		break;
	default:
		RTMP_Log(RTMP_LOGERROR, "%s, failed to connect socket: %s (%d)", "RTMP_Connect0",
			 SocketErrorText(code), code);
		break;
	}
}

bool RTMP_Connect0(RTMPSession *r, const struct sockaddr *address, int length)
{
	r->sock_buf.timed_out = false;

	/* The socket takes its family from the resolved address, so IPv4 and IPv6 servers go the same
	   way. */
	r->sock_buf.socket = WSASocketW(address->sa_family, SOCK_STREAM, IPPROTO_TCP, NULL, 0,
					WSA_FLAG_OVERLAPPED);
	if (r->sock_buf.socket == INVALID_SOCKET) {
		RTMP_Log(RTMP_LOGERROR, "%s, failed to create socket. Error: %d", "RTMP_Connect0",
			 WSAGetLastError());
		return false;
	}

	/* Binding picks the local address and has to come before the connect. With a length of 0 the
	   system chooses. */
	if (r->bind_addr_len) {
		if (ws_bind(r->sock_buf.socket, (const struct sockaddr *)&r->bind_addr,
			    r->bind_addr_len) != 0) {
			/* The code is fetched first, since logging and closing may overwrite the last socket
			   error. */
			int code = WSAGetLastError();
			RTMP_Log(RTMP_LOGERROR, "%s, failed to bind socket: %s (%d)",
				 "RTMP_Connect0", SocketErrorText(code), code);
			r->last_error_code = code;
			/* Closing also clears bind_addr and its length, so a caller that tries again has to
			   set them anew. */
			RTMP_CloseSession(r);
			return false;
		}
	}

	uint64_t started = os_gettime_ns();
	int result = RTMP_ConnectSocket(r, address, length);
	uint64_t finished = os_gettime_ns();
	if (result != 0) {
		int code = WSAGetLastError();
		log_connect_failure(r, code);
		r->last_error_code = code;
		RTMP_CloseSession(r);
		return false;
	}
	/* Covers the TCP connect alone, without name resolution or TLS, and drops fractions:
	   48,900,000 ns gives 48 ms. */
	r->connect_time_ms = (int32_t)((finished - started) / 1000000);

	/* Seconds become milliseconds, so 30 gives 30000. Zero or a negative setting gives 0, which
	   for SO_RCVTIMEO means waiting without limit. A failure to set it is logged and the
	   connection goes on. */
	uint32_t timeout_ms = r->link.timeout > 0 ? (uint32_t)r->link.timeout * 1000u : 0;
	if (ws_setsockopt(r->sock_buf.socket, SOL_SOCKET, SO_RCVTIMEO, &timeout_ms,
			  (int)sizeof(timeout_ms)) != 0) {
		RTMP_Log(RTMP_LOGERROR, "%s, Setting socket timeout to %ds failed!",
			 "RTMP_Connect0", r->link.timeout);
	}

	if (!r->use_nagle) {
		int on = 1;
		ws_setsockopt(r->sock_buf.socket, IPPROTO_TCP, TCP_NODELAY, &on, (int)sizeof(on));
	}
	/* Until the publish answer: see acknowledge_now. */
	r->sock_buf.acknowledge_now = true;
	ws_acknowledge_now(r->sock_buf.socket);
	r->link_lost = false;
	RTMP_StackAssemble(r);
	return true;
}

static bool handshake_failed(RTMPSession *r, RTMPHandshake *hs)
{
	RTMP_HandshakeRelease(hs);
	RTMP_Log(RTMP_LOGERROR, "%s, handshake failed.", "RTMP_Connect1");
	RTMP_CloseSession(r);
	return false;
}

bool RTMP_Connect1(RTMPSession *r)
{
	if (r->link.protocol & RTMP_FEATURE_SSL) {
		if (!RTMP_TLS_Connect(r)) {
			RTMP_CloseSession(r);
			return false;
		}
	}

	if (r->link.protocol & RTMP_FEATURE_HTTP) {
		/* Open the tunnel: its answer names the session's path; the
		 * first "send" then counts from 0. */
		static const char zero = 0;
		r->msg_counter = 1;
		bfree((char *)r->client_id.val);
		r->client_id = (AmfString){0};
		bool opened = HTTPTunnel_Post(r, RTMPT_OPEN, &zero, 1) > 0 &&
			      HTTPTunnel_ReadResponse(r, true) == 0;
		r->msg_counter = 0;
		if (!opened) {
			RTMP_Log(RTMP_LOGDEBUG, "%s, Could not connect for handshake",
				 "RTMP_Connect1");
			RTMP_CloseSession(r);
			return false;
		}
	}

	RTMP_Log(RTMP_LOGDEBUG, "%s, ... connected, handshaking", "RTMP_Connect1");
	RTMPHandshake hs;
	if (!RTMP_HandshakeStart(r, &hs))
		return handshake_failed(r, &hs);

	/* C2, connect and, when publishing, the commands that prepare the
	 * streams leave in one write: none of them waits for an answer, and
	 * none depends on S2 (read next), so the server answers them all one
	 * round trip after S1. Only publish waits, for the stream id that
	 * createStream's answer gives. */
	RTMP_HoldOutput(r);
	bool c2 = RTMP_HandshakeSendC2(r, &hs);
	bool commands = c2 && SendCmd_connect(r) &&
			(!(r->link.protocol & RTMP_FEATURE_WRITE) || RTMP_PrepareStreams(r));
	bool sent = RTMP_FlushOutput(r);
	if (!c2 || (commands && !sent))
		return handshake_failed(r, &hs);
	if (!commands) {
		RTMP_HandshakeRelease(&hs);
		RTMP_Log(RTMP_LOGERROR, "%s, RTMP connect failed.", "RTMP_Connect1");
		RTMP_CloseSession(r);
		return false;
	}

	if (!RTMP_HandshakeFinish(r, &hs))
		return handshake_failed(r, &hs);
	RTMP_HandshakeRelease(&hs);
	RTMP_Log(RTMP_LOGDEBUG, "%s, handshaked", "RTMP_Connect1");
	return true;
}
