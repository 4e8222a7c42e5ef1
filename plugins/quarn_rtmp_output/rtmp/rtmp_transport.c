/* The transport stack's common parts: sending everything, the pass-through
 * directions, the socket at the bottom, RC4 at the top, and the assembly of
 * the stack for a connection. */
#include "rtmp_stack.h"

#include <string.h>

#include <mbedtls/arc4.h>
#include <util/bmem.h>
#include <util/platform.h>

/* How long a blocking send through a stack that answers "would block" may
 * make no progress before it fails (the closing commands on a socket the
 * socket loop left non-blocking). */
#define SEND_ALL_STALL_MS 5000
#define SEND_ALL_WAIT_SLICE_MS 250

/* Advances the list past n sent bytes; answers the first piece left. */
static int advance_pieces(RTMPIoVec *pieces, int count, int first, size_t n)
{
	while (first < count && n >= pieces[first].length) {
		n -= pieces[first].length;
		first++;
	}
	if (first < count && n > 0) {
		pieces[first].data = (const char *)pieces[first].data + n;
		pieces[first].length -= n;
	}
	return first;
}

static size_t pieces_total(const RTMPIoVec *pieces, int count)
{
	size_t total = 0;
	for (int i = 0; i < count; i++)
		total += pieces[i].length;
	return total;
}

RTMPIoResult RTMPLayer_SendAllV(RTMPLayer *layer, RTMPIoVec *pieces, int count)
{
	size_t total = pieces_total(pieces, count);
	if (total > INT32_MAX)
		return rtmp_io_error(WSAEMSGSIZE);
	int first = advance_pieces(pieces, count, 0, 0);
	uint64_t stalled_since = 0;
	while (first < count) {
		RTMPIoResult r = RTMPLayer_SendV(layer, pieces + first, count - first);
		if (r.status == RTMP_IO_DONE) {
			first = advance_pieces(pieces, count, first, (size_t)r.n);
			stalled_since = 0;
			continue;
		}
		if (r.status != RTMP_IO_WOULD_BLOCK)
			return r;
		uint64_t now = os_gettime_ns() / 1000000;
		if (!stalled_since)
			stalled_since = now;
		else if (now - stalled_since >= SEND_ALL_STALL_MS)
			return rtmp_io_error(WSAETIMEDOUT);
		struct net_network_events events;
		if (RTMPLayer_Wait(layer, RTMP_WAIT_WRITE, NULL, 0, SEND_ALL_WAIT_SLICE_MS,
				   &events) == NET_WAIT_FAILED)
			return rtmp_io_error(WSAGetLastError());
	}
	return rtmp_io_done((int)total);
}

RTMPIoResult RTMPLayer_SendAll(RTMPLayer *layer, const char *data, int n)
{
	RTMPIoVec piece = {data, (size_t)(n > 0 ? n : 0)};
	return RTMPLayer_SendAllV(layer, &piece, 1);
}

#define GATHER_STACK_SIZE 16384

RTMPIoResult RTMPLayer_GatherSend(RTMPLayer *layer, const RTMPIoVec *pieces, int count)
{
	size_t total = pieces_total(pieces, count);
	if (total > INT32_MAX)
		return rtmp_io_error(WSAEMSGSIZE);
	if (count == 1 || total == 0)
		return RTMPLayer_Send(layer, count ? pieces[0].data : "", (int)total);

	char stack_buffer[GATHER_STACK_SIZE];
	char *buffer = stack_buffer;
	if (total > sizeof(stack_buffer)) {
		buffer = bmalloc(total);
		if (!buffer)
			return rtmp_io_error(WSAENOBUFS);
	}
	char *p = buffer;
	for (int i = 0; i < count; i++) {
		if (pieces[i].length)
			memcpy(p, pieces[i].data, pieces[i].length);
		p += pieces[i].length;
	}
	RTMPIoResult r = RTMPLayer_Send(layer, buffer, (int)total);
	if (buffer != stack_buffer)
		bfree(buffer);
	return r;
}

RTMPIoResult RTMPLayer_PassSendV(RTMPLayer *layer, const RTMPIoVec *pieces, int count)
{
	return RTMPLayer_SendV(layer->below, pieces, count);
}

RTMPIoResult RTMPLayer_PassRecv(RTMPLayer *layer, char *dest, int n, int flags)
{
	return RTMPLayer_Recv(layer->below, dest, n, flags);
}

