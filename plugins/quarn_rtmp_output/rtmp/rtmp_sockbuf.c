/* The byte primitives under the RTMP layers: the receive buffer, reading and
 * writing exact counts, RC4 on encrypted sessions, the custom send hook and
 * TLS. */
#include "rtmp_client.h"

#include <string.h>

#include <mbedtls/arc4.h>
#include <util/bmem.h>

#include "rtmp_log.h"

int RTMPSockBuf_Fill(RTMPSockBuf *sb)
{
	if (sb->size == 0) {
		sb->start = sb->buf;
	} else if (sb->start != sb->buf) {
		/* Bytes kept for a parse that needs more (a tunnel response)
		 * move to the front, so that the whole buffer is room. */
		memmove(sb->buf, sb->start, (size_t)sb->size);
		sb->start = sb->buf;
	}

	/* The last byte of the buffer stays free so that a text parser can
	 * put a NUL behind what was received. */
	int room = (int)sizeof(sb->buf) - 1 - sb->size - (int)(sb->start - sb->buf);
	char *end = sb->start + sb->size;
	int n;
	if (sb->tls)
		n = RTMP_TLS_Read(sb, end, room);
	else
		n = ws_recv(sb->socket, end, room, 0);

	if (n > 0) {
		sb->size += n;
		return n;
	}
	if (n == 0) {
		RTMP_Log(RTMP_LOGERROR, "%s, remote host closed connection", "RTMPSockBuf_Fill");
		return 0;
	}

	int code = WSAGetLastError();
	RTMP_Log(code == WSAETIMEDOUT ? RTMP_LOGDEBUG : RTMP_LOGERROR,
		 "%s, recv returned %d. GetSockError(): %d (%s)", "RTMPSockBuf_Fill", n, code,
		 SocketErrorText(code));
	if (code == WSAETIMEDOUT) {
		sb->timed_out = true;
		return 0;
	}
	return n;
}

int RTMPSockBuf_Put(RTMPSockBuf *sb, const char *data, int length)
{
	if (sb->tls)
		return RTMP_TLS_Write(sb, data, length);
	return ws_send(sb->socket, data, length, 0);
}

int ReadN(RTMPSession *r, char *dest, int n)
{
	RTMPSockBuf *sb = &r->sock_buf;
	char *ptr = dest;
	int wanted = n;

	bool tunnelled = (r->link.protocol & RTMP_FEATURE_HTTP) != 0;

	sb->timed_out = false;
	while (n > 0) {
		int buffered;
		if (tunnelled) {
			/* Only bytes of the current response body are RTMP bytes. */
			buffered = HTTPTunnel_Fill(r);
			if (buffered <= 0)
				return 0;
		} else {
			if (sb->size == 0) {
				if (RTMPSockBuf_Fill(sb) <= 0) {
					if (!sb->timed_out)
						RTMP_CloseSession(r);
					return 0;
				}
			}
			buffered = sb->size;
		}

		int avail = buffered < n ? buffered : n;
		if (avail <= 0) {
			RTMP_Log(RTMP_LOGDEBUG, "%s, RTMP socket closed by peer", "ReadN");
			RTMP_CloseSession(r);
			break;
		}
		memcpy(ptr, sb->start, (size_t)avail);
		sb->start += avail;
		sb->size -= avail;
		if (tunnelled)
			r->resp_len -= avail;

		/* Counted modulo 2^32, as the Acknowledgement carries it. */
		r->bytes_in = (int32_t)((uint32_t)r->bytes_in + (uint32_t)avail);
		if (r->send_counter &&
		    (uint32_t)r->bytes_in - (uint32_t)r->bytes_in_acked >
			    (uint32_t)r->client_bw / 10u) {
			if (!SendBytesReceived(r))
				return 0;
		}

		if (r->link.rc4_in)
			mbedtls_arc4_crypt(r->link.rc4_in, (size_t)avail, (unsigned char *)ptr,
					   (unsigned char *)ptr);

		n -= avail;
		ptr += avail;
	}
	return n > 0 ? wanted - n : wanted;
}

static bool write_all(RTMPSession *r, const char *data, int n)
{
	const char *ptr = data;

	while (n > 0) {
		int sent;
		if (r->link.protocol & RTMP_FEATURE_HTTP)
			sent = HTTPTunnel_Post(r, RTMPT_SEND, ptr, n);
		else if (r->custom_send_enabled && r->custom_send_fn)
			sent = r->custom_send_fn(&r->sock_buf, ptr, n, r->custom_send_param);
		else
			sent = RTMPSockBuf_Put(&r->sock_buf, ptr, n);

		if (sent < 0) {
			int code = WSAGetLastError();
			RTMP_Log(RTMP_LOGERROR, "%s, RTMP send error %d (%d bytes)", "WriteN", code, n);
			r->last_error_code = code;
			RTMP_CloseSession(r);
			return false;
		}
		if (sent == 0)
			return false;
		if (sent > n)
			sent = n;
		n -= sent;
		ptr += sent;
	}
	return true;
}

#define RC4_STACK_SIZE 16384

static bool write_encrypted(RTMPSession *r, const char *data, int n)
{
	char stack_buffer[RC4_STACK_SIZE];
	char *buffer = stack_buffer;
	if (n > RC4_STACK_SIZE) {
		buffer = bmalloc((size_t)n);
		if (!buffer)
			return false;
	}

	mbedtls_arc4_crypt(r->link.rc4_out, (size_t)n, (const unsigned char *)data,
			   (unsigned char *)buffer);
	bool ok = write_all(r, buffer, n);

	if (buffer != stack_buffer)
		bfree(buffer);
	return ok;
}

bool WriteN(RTMPSession *r, const char *data, int n)
{
	if (n <= 0)
		return n == 0;
	if (r->link.rc4_out)
		return write_encrypted(r, data, n);
	return write_all(r, data, n);
}
