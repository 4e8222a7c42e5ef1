/* The plain send path. Its layer sends through TLS or the socket as the
 * client would, but a send that cannot make progress (the socket's send
 * time-out of BOUNDED_SEND_SLICE_MS passed) looks at the stop state and is
 * given up once a forced stop came or a graceful stop's deadline passed,
 * instead of waiting for a server that stopped reading. Tunnel requests
 * pass through it like every other write, so the time-out never reaches
 * them as a failure. */
#include "bounded_send.h"

#include "packet_queue.h"
#include "rtmp_stack.h"
#include "rtmp_stream_output.h"
#include "send_path.h"

static RTMPIoResult bounded_sendv(RTMPLayer *layer, const RTMPIoVec *pieces, int count)
{
	struct rtmp_stream_output *stream = layer->state;

	/* Once given up, the closing commands that follow fail at once too. */
	if (os_atomic_load_bool(&stream->send_path.given_up))
		return rtmp_io_error(WSAETIMEDOUT);

	for (;;) {
		RTMPIoResult result = RTMPLayer_SendV(layer->below, pieces, count);
		/* Also while the link is stalled: the count stays current. */
		if (result.status == RTMP_IO_DONE || result.status == RTMP_IO_WOULD_BLOCK)
			note_kernel_unsent(stream);
		if (result.status != RTMP_IO_WOULD_BLOCK)
			return result;
		if (stop_overdue(stream)) {
			os_atomic_set_bool(&stream->send_path.given_up, true);
			if (stop_time_usec(stream) != 0)
				stream_info(stream,
					    "Stream shutdown timeout reached (%d second(s))",
					    stream->max_shutdown_time_sec);
			size_t length = 0;
			for (int i = 0; i < count; i++)
				length += pieces[i].length;
			stream_info(stream, "Server is not taking data; %d bytes not sent",
				    (int)length);
			return rtmp_io_error(WSAETIMEDOUT);
		}
	}
}

static const RTMPLayerOps bounded_send_ops = {
	.name = "bounded send",
	.sendv = bounded_sendv,
	.recv = RTMPLayer_PassRecv,
	.wait = RTMPLayer_PassWait,
	.close = RTMPLayer_PassClose,
};

static int plain_begin(struct rtmp_stream_output *stream)
{
	RTMPSession *session = &stream->session;
	int total_kbps = total_bitrate_kbps(stream, false);
	send_backlog_begin(stream, total_kbps);
	/* Where the system bounds the unsent bytes, the send buffer is left to
	 * its autotuning: it grows with the connection's window, as a long fat
	 * link needs (a buffer sized at connect from the first window caps
	 * what is in flight for the whole session), while the bound keeps what
	 * waits unsent visible to the queue. Elsewhere it is sized once from
	 * the ideal send backlog. */
	if (!bound_kernel_unsent(stream, total_kbps))
		size_send_buffer(stream, total_kbps);
	RTMP_SocketSetSendTimeout(session, BOUNDED_SEND_SLICE_MS);
	stream->send_path.layer.ops = &bounded_send_ops;
	stream->send_path.layer.state = stream;
	RTMP_SetSendPath(session, &stream->send_path.layer);
	return OBS_OUTPUT_SUCCESS;
}

/* What the server sends must not fill the socket's receive buffer while we
 * only write. */
static bool plain_before_packet(struct rtmp_stream_output *stream)
{
	return discard_received(stream);
}

static void plain_end(struct rtmp_stream_output *stream)
{
	(void)stream;
}

/* The send thread writes into the socket itself: the hint goes to it. */
static bool plain_more_follows(struct rtmp_stream_output *stream, bool more)
{
	return RTMP_SocketHintMoreFollows(&stream->session, more);
}

static void plain_push_pending(struct rtmp_stream_output *stream)
{
	RTMP_SocketPushPending(&stream->session);
}

static float plain_congestion(struct rtmp_stream_output *stream)
{
	return queue_congestion(stream);
}

/* The send thread writes straight into the kernel: its unsent bytes are all
 * the path holds. */
static uint64_t plain_backlog_bytes(struct rtmp_stream_output *stream)
{
	return kernel_unsent_bytes(stream);
}

const struct send_path_ops plain_send_path = {
	.name = "plain",
	.begin = plain_begin,
	.before_packet = plain_before_packet,
	.end = plain_end,
	.congestion = plain_congestion,
	.backlog_bytes = plain_backlog_bytes,
	.more_follows = plain_more_follows,
	.push_pending = plain_push_pending,
};