int RTMPLayer_PassWait(RTMPLayer *layer, int what, net_event_t *const *events, int count,
		       int timeout_ms, struct net_network_events *out)
{
	return RTMPLayer_Wait(layer->below, what, events, count, timeout_ms, out);
}

void RTMPLayer_PassClose(RTMPLayer *layer)
{
	RTMPLayer_Close(layer->below);
}

/* --- socket ------------------------------------------------------------ */

bool RTMP_SocketOpen(const RTMPSession *r)
{
	return r->sock_buf.socket != INVALID_SOCKET;
}

/* The pieces go to the system in one call: the chunks of a message leave
 * without being copied together first. */
static RTMPIoResult socket_sendv(RTMPLayer *layer, const RTMPIoVec *pieces, int count)
{
	RTMPSockBuf *sb = layer->state;
	if (sb->socket == INVALID_SOCKET)
		return rtmp_io_closed();
	int sent = ws_sendv(sb->socket, pieces, count, sb->more_follows ? WS_SEND_MORE : 0);
	if (sent >= 0)
		return rtmp_io_done(sent);
	int code = WSAGetLastError();
	/* A blocking socket's send time-out took nothing, as a non-blocking
	 * socket that is full does: the bytes are to be offered again. */
	if (code == WSAEWOULDBLOCK || code == WSAETIMEDOUT)
		return rtmp_io_would_block(code);
	return rtmp_io_error(code);
}

static RTMPIoResult socket_recv(RTMPLayer *layer, char *dest, int n, int flags)
{
	RTMPSockBuf *sb = layer->state;
	if (sb->socket == INVALID_SOCKET)
		return rtmp_io_closed();
	if ((flags & RTMP_IO_NOWAIT) && ws_wait_readable(sb->socket, 0) == 0) {
		WSASetLastError(WSAEWOULDBLOCK);
		return rtmp_io_would_block(WSAEWOULDBLOCK);
	}
	int got = ws_recv(sb->socket, dest, n, 0);
	if (got > 0) {
		if (sb->acknowledge_now)
			ws_acknowledge_now(sb->socket);
		return rtmp_io_done(got);
	}
	if (got == 0)
		return rtmp_io_closed();
	int code = WSAGetLastError();
	if (code == WSAEWOULDBLOCK)
		return rtmp_io_would_block(code);
	/* A blocking socket's receive time-out is a failure of the read; the
	 * code tells the caller why. */
	return rtmp_io_error(code);
}

static int socket_wait(RTMPLayer *layer, int what, net_event_t *const *events, int count,
		       int timeout_ms, struct net_network_events *out)
{
	RTMPSockBuf *sb = layer->state;
	return net_wait_socket_and_events(sb->socket, (what & RTMP_WAIT_WRITE) != 0, true, events,
					  count, timeout_ms, out);
}

/* How long closing waits for the server to close its side once nothing more
 * of ours is being acknowledged, and at most in all. */
#define CLOSE_LINGER_MS 1000
#define CLOSE_LINGER_MAX_MS 10000
#define CLOSE_LINGER_SLICE_MS 100

/* Closing a socket while the server still sends (a reply to the closing
 * commands, an acknowledgement) makes the system reset the connection, and
 * a reset makes the server drop what it has received but not yet read: the
 * end of the stream. So a connection that has published ends its side
 * first and reads away what the server still sends until the server closes,
 * which it does once it has read our end. Over a slow link seconds of the
 * stream may still be on their way to it (Windows holds as much as the send
 * buffer takes): as long as the peer keeps acknowledging our bytes the wait
 * goes on, up to CLOSE_LINGER_MAX_MS; it ends CLOSE_LINGER_MS after the
 * last progress, and where the system does not count acknowledged bytes
 * (Wine, Windows before 10 1703) only at CLOSE_LINGER_MAX_MS. */
