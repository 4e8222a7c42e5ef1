#include "socket_loop.h"

#include <string.h>

#include "output_report.h"
#include "link_estimate.h"
#include "packet_queue.h"
#include "rtmp_stack.h"
#include "rtmp_stream_output.h"
#include "send_path.h"
#include "socket_events.h"
#include "write_queue.h"

#define RECV_SCRATCH 16384
#define MIN_WRITE_BUFFER 131072
/* The send thread writes a packet only while the write buffer holds less
 * than its high water: what waits beyond that waits in the packet queue,
 * where it is counted and frames are dropped. The high water is what the
 * link carries in HIGH_WATER_SPAN_MS: at least that span of the stream at
 * its configured bitrate (the buffer holds about a second of it, so an
 * eighth of the buffer), and more while the link is seen carrying more, as
 * it does when it has room to catch up: bytes that leave at that pace hold
 * the stream no longer, and a writer that may buffer more of them sleeps,
 * and wakes the socket thread, that much less often. At most half the
 * buffer, so that a write still finds room. The queue's drop threshold
 * comes on top. */
#define WRITE_BUFFER_HIGH_WATER_DIVISOR 8
#define HIGH_WATER_SPAN_MS 125
#define READY_WAIT_SLICE_MS 100
/* How often the socket thread looks at the ideal send backlog when nothing
 * else wakes it: there is no system notification to wait for. */
#define BACKLOG_SAMPLE_MS 200
#define BACKLOG_CHECK_MS 10

/* The send thread is to be woken once the buffer holds level bytes at
 * most; with write_buffer_mutex held. */
static void want_room_locked(struct rtmp_stream_output *stream, size_t level)
{
	stream->write_buffer_room_wanted = true;
	stream->write_buffer_room_level = level;
}

/* The socket thread sent `sent` bytes. Once per HIGH_WATER_SPAN_MS it
 * works out what the link carried in the window just ended, per that span:
 * the bytes the peer acknowledged in it (a burst into an idle socket's
 * buffer is not the link's pace), or, where the system does not count
 * them, the bytes sent; and the high water follows. A window the thread
 * slept through counts as the idle link it was. */
static void follow_link(struct rtmp_stream_output *stream, size_t sent, uint64_t now_ms)
{
	stream->carried_window_sent += sent;
	uint64_t span = now_ms - stream->carried_window_start_ms;
	if (span < HIGH_WATER_SPAN_MS)
		return;

	uint64_t acked = 0;
	bool counts_acked = RTMP_SocketBytesAcked(&stream->session, &acked) == 0;
	uint64_t carried = counts_acked && stream->carried_window_counts_acked
				   ? acked - stream->carried_window_acked
				   : stream->carried_window_sent;
	carried = carried * HIGH_WATER_SPAN_MS / span;
	stream->carried_window_start_ms = now_ms;
	stream->carried_window_acked = acked;
	stream->carried_window_counts_acked = counts_acked;
	stream->carried_window_sent = 0;

	size_t least = stream->write_buffer_capacity / WRITE_BUFFER_HIGH_WATER_DIVISOR;
	size_t most = stream->write_buffer_capacity / 2;
	size_t high_water = carried < least ? least : carried > most ? most : (size_t)carried;
	pthread_mutex_lock(&stream->write_buffer_mutex);
	stream->write_buffer_high_water = high_water;
	pthread_mutex_unlock(&stream->write_buffer_mutex);
}

/* Only the send thread appends, and only the socket thread takes bytes out
 * (or drops them all when the connection is lost), so a write is staged
 * (its small pieces copied into the ring, the large pieces of the packet
 * being written held in place) without the lock: it is held only to read
 * and move the buffer's ends, never across a copy or a system call. */
int write_buffer_append_held(struct rtmp_stream_output *stream, const RTMPIoVec *pieces, int count,
			     struct encoder_packet *owner)
{
	size_t length = 0;
	for (int i = 0; i < count; i++)
		length += pieces[i].length;
	/* A write larger than the whole buffer goes in pieces of at most the
	 * buffer; any other is taken whole or not at all. */
	size_t piece = length;
	if (piece > stream->write_buffer_capacity)
		piece = stream->write_buffer_capacity;
	if (piece > INT32_MAX)
		piece = INT32_MAX;

