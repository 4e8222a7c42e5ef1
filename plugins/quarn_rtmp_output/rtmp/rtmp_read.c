/* Reading exact counts of RTMP bytes: out of the receive buffer, with the
 * tunnel's framing and the RC4 key stream taken off, acknowledging what
 * came in as the server's window asks. Above the receive buffer, the tunnel
 * and the commands, which it uses: the layers below never call up into it.
 * A failure marks the link lost; the layer that owns the session closes it. */
#include "rtmp_stack.h"

#include <string.h>

#include <mbedtls/arc4.h>

#include "rtmp_log.h"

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
			if (sb->size == 0 && RTMPSockBuf_Fill(r) <= 0)
				return 0;
			buffered = sb->size;
		}

		int avail = buffered < n ? buffered : n;
		if (avail <= 0) {
			RTMP_Log(RTMP_LOGDEBUG, "%s, RTMP socket closed by peer", "ReadN");
			r->link_lost = true;
			break;
		}
		memcpy(ptr, sb->start, (size_t)avail);
		sb->start += avail;
		sb->size -= avail;
		if (tunnelled)
			r->resp_len -= avail;

		/* Counted modulo 2^32, as the Acknowledgement carries it. */
		r->bytes_in = (int32_t)((uint32_t)r->bytes_in + (uint32_t)avail);
		if (r->send_counter && (uint32_t)r->bytes_in - (uint32_t)r->bytes_in_acked >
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