static void linger_and_close(SOCKET s)
{
	char scratch[4096];
	uint64_t start = os_gettime_ns() / 1000000;
	uint64_t limit = start + CLOSE_LINGER_MAX_MS;
	uint64_t acked = 0;
	bool counted = net_query_bytes_acked(s, &acked) == 0;
	uint64_t deadline = counted ? start + CLOSE_LINGER_MS : limit;

	if (ws_shutdown(s, SD_SEND) == 0) {
		for (;;) {
			uint64_t now = os_gettime_ns() / 1000000;
			uint64_t now_acked = 0;
			if (counted && net_query_bytes_acked(s, &now_acked) == 0 &&
			    now_acked > acked) {
				acked = now_acked;
				deadline = now + CLOSE_LINGER_MS < limit ? now + CLOSE_LINGER_MS
									 : limit;
			}
			if (now >= deadline)
				break;
			uint64_t wait = deadline - now;
			int ready = ws_wait_readable(s, wait < CLOSE_LINGER_SLICE_MS
								? (int)wait
								: CLOSE_LINGER_SLICE_MS);
			if (ready < 0)
				break;
			if (ready == 0)
				continue;
			int n = ws_recv(s, scratch, (int)sizeof(scratch), 0);
			if (n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK))
				break;
		}
	}
	closesocket(s);
}

static void socket_close(RTMPLayer *layer)
{
	RTMPSockBuf *sb = layer->state;
	if (sb->socket == INVALID_SOCKET)
		return;
	SOCKET s = sb->socket;
	sb->socket = INVALID_SOCKET;
	if (sb->linger_on_close)
		linger_and_close(s);
	else
		closesocket(s);
	sb->linger_on_close = false;
}

static const RTMPLayerOps socket_ops = {
	.name = "socket",
	.sendv = socket_sendv,
	.recv = socket_recv,
	.wait = socket_wait,
	.close = socket_close,
};

/* --- RC4 --------------------------------------------------------------- */

#define RC4_STACK_SIZE 16384

/* Enciphers the pieces in order into a buffer of its own and sends all of
 * it: RC4 cannot take back what it enciphered, so a partial send must not
 * reach the caller. The key stream runs on over the pieces' boundaries as
 * over one send's bytes. */
static RTMPIoResult rc4_sendv(RTMPLayer *layer, const RTMPIoVec *pieces, int count)
{
	RTMPLink *link = layer->state;
	if (!link->rc4_out)
		return RTMPLayer_SendV(layer->below, pieces, count);

	size_t total = pieces_total(pieces, count);
	if (total > INT32_MAX)
		return rtmp_io_error(WSAEMSGSIZE);
	if (total == 0)
		return RTMPLayer_SendAll(layer->below, "", 0);
	char stack_buffer[RC4_STACK_SIZE];
	char *buffer = stack_buffer;
	if (total > RC4_STACK_SIZE) {
		buffer = bmalloc(total);
		if (!buffer)
			return rtmp_io_error(WSAENOBUFS);
	}
	char *p = buffer;
	for (int i = 0; i < count; i++) {
		mbedtls_arc4_crypt(link->rc4_out, pieces[i].length,
				   (const unsigned char *)pieces[i].data, (unsigned char *)p);
		p += pieces[i].length;
	}
	RTMPIoResult r = RTMPLayer_SendAll(layer->below, buffer, (int)total);
	if (buffer != stack_buffer)
		bfree(buffer);
	return r;
}

/* Received bytes are deciphered where they are delivered (ReadN), after the
 * tunnel's framing is taken off: this layer passes them up as they come. */
static const RTMPLayerOps rc4_ops = {
	.name = "rc4",
	.sendv = rc4_sendv,
	.recv = RTMPLayer_PassRecv,
	.wait = RTMPLayer_PassWait,
	.close = RTMPLayer_PassClose,
};

/* --- assembly ---------------------------------------------------------- */

static void link_layer(RTMPLayer *layer, const RTMPLayerOps *ops, void *state, RTMPLayer *below)
{
	layer->ops = ops;
	layer->state = state;
	layer->below = below;
}

void RTMP_StackAssemble(RTMPSession *r)
{
	RTMPStack *stack = &r->stack;

	link_layer(&stack->socket, &socket_ops, &r->sock_buf, NULL);
	RTMPLayer *top = &stack->socket;

	if (r->sock_buf.tls) {
		stack->tls_state.sb = &r->sock_buf;
		link_layer(&stack->tls, &RTMP_TlsLayerOps, &stack->tls_state, top);
		top = &stack->tls;
	}
	if (stack->send_path) {
		stack->send_path->below = top;
		top = stack->send_path;
	}
	stack->receive_from = top;
	if (r->link.protocol & RTMP_FEATURE_HTTP) {
		link_layer(&stack->tunnel, &RTMP_TunnelLayerOps, r, top);
		top = &stack->tunnel;
	}
	link_layer(&stack->rc4, &rc4_ops, &r->link, top);
	stack->top = &stack->rc4;
}