	for (;;) {
		/* The socket thread closes the socket under this lock. */
		pthread_mutex_lock(&stream->write_buffer_mutex);
		if (!RTMP_SocketOpen(&stream->session) || piece == 0) {
			pthread_mutex_unlock(&stream->write_buffer_mutex);
			return 0;
		}
		size_t capacity = stream->write_buffer_capacity;
		if (stream->write_buffer_used + piece <= capacity) {
			struct write_queue *queue = &stream->write_queue;
			size_t free_slots = write_queue_free_slots(queue);
			pthread_mutex_unlock(&stream->write_buffer_mutex);

			write_queue_stage(queue, pieces, count, piece, owner, free_slots);

			pthread_mutex_lock(&stream->write_buffer_mutex);
			/* The connection was lost while copying: its bytes went. */
			if (!RTMP_SocketOpen(&stream->session)) {
				pthread_mutex_unlock(&stream->write_buffer_mutex);
				write_queue_unstage(queue);
				return 0;
			}
			write_queue_publish(queue);
			stream->write_buffer_used += piece;
			output_report_buffer_appended_locked(stream, piece);
			/* A socket thread that is busy sending finds the bytes on
			 * its own: only one waiting for data is woken. */
			bool wake = stream->write_buffer_drained;
			stream->write_buffer_drained = false;
			stream->write_buffer_room_wanted = false;
			pthread_mutex_unlock(&stream->write_buffer_mutex);
			if (wake)
				net_event_signal(stream->data_buffer_event);
			return (int)piece;
		}
		want_room_locked(stream, capacity - piece);
		pthread_mutex_unlock(&stream->write_buffer_mutex);

		if (!net_event_timedwait(stream->write_buffer_event, -1))
			return 0;
	}
}

int write_buffer_append_pieces(struct rtmp_stream_output *stream, const RTMPIoVec *pieces,
			       int count)
{
	return write_buffer_append_held(stream, pieces, count, NULL);
}

int write_buffer_append(struct rtmp_stream_output *stream, const char *data, int length)
{
	RTMPIoVec piece = {data, (size_t)(length > 0 ? length : 0)};
	return write_buffer_append_pieces(stream, &piece, 1);
}

/* The socket loop's layer: while the socket thread runs, every write goes
 * into the write buffer; after it ended (the closing commands), straight to
 * the layers below. */
static RTMPIoResult write_buffer_sendv(RTMPLayer *layer, const RTMPIoVec *pieces, int count)
{
	struct rtmp_stream_output *stream = layer->state;
	/* The closing commands are small: gathered, as write_buffer_send
	 * takes them. */
	if (!stream->socket_thread_running)
		return RTMPLayer_GatherSend(layer, pieces, count);
	int taken = write_buffer_append_held(stream, pieces, count, stream->writing_packet);
	return taken > 0 ? rtmp_io_done(taken) : rtmp_io_closed();
}

static RTMPIoResult write_buffer_send(RTMPLayer *layer, const char *data, int n)
{
	struct rtmp_stream_output *stream = layer->state;
	if (!stream->socket_thread_running)
		return RTMPLayer_SendAll(layer->below, data, n);
	int taken = write_buffer_append(stream, data, n);
	return taken > 0 ? rtmp_io_done(taken) : rtmp_io_closed();
}

static const RTMPLayerOps write_buffer_ops = {
	.name = "write buffer",
	.send = write_buffer_send,
	.sendv = write_buffer_sendv,
	.recv = RTMPLayer_PassRecv,
	.wait = RTMPLayer_PassWait,
	.close = RTMPLayer_PassClose,
};

/* Every fatal path: the socket goes, buffered bytes are lost, and a writer
 * waiting for room wakes to find the socket closed. The connection's TLS
 * state goes with the socket (before it, since its close alert is written
 * to it): the session's own close later finds the socket closed and
 * releases nothing. Only this thread uses the TLS state while the loop
 * runs. */
