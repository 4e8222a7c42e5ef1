/*
 * The transport stack under an RTMP session: every byte the client sends or
 * receives passes through one stack of layers with one small interface
 * (send, receive, wait, close) and one result type. From the top:
 *
 *     RC4       encrypts and decrypts once the signed handshake keyed it
 *     tunnel    wraps what is sent in HTTP requests (rtmpt, rtmpte, rtmpts)
 *     send path the stream output's: a bounded blocking send, or its write
 *               buffer drained by its socket thread (absent until installed)
 *     TLS       mbedTLS over what is below (rtmps, rtmpts)
 *     socket    the TCP socket, alone in touching it
 *
 * The layers are chosen once per connection from the session's protocol and
 * kept until the session closes; a layer that is not used is not in the
 * stack. Failures are reported upward as results: the layer that owns the
 * session decides to close it.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "net_event.h"
#include "socket_compat.h"
#include "socket_events.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum RTMPIoStatus {
	RTMP_IO_DONE,        /* n bytes (at least 1) were sent or received */
	RTMP_IO_WOULD_BLOCK, /* nothing now; a send must offer the same bytes again */
	RTMP_IO_CLOSED,      /* the peer closed the connection (or it was closed here) */
	RTMP_IO_ERROR        /* failed; code is a Winsock code or a negative TLS code */
} RTMPIoStatus;

typedef struct RTMPIoResult {
	RTMPIoStatus status;
	int n;
	int code;
} RTMPIoResult;

static inline RTMPIoResult rtmp_io_done(int n)
{
	RTMPIoResult r = {RTMP_IO_DONE, n, 0};
	return r;
}

static inline RTMPIoResult rtmp_io_would_block(int code)
{
	RTMPIoResult r = {RTMP_IO_WOULD_BLOCK, 0, code};
	return r;
}

static inline RTMPIoResult rtmp_io_closed(void)
{
	RTMPIoResult r = {RTMP_IO_CLOSED, 0, 0};
	return r;
}

static inline RTMPIoResult rtmp_io_error(int code)
{
	RTMPIoResult r = {RTMP_IO_ERROR, 0, code};
	return r;
}

/* Receive flags: never wait, answer RTMP_IO_WOULD_BLOCK when nothing is
 * there. */
#define RTMP_IO_NOWAIT 0x01

/* What a wait may ask for; the socket's network events land in *events. */
#define RTMP_WAIT_READ 0x01
#define RTMP_WAIT_WRITE 0x02

typedef struct RTMPLayer RTMPLayer;

/* A piece of a gathered send: a message's chunk headers and the slices of
 * its payload between them go down the stack as a list of pieces, and only
 * a layer that must transform the bytes gathers them into a buffer. */
typedef ws_piece RTMPIoVec;

typedef struct RTMPLayerOps {
	const char *name;
	/* Sends up to n bytes: RTMP_IO_DONE with the count taken (possibly
	 * fewer than n). After RTMP_IO_WOULD_BLOCK the caller offers the same
	 * bytes again, from the same first byte and at least as many. Null in
	 * a layer that has sendv: the bytes go to it as one piece. */
	RTMPIoResult (*send)(RTMPLayer *layer, const char *data, int n);
	RTMPIoResult (*recv)(RTMPLayer *layer, char *dest, int n, int flags);
	/* Waits for the stack to be readable or writable, or for one of the
	 * events: as net_wait_socket_and_events. A layer that holds received
	 * bytes of its own answers at once. */
	int (*wait)(RTMPLayer *layer, int what, net_event_t *const *events, int count,
		    int timeout_ms, struct net_network_events *out);
	/* Ends the layer's part of the connection (a tunnel's close request, a
	 * TLS close notify, the socket) and then the layers below. */
	void (*close)(RTMPLayer *layer);
	/* As send, for the bytes of count pieces in order: the count taken
	 * may end inside any piece. Null: the pieces are gathered into one
	 * buffer for send (RTMPLayer_GatherSend). A layer has one or both. */
	RTMPIoResult (*sendv)(RTMPLayer *layer, const RTMPIoVec *pieces, int count);
} RTMPLayerOps;