RTMPLayer *RTMP_StackTop(RTMPSession *r)
{
	if (!r->stack.top)
		RTMP_StackAssemble(r);
	return r->stack.top;
}

RTMPLayer *RTMP_StackReceiveFrom(RTMPSession *r)
{
	if (!r->stack.top)
		RTMP_StackAssemble(r);
	return r->stack.receive_from;
}

RTMPLayer *RTMP_StackBelowSendPath(RTMPSession *r)
{
	if (!r->stack.top)
		RTMP_StackAssemble(r);
	return r->stack.send_path ? r->stack.send_path->below : r->stack.receive_from;
}

void RTMP_SetSendPath(RTMPSession *r, RTMPLayer *send_path)
{
	r->stack.send_path = send_path;
	RTMP_StackAssemble(r);
}

void RTMP_StackClose(RTMPSession *r)
{
	if (RTMP_SocketOpen(r))
		RTMPLayer_Close(RTMP_StackTop(r));
	r->stack.send_path = NULL;
	r->stack.top = NULL;
	r->stack.receive_from = NULL;
}

/* --- socket tuning ----------------------------------------------------- */

int RTMP_SocketSetSendTimeout(RTMPSession *r, uint32_t timeout_ms)
{
	if (ws_setsockopt(r->sock_buf.socket, SOL_SOCKET, SO_SNDTIMEO, &timeout_ms,
			  sizeof(timeout_ms)) != 0)
		return WSAGetLastError();
	return 0;
}

int RTMP_SocketSetNonBlocking(RTMPSession *r, bool nonblocking)
{
	unsigned long value = nonblocking ? 1 : 0;
	if (ioctlsocket(r->sock_buf.socket, FIONBIO, &value) != 0)
		return WSAGetLastError();
	return 0;
}

int RTMP_SocketSendBufferSize(RTMPSession *r, int *size)
{
	int len = sizeof(*size);
	if (ws_getsockopt(r->sock_buf.socket, SOL_SOCKET, SO_SNDBUF, size, &len) != 0)
		return WSAGetLastError();
	return 0;
}

int RTMP_SocketSetSendBufferSize(RTMPSession *r, int size)
{
	if (ws_setsockopt(r->sock_buf.socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0)
		return WSAGetLastError();
	return 0;
}

int RTMP_SocketIdealSendBacklog(RTMPSession *r, uint32_t *backlog)
{
	return net_query_ideal_send_backlog(r->sock_buf.socket, backlog);
}

int RTMP_SocketBytesAcked(RTMPSession *r, uint64_t *acked)
{
	if (r->sock_buf.socket == INVALID_SOCKET)
		return WSAENOTCONN;
	return net_query_bytes_acked(r->sock_buf.socket, acked);
}

int RTMP_SocketUnsentBytes(RTMPSession *r, uint32_t *unsent)
{
	if (r->sock_buf.socket == INVALID_SOCKET)
		return WSAENOTCONN;
	return net_query_unsent_bytes(r->sock_buf.socket, unsent);
}

int RTMP_SocketBoundUnsent(RTMPSession *r, uint32_t bytes)
{
	return net_set_unsent_limit(r->sock_buf.socket, bytes);
}

/* Only a socket without Nagle's rule sends what is held back at once when
 * asked to (RTMP_SocketPushPending), and a tunnel waits for the answer to
 * each request: neither takes the hint. */
static bool takes_more_follows(const RTMPSession *r)
{
	return WS_SEND_MORE != 0 && !r->use_nagle && !(r->link.protocol & RTMP_FEATURE_HTTP);
}

bool RTMP_SocketHintMoreFollows(RTMPSession *r, bool more)
{
	r->sock_buf.more_follows = more && takes_more_follows(r);
	return r->sock_buf.more_follows;
}

int RTMP_SocketPushPending(RTMPSession *r)
{
	if (!takes_more_follows(r) || r->sock_buf.socket == INVALID_SOCKET)
		return 0;
	/* Switching Nagle's rule off again sends what the socket holds. */
	int on = 1;
	if (ws_setsockopt(r->sock_buf.socket, IPPROTO_TCP, TCP_NODELAY, &on, (int)sizeof(on)) != 0)
		return WSAGetLastError();
	return 0;
}