static void abort_connection(struct rtmp_stream_output *stream)
{
	struct write_holder *released = NULL;
	pthread_mutex_lock(&stream->write_buffer_mutex);
	output_report_buffer_dropped_locked(stream, stream->write_buffer_used);
	RTMP_StackAbort(&stream->session);
	write_queue_clear(&stream->write_queue, &released);
	stream->write_buffer_used = 0;
	pthread_mutex_unlock(&stream->write_buffer_mutex);
	write_queue_release(&stream->write_queue, released);
	net_event_signal(stream->write_buffer_event);
}

/* What the write buffer holds, read under its lock (for the log lines of
 * this thread, which writers race with). */
static size_t buffered_bytes(struct rtmp_stream_output *stream)
{
	pthread_mutex_lock(&stream->write_buffer_mutex);
	size_t used = stream->write_buffer_used;
	pthread_mutex_unlock(&stream->write_buffer_mutex);
	return used;
}

static bool buffer_empty(struct rtmp_stream_output *stream)
{
	return buffered_bytes(stream) == 0;
}

bool start_socket_thread(struct rtmp_stream_output *stream, size_t capacity)
{
	/* No socket thread runs: the queue of an earlier connection (empty,
	 * or dropped with it) is replaced without the lock. */
	if (!write_queue_init(&stream->write_queue, capacity))
		return false;
	pthread_mutex_lock(&stream->write_buffer_mutex);
	stream->write_buffer_used = 0;
	stream->write_buffer_drained = false;
	stream->write_buffer_capacity = capacity;
	stream->write_buffer_high_water = capacity / WRITE_BUFFER_HIGH_WATER_DIVISOR;
	pthread_mutex_unlock(&stream->write_buffer_mutex);
	stream->carried_window_start_ms = os_gettime_ns() / 1000000;
	stream->carried_window_counts_acked =
		RTMP_SocketBytesAcked(&stream->session, &stream->carried_window_acked) == 0;
	stream->carried_window_sent = 0;

	net_event_reset(stream->socket_exit_event);
	stream->socket_thread_running = true;
	bool started = start_output_thread(stream, &stream->socket_thread,
					   &stream->socket_thread_joinable, socket_thread_windows);
	stream->socket_thread_running = started;
	return started;
}

void join_socket_thread(struct rtmp_stream_output *stream)
{
	net_event_signal(stream->socket_exit_event);
	net_event_signal(stream->data_buffer_event);
	join_output_thread(stream, &stream->socket_thread, &stream->socket_thread_joinable);
	stream->socket_thread_running = false;
}

/* The peer closed the connection: seen as FD_CLOSE, or as a read that
 * found the end of the stream before the close was reported (the data
 * ahead of it came in the same wake-up). */
static void peer_closed(struct rtmp_stream_output *stream, uint64_t last_send_ms, int error)
{
	int used = (int)buffered_bytes(stream);
	int capacity = (int)stream->write_buffer_capacity;
	if (last_send_ms) {
		uint32_t since = (uint32_t)(os_gettime_ns() / 1000000 - last_send_ms);
		blog(LOG_ERROR,
		     "socket_thread_windows: Received FD_CLOSE, %u ms since last send "
		     "(buffer: %d / %d)",
		     since, used, capacity);
	}
	if (stopping(stream))
		blog(LOG_ERROR,
		     "socket_thread_windows: Aborting due to FD_CLOSE during shutdown, "
		     "%d bytes lost, error %d",
		     used, error);
	else
		blog(LOG_ERROR, "socket_thread_windows: Aborting due to FD_CLOSE, error %d", error);
	abort_connection(stream);
}

bool process_socket_events(struct rtmp_stream_output *stream, bool *can_write,
			   uint64_t last_send_ms)
{
	/* The network events were read by the wait (see the thread body); this
	 * function acts on them. */
	const struct net_network_events *ev = &stream->socket_events;

	if (ev->events & NET_FD_WRITE)
		*can_write = true;

	if (ev->events & NET_FD_CLOSE) {
		peer_closed(stream, last_send_ms, ev->close_error);
		return false;
	}

	if (ev->events & NET_FD_READ) {
		RTMPLayer *below = RTMP_StackBelowSendPath(&stream->session);
		char scratch[RECV_SCRATCH];
		for (;;) {
			RTMPIoResult got =
				RTMPLayer_Recv(below, scratch, sizeof(scratch), RTMP_IO_NOWAIT);
			if (got.status == RTMP_IO_DONE) {
				server_messages_note(&stream->server_messages, scratch, (size_t)got.n);
				continue;
			}
			if (got.status == RTMP_IO_WOULD_BLOCK)
				return true;
			if (got.status == RTMP_IO_CLOSED) {
				peer_closed(stream, last_send_ms, 0);
				return false;
			}
			int error = got.status == RTMP_IO_ERROR ? got.code : 0;
			blog(LOG_ERROR,
			     "socket_thread_windows: Socket error, recv() returned %d, "
			     "GetLastError() %d",
			     got.status == RTMP_IO_ERROR ? -1 : 0, error);
			stream->session.last_error_code = error;
			abort_connection(stream);
			return false;
		}
	}
	return true;
}

