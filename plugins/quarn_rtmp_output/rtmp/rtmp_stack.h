/* The session's transport stack: its assembly for a connection, the place
 * where the stream output puts its send path, closing, and the socket's
 * tuning. The socket is touched by the stack's socket layer and by the
 * functions here, nowhere else. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "rtmp_client.h"
#include "rtmp_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const RTMPLayerOps RTMP_TlsLayerOps;
extern const RTMPLayerOps RTMP_TunnelLayerOps;

/* Links the layers the connection uses. Called when the socket is
 * connected, when TLS is up and when a send path comes or goes; the first
 * use of a stack that was never assembled assembles it. */
void RTMP_StackAssemble(RTMPSession *r);
/* Where sends begin: the top of the stack. */
RTMPLayer *RTMP_StackTop(RTMPSession *r);
/* What the receive buffer fills from: the highest layer under the tunnel. */
RTMPLayer *RTMP_StackReceiveFrom(RTMPSession *r);
/* The layers under the stream output's send path (TLS and the socket): what
 * its socket thread sends the write buffer through. */
RTMPLayer *RTMP_StackBelowSendPath(RTMPSession *r);

/* Puts the stream output's send path between the tunnel (or the top) and
 * TLS (or the socket); null takes it out. Closing the session takes it out
 * too. */
void RTMP_SetSendPath(RTMPSession *r, RTMPLayer *send_path);

/* Closes the connection through the stack, from the top down: the tunnel's
 * close request, TLS's close notify, then the socket. */
void RTMP_StackClose(RTMPSession *r);
/* Drops the connection at once: TLS state freed without a close notify and
 * the socket closed. For the stream output's socket thread when the
 * connection is lost. */
void RTMP_StackAbort(RTMPSession *r);

/* After the session record moved: the TLS connection reads and writes
 * through this record's stack. */
void RTMP_TLS_Rebind(RTMPSession *r);

/* Frees a TLS connection without sending anything. */
void RTMP_TLS_Free(RTMPSockBuf *sb);

/* Socket tuning, each answering 0 or the socket error code. */
int RTMP_SocketSetSendTimeout(RTMPSession *r, uint32_t timeout_ms);
int RTMP_SocketSetNonBlocking(RTMPSession *r, bool nonblocking);
int RTMP_SocketSendBufferSize(RTMPSession *r, int *size);
int RTMP_SocketSetSendBufferSize(RTMPSession *r, int size);
int RTMP_SocketIdealSendBacklog(RTMPSession *r, uint32_t *backlog);
/* The bytes the peer has acknowledged so far, where the system counts them. */
int RTMP_SocketBytesAcked(RTMPSession *r, uint64_t *acked);
/* The bytes the system holds not yet sent, where it tells. */
int RTMP_SocketUnsentBytes(RTMPSession *r, uint32_t *unsent);
/* Bounds the bytes the system holds not yet sent (where it can): sends, and
 * write readiness, wait while more are held. */
int RTMP_SocketBoundUnsent(RTMPSession *r, uint32_t bytes);
/* Until called again with false, every send tells the system that more
 * follows at once, so that it fills whole segments instead of sending the
 * tail of each message alone: for a writer that has the next message in
 * hand. The last message of a run must go without it (or be followed by
 * RTMP_SocketPushPending), or its tail waits. Answers whether the hint
 * took: never through the tunnel, nor on a socket with Nagle's rule. */
bool RTMP_SocketHintMoreFollows(RTMPSession *r, bool more);
/* Sends at once what an earlier send with the hint left held back. */
int RTMP_SocketPushPending(RTMPSession *r);

#ifdef __cplusplus
}
#endif