struct RTMPLayer {
	const RTMPLayerOps *ops;
	RTMPLayer *below;
	void *state;
};

static inline RTMPIoResult RTMPLayer_Send(RTMPLayer *layer, const char *data, int n)
{
	if (layer->ops->send)
		return layer->ops->send(layer, data, n);
	RTMPIoVec piece = {data, (size_t)(n > 0 ? n : 0)};
	return layer->ops->sendv(layer, &piece, 1);
}

/* Gathers the pieces into one buffer and sends it with the layer's send:
 * the gathered send of the layers that need the bytes in one place (the
 * tunnel's one request per message). */
RTMPIoResult RTMPLayer_GatherSend(RTMPLayer *layer, const RTMPIoVec *pieces, int count);

static inline RTMPIoResult RTMPLayer_SendV(RTMPLayer *layer, const RTMPIoVec *pieces, int count)
{
	if (layer->ops->sendv)
		return layer->ops->sendv(layer, pieces, count);
	return RTMPLayer_GatherSend(layer, pieces, count);
}

static inline RTMPIoResult RTMPLayer_Recv(RTMPLayer *layer, char *dest, int n, int flags)
{
	return layer->ops->recv(layer, dest, n, flags);
}

static inline int RTMPLayer_Wait(RTMPLayer *layer, int what, net_event_t *const *events, int count,
				 int timeout_ms, struct net_network_events *out)
{
	return layer->ops->wait(layer, what, events, count, timeout_ms, out);
}

static inline void RTMPLayer_Close(RTMPLayer *layer)
{
	if (layer)
		layer->ops->close(layer);
}

/* Sends every byte through the layer, waiting (through the stack's wait)
 * whenever it would block: RTMP_IO_DONE with n, or the failure. */
RTMPIoResult RTMPLayer_SendAll(RTMPLayer *layer, const char *data, int n);
/* As RTMPLayer_SendAll for the bytes of count pieces (at most INT_MAX in
 * all). The list is the caller's scratch: it is advanced past what was
 * sent. */
RTMPIoResult RTMPLayer_SendAllV(RTMPLayer *layer, RTMPIoVec *pieces, int count);
/* A layer that passes gathered sends to the layer below. */
RTMPIoResult RTMPLayer_PassSendV(RTMPLayer *layer, const RTMPIoVec *pieces, int count);

/* A layer that passes everything to the layer below: for layers that change
 * only one direction. */
RTMPIoResult RTMPLayer_PassRecv(RTMPLayer *layer, char *dest, int n, int flags);
int RTMPLayer_PassWait(RTMPLayer *layer, int what, net_event_t *const *events, int count,
		       int timeout_ms, struct net_network_events *out);
void RTMPLayer_PassClose(RTMPLayer *layer);

struct RTMPSockBuf;

/* The TLS layer's own state: the connection it writes through, and the
 * length of a record mbedTLS holds after "want write", which the next send
 * must repeat exactly. */
typedef struct RTMPTlsLayerState {
	struct RTMPSockBuf *sb;
	int pending;
	bool nowait;
} RTMPTlsLayerState;

/* One connection's stack, inside the session. send_path is the stream
 * output's layer when it installed one; receive_from is where the receive
 * buffer fills from (the highest layer under the tunnel). */
typedef struct RTMPStack {
	RTMPLayer socket;
	RTMPLayer tls;
	RTMPLayer tunnel;
	RTMPLayer rc4;
	RTMPTlsLayerState tls_state;
	RTMPLayer *send_path;
	RTMPLayer *top;
	RTMPLayer *receive_from;
} RTMPStack;

#ifdef __cplusplus
}
#endif
