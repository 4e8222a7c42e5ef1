/* The byte primitives between the RTMP layers and the transport stack: the
 * receive buffer's filling, and writing exact counts through the stack, a
 * whole message at a time (reading exact counts is rtmp_read.c's). A
 * failure is reported to the caller and marks the link lost; the layer that
 * owns the session closes it. */
#include "rtmp_stack.h"

#include <string.h>

#include <util/bmem.h>

#include "rtmp_log.h"

int RTMPSockBuf_Fill(RTMPSession *r)
{
	RTMPSockBuf *sb = &r->sock_buf;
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
	RTMPIoResult got = RTMPLayer_Recv(RTMP_StackReceiveFrom(r), end, room, 0);

	if (got.status == RTMP_IO_DONE) {
		sb->size += got.n;
		return got.n;
	}
	if (got.status == RTMP_IO_CLOSED) {
		RTMP_Log(RTMP_LOGERROR, "%s, remote host closed connection", "RTMPSockBuf_Fill");
		r->link_lost = true;
		return 0;
	}

	int code = got.code;
	/* A TLS failure carries mbedTLS's code and no socket error. */
	int result = code < 0 ? code : -1;
	int socket_code = code < 0 ? 0 : code;
	RTMP_Log(code == WSAETIMEDOUT ? RTMP_LOGDEBUG : RTMP_LOGERROR,
		 "%s, recv returned %d. GetSockError(): %d (%s)", "RTMPSockBuf_Fill", result,
		 socket_code, SocketErrorText(socket_code));
	if (code == WSAETIMEDOUT) {
		sb->timed_out = true;
		return 0;
	}
	r->link_lost = true;
	return -1;
}

/* Everything through the stack's top in one gathered send. The stack's
 * layers wait where they must (a bounded send, a write buffer with room); a
 * layer that refuses (a send path that gave up on a closed socket) ends the
 * write. The pieces are advanced past what was sent. */
static bool write_through_stack(RTMPSession *r, RTMPIoVec *pieces, int count)
{
	RTMPIoResult sent = RTMPLayer_SendAllV(RTMP_StackTop(r), pieces, count);
	if (sent.status == RTMP_IO_DONE)
		return true;
	if (sent.status == RTMP_IO_CLOSED) {
		/* Nothing more was sent: the connection is gone. */
		r->link_lost = true;
		return false;
	}
	size_t left = 0;
	for (int i = 0; i < count; i++)
		left += pieces[i].length;
	RTMP_Log(RTMP_LOGERROR, "%s, RTMP send error %d (%d bytes)", "WriteN", sent.code,
		 (int)left);
	r->last_error_code = sent.code;
	r->link_lost = true;
	return false;
}

/* A message this small costs less copied together than handed over in
 * pieces. */
#define GATHER_SMALL_MESSAGE 4096

bool RTMP_OutWritePieces(RTMPSession *r, RTMPIoVec *pieces, int count)
{
	size_t total = 0;
	for (int i = 0; i < count; i++)
		total += pieces[i].length;
	bool gather = r->out.held || (count > 1 && total <= GATHER_SMALL_MESSAGE);
	if (gather) {
		/* Room for all of it first: a message is held whole or not at
		 * all. */
		if (!RTMP_OutReserve(r, total))
			return false;
		for (int i = 0; i < count; i++) {
			if (!RTMP_OutAppend(r, pieces[i].data, pieces[i].length))
				return false;
		}
		return RTMP_OutCommit(r);
	}
	if (r->link_lost)
		return false;
	return write_through_stack(r, pieces, count);
}

bool WriteN(RTMPSession *r, const char *data, int n)
{
	if (n <= 0)
		return n == 0;
	if (r->link_lost)
		return false;
	RTMPIoVec piece = {data, (size_t)n};
	return RTMP_OutWritePieces(r, &piece, 1);
}

RTMPIoVec *RTMP_OutPieces(RTMPSession *r, int count)
{
	RTMPOutBuffer *out = &r->out;
	if (count <= out->piece_capacity)
		return out->pieces;
	int capacity = out->piece_capacity ? out->piece_capacity : 64;
	while (capacity < count) {
		if (capacity > INT32_MAX / 2)
			return NULL;
		capacity *= 2;
	}
	RTMPIoVec *grown = brealloc(out->pieces, sizeof(*grown) * (size_t)capacity);
	if (!grown)
		return NULL;
	out->pieces = grown;
	out->piece_capacity = capacity;
	return grown;
}

bool RTMP_OutReserve(RTMPSession *r, size_t extra)
{
	RTMPOutBuffer *out = &r->out;
	if (out->used + extra <= out->capacity)
		return true;
	size_t capacity = out->capacity ? out->capacity : 4096;
	while (capacity < out->used + extra)
		capacity *= 2;
	char *grown = brealloc(out->data, capacity);
	if (!grown)
		return false;
	out->data = grown;
	out->capacity = capacity;
	return true;
}

bool RTMP_OutAppend(RTMPSession *r, const char *data, size_t n)
{
	if (!RTMP_OutReserve(r, n))
		return false;
	memcpy(r->out.data + r->out.used, data, n);
	r->out.used += n;
	return true;
}

bool RTMP_OutCommit(RTMPSession *r)
{
	if (r->out.held)
		return true;
	size_t n = r->out.used;
	r->out.used = 0;
	if (n == 0)
		return true;
	if (r->link_lost)
		return false;
	RTMPIoVec piece = {r->out.data, n};
	return write_through_stack(r, &piece, 1);
}

void RTMP_HoldOutput(RTMPSession *r)
{
	r->out.held++;
}

bool RTMP_FlushOutput(RTMPSession *r)
{
	if (r->out.held > 0)
		r->out.held--;
	return RTMP_OutCommit(r);
}

bool RTMP_OutSendHeld(RTMPSession *r)
{
	int held = r->out.held;
	r->out.held = 0;
	bool sent = RTMP_OutCommit(r);
	r->out.held = held;
	return sent;
}

void RTMP_OutRelease(RTMPSession *r)
{
	bfree(r->out.data);
	bfree(r->out.pieces);
	memset(&r->out, 0, sizeof(r->out));
}
