/* Sends of the plain (blocking) send path that a stop can always end. */
#pragma once

#include "rtmp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output;

/* How long one blocked send waits before it looks at the stop state. */
#define BOUNDED_SEND_SLICE_MS 250

/* Prepares the connected socket for bounded_socket_send: a send time-out of
 * BOUNDED_SEND_SLICE_MS. */
void prepare_bounded_send(struct rtmp_stream_output *stream);

/* The custom send hook of the plain path: writes through TLS or the socket
 * like the client would, but a send that cannot make progress is given up
 * once a forced stop came or the graceful stop's deadline passed, instead of
 * waiting for a server that stopped reading. */
int bounded_socket_send(RTMPSockBuf *sb, const char *data, int length, void *param);

#ifdef __cplusplus
}
#endif
