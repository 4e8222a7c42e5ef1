/* Taking the RTMP bytes out of a tunnel's responses as they arrive. */
#include "rtmp_tunnel_responses.h"

#include <string.h>

void RTMPTunnelResponses_Begin(RTMPTunnelResponses *t, int32_t body_left)
{
	t->head_used = 0;
	t->polling_byte = false;
	t->body_left = body_left > 0 ? (uint32_t)body_left : 0;
	t->broken = false;
}

static bool head_complete(const RTMPTunnelResponses *t)
{
	return t->head_used >= 4 && memcmp(t->head + t->head_used - 4, "\r\n\r\n", 4) == 0;
}

void RTMPTunnelResponses_Feed(RTMPTunnelResponses *t, const char *data, size_t size,
			      RTMPTunnelBodyHandler out, void *param)
{
	while (size > 0 && !t->broken) {
		if (t->polling_byte) {
			t->polling_byte = false;
			data++;
			size--;
			continue;
		}
		if (t->body_left > 0) {
			size_t n = size < t->body_left ? size : t->body_left;
			out(param, data, n);
			data += n;
			size -= n;
			t->body_left -= (uint32_t)n;
			continue;
		}
		/* A head, a byte at a time: it is short, and its end is the
		 * first blank line. */
		t->head[t->head_used++] = *data++;
		size--;
		if (!head_complete(t) && t->head_used < sizeof(t->head))
			continue;
		int head_length = 0;
		int32_t body_length = 0;
		if (HTTPTunnel_ParseHead(t->head, t->head + t->head_used, &head_length,
					 &body_length) != 0) {
			t->broken = true;
			break;
		}
		t->head_used = 0;
		t->polling_byte = true;
		t->body_left = (uint32_t)body_length - 1;
	}
}