static void send_window_step(struct rtmp_stream_output *stream)
{
	RTMPSession *session = &stream->session;
	uint32_t backlog = 0;
	int error = RTMP_SocketIdealSendBacklog(session, &backlog);
	if (error) {
		blog(LOG_ERROR,
		     "socket_thread_windows: Got send_backlog_event but WSAIoctl() "
		     "returned %d",
		     error);
		return;
	}
	int current = 0;
	error = RTMP_SocketSendBufferSize(session, &current);
	if (error) {
		blog(LOG_ERROR,
		     "socket_thread_windows: Got send_backlog_event but "
		     "getsockopt() returned %d",
		     error);
	} else if (current < (int)backlog) {
		RTMP_SocketSetSendBufferSize(session, (int)backlog);
		blog(LOG_INFO,
		     "socket_thread_windows: Increasing send buffer to ISB %d (buffer: %d "
		     "/ %d)",
		     (int)backlog, (int)buffered_bytes(stream), (int)stream->write_buffer_capacity);
	}
}

/* There is no system notification of the ideal send backlog here: the
 * thread samples it when it wakes, at most every BACKLOG_CHECK_MS (it wakes
 * for every burst of writes), and acts when it changed. */
static void check_send_backlog(struct rtmp_stream_output *stream, uint32_t *seen,
			       uint64_t *checked_ms)
{
	uint64_t now_ms = os_gettime_ns() / 1000000;
	if (now_ms - *checked_ms < BACKLOG_CHECK_MS)
		return;
	*checked_ms = now_ms;
	uint32_t now = 0;
	if (RTMP_SocketIdealSendBacklog(&stream->session, &now) != 0 || now == *seen)
		return;
	*seen = now;
	send_window_step(stream);
}

enum write_result {
	WRITE_WAIT,
	WRITE_FATAL
};

/* Sends what the buffer holds while the socket takes it, as much as is
 * there in one gathered send (its runs as pieces), outside the lock. Bytes
 * leave the buffer only once the layers below took them: after "would
 * block" the same bytes, from the same first one, are offered again (TLS
 * relies on it). Found empty, the buffer is marked drained so that the next
 * append wakes this thread. */
static enum write_result write_step(struct rtmp_stream_output *stream, RTMPLayer *below,
				    bool *can_write, uint64_t *last_send_ms, size_t max_send,
				    int pause_ms)
{
	if (!*can_write)
		return WRITE_WAIT;

	struct write_queue *queue = &stream->write_queue;
	for (;;) {
		pthread_mutex_lock(&stream->write_buffer_mutex);
		size_t n = stream->write_buffer_used;
		if (n == 0) {
			stream->write_buffer_drained = true;
			pthread_mutex_unlock(&stream->write_buffer_mutex);
			return WRITE_WAIT;
		}
		if (stream->low_latency_mode_enabled && n > max_send)
			n = max_send;
		int count = write_queue_peek(queue, n);
		pthread_mutex_unlock(&stream->write_buffer_mutex);

		RTMPIoResult r = RTMPLayer_SendV(below, queue->send_pieces, count);
		if (r.status == RTMP_IO_DONE) {
			note_kernel_unsent(stream);
			link_note_reading(stream);
			uint64_t now_ms = os_gettime_ns() / 1000000;
			struct write_holder *released = NULL;
			pthread_mutex_lock(&stream->write_buffer_mutex);
			write_queue_consume(queue, (size_t)r.n, &released);
			stream->write_buffer_used -= (size_t)r.n;
			/* Only a send thread waiting for this much room is woken. */
			bool wake = stream->write_buffer_room_wanted &&
				    stream->write_buffer_used <= stream->write_buffer_room_level;
			if (wake)
				stream->write_buffer_room_wanted = false;
			pthread_mutex_unlock(&stream->write_buffer_mutex);
			write_queue_release(queue, released);
			follow_link(stream, (size_t)r.n, now_ms);
			*last_send_ms = now_ms;
			if (wake)
				net_event_signal(stream->write_buffer_event);
			if (stream->low_latency_mode_enabled)
				os_sleep_ms((uint32_t)pause_ms);
		} else if (r.status == RTMP_IO_WOULD_BLOCK) {
			note_kernel_unsent(stream);
			link_note_reading(stream);
			/* Wait for the socket to report it can take data again. */
			*can_write = false;
			return WRITE_WAIT;
		} else {
			/* A socket error, a closed socket (0), or a TLS error: the
			 * connection is lost. */
			int error = r.status == RTMP_IO_ERROR ? r.code : 0;
			blog(LOG_ERROR,
			     "socket_thread_windows: Socket error, send() returned %d, "
			     "GetLastError() %d",
			     r.status == RTMP_IO_ERROR ? (r.code < 0 ? r.code : -1) : 0, error);
			stream->session.last_error_code = error;
			abort_connection(stream);
			return WRITE_FATAL;
		}
	}
}

