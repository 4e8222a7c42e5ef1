/*
 * The server's RTMP bytes out of an HTTP tunnel's responses, for a reader
 * that gets the connection's raw bytes as they arrive, in pieces of any size
 * (the stream output, which otherwise reads them away while it publishes):
 * each response's status line and headers are passed over, then the first
 * byte of its body (the server's polling byte), and the rest of the body
 * comes out. A response that is not what a tunnel server sends (see
 * HTTPTunnel_ParseHead) stops the reading for good.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "rtmp_client.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*RTMPTunnelBodyHandler)(void *param, const char *data, size_t size);

typedef struct RTMPTunnelResponses {
	char head[RTMPT_MAX_RESPONSE_HEAD];
	size_t head_used;
	bool polling_byte;  /* the next byte is a body's first */
	uint32_t body_left; /* body bytes still to come after it */
	bool broken;
} RTMPTunnelResponses;

/* Starts where the session's own reading of the tunnel left off: body_left
 * bytes of the current response's body (its resp_len) come first. */
void RTMPTunnelResponses_Begin(RTMPTunnelResponses *t, int32_t body_left);
/* Hands every run of body bytes in the input to out. */
void RTMPTunnelResponses_Feed(RTMPTunnelResponses *t, const char *data, size_t size,
			      RTMPTunnelBodyHandler out, void *param);

#ifdef __cplusplus
}
#endif