void *socket_thread_windows(void *data)
{
	struct rtmp_stream_output *stream = data;
	RTMPLayer *below = RTMP_StackBelowSendPath(&stream->session);

	os_set_thread_name("rtmp-stream: socket_thread");
	net_raise_thread_priority();

	uint32_t backlog_seen = 0;
	RTMP_SocketIdealSendBacklog(&stream->session, &backlog_seen);
	uint64_t backlog_checked_ms = 0;

	size_t max_send = stream->write_buffer_capacity;
	int pause_ms = 0;
	if (stream->low_latency_mode_enabled) {
		max_send = stream->write_buffer_capacity / LOW_LATENCY_SLICES;
		pause_ms = LOW_LATENCY_PAUSE_MS;
	}

	bool can_write = false;
	uint64_t last_send_ms = 0;
	bool normal_exit = false;

	for (;;) {
		if (net_event_try(stream->socket_exit_event) && buffer_empty(stream)) {
			normal_exit = true;
			break;
		}
		/* A stop does not wait for a server that stopped reading. */
		if (stop_overdue(stream) && !buffer_empty(stream)) {
			blog(LOG_ERROR,
			     "socket_thread_windows: Aborting due to shutdown timeout, %d bytes "
			     "lost",
			     (int)buffered_bytes(stream));
			abort_connection(stream);
			break;
		}

		net_event_t *events[1] = {stream->data_buffer_event};
		int which = RTMPLayer_Wait(
			below, can_write ? RTMP_WAIT_READ : RTMP_WAIT_READ | RTMP_WAIT_WRITE,
			events, 1, BACKLOG_SAMPLE_MS, &stream->socket_events);
		check_send_backlog(stream, &backlog_seen, &backlog_checked_ms);

		if (which == NET_WAIT_TIMEOUT)
			continue;
		if (which == NET_WAIT_FAILED) {
			blog(LOG_ERROR, "socket_thread_windows: Aborting due to "
					"WaitForMultipleObjects failure");
			abort_connection(stream);
			break;
		}
		if (which == NET_WAIT_SOCKET &&
		    !process_socket_events(stream, &can_write, last_send_ms))
			break;

		if (write_step(stream, below, &can_write, &last_send_ms, max_send, pause_ms) ==
		    WRITE_FATAL)
			break;
	}

	if (normal_exit) {
		net_event_reset(stream->socket_exit_event);
		blog(LOG_INFO, "socket_thread_windows: Normal exit");
	}
	return NULL;
}

/* --- the socket loop as the output's send path ------------------------- */

static int socket_loop_begin(struct rtmp_stream_output *stream)
{
	RTMPSession *session = &stream->session;
	int error = RTMP_SocketSetNonBlocking(session, true);
	if (error) {
		session->last_error_code = error;
		stream_warn(stream, "Failed to set non-blocking socket");
		return OBS_OUTPUT_ERROR;
	}

	stream_info(stream, "New socket loop enabled by user");
	if (stream->low_latency_mode_enabled)
		stream_info(stream, "Low latency mode enabled by user");

	int total_kbps = total_bitrate_kbps(stream, true);
	send_backlog_begin(stream, total_kbps);
	bound_kernel_backlog(stream, total_kbps);
	size_t capacity = (size_t)total_kbps * 128;
	if (capacity < MIN_WRITE_BUFFER)
		capacity = MIN_WRITE_BUFFER;

	/* The layer goes in before the thread starts: the thread reads the
	 * stack under it, which installing the layer assembles again. Until
	 * the thread runs the layer passes writes straight down. */
	stream->send_path.layer.ops = &write_buffer_ops;
	stream->send_path.layer.state = stream;
	RTMP_SetSendPath(session, &stream->send_path.layer);

	if (!start_socket_thread(stream, capacity)) {
		RTMP_CloseSession(session);
		stream_warn(stream, "Failed to create socket thread");
		return OBS_OUTPUT_ERROR;
	}
	return OBS_OUTPUT_SUCCESS;
}

/* The socket thread reads what the server sends. The send thread writes the
 * next packet only once the buffer is below its high water, so that a slow
 * link backs the packets up into the queue, where frame dropping sees them,
 * instead of adding the buffer's second to the queue's threshold. */
static bool socket_loop_before_packet(struct rtmp_stream_output *stream)
{
	/* Once above high water, the thread waits until the buffer drained to
	 * half of it: it is woken once per half high water sent, not once per
	 * packet. */
	bool waited = false;
	for (;;) {
		pthread_mutex_lock(&stream->write_buffer_mutex);
		bool open = RTMP_SocketOpen(&stream->session);
		size_t used = stream->write_buffer_used;
		size_t high_water = stream->write_buffer_high_water;
		size_t resume_at = waited ? high_water / 2 : high_water;
		if (open && used > resume_at) {
			resume_at = high_water / 2;
			want_room_locked(stream, resume_at);
		}
		pthread_mutex_unlock(&stream->write_buffer_mutex);
		if (!open)
			return false;
		if (used <= resume_at || stop_overdue(stream))
			return true;
		if (stopping(stream) && stop_time_usec(stream) == 0)
			return true;
		net_event_timedwait(stream->write_buffer_event, READY_WAIT_SLICE_MS);
		waited = true;
	}
}

static void socket_loop_end(struct rtmp_stream_output *stream)
{
	/* The thread finishes once the buffer is empty or the socket is lost. */
	join_socket_thread(stream);
	output_report_settle_buffer(stream);
}

/* The fill of the write buffer, or the queue's congestion when that is
 * higher: packets held back from a full buffer wait in the queue. */
static float socket_loop_congestion(struct rtmp_stream_output *stream)
{
	pthread_mutex_lock(&stream->write_buffer_mutex);
	size_t used = stream->write_buffer_used;
	size_t capacity = stream->write_buffer_capacity;
	pthread_mutex_unlock(&stream->write_buffer_mutex);
	/* No write buffer yet means nothing is waiting to be sent. */
	float buffer = capacity ? (float)used / (float)capacity : 0.0f;
	float queue = queue_congestion(stream);
	return queue > buffer ? queue : buffer;
}

static uint64_t socket_loop_backlog_bytes(struct rtmp_stream_output *stream)
{
	return buffered_bytes(stream) + kernel_unsent_bytes(stream);
}

/* The socket thread writes whatever the write buffer holds in one go: the
 * send thread's hint has nothing to add. */
static bool socket_loop_more_follows(struct rtmp_stream_output *stream, bool more)
{
	(void)stream;
	(void)more;
	return false;
}

static void socket_loop_push_pending(struct rtmp_stream_output *stream)
{
	(void)stream;
}

const struct send_path_ops socket_loop_send_path = {
	.name = "socket loop",
	.begin = socket_loop_begin,
	.before_packet = socket_loop_before_packet,
	.end = socket_loop_end,
	.congestion = socket_loop_congestion,
	.backlog_bytes = socket_loop_backlog_bytes,
	.more_follows = socket_loop_more_follows,
	.push_pending = socket_loop_push_pending,
};
