#include "socket_loop.h"

#include <string.h>

#include "rtmp_client.h"
#include "rtmp_stream_output.h"
#include "socket_events.h"

#define RECV_SCRATCH 16384
/* How often the socket thread looks at the ideal send backlog when nothing
 * else wakes it: there is no system notification to wait for. */
#define BACKLOG_SAMPLE_MS 200

/* This many "want write" answers in a row from the TLS layer, each after the
 * socket reported itself writable again, mean the TLS connection is stuck. */
#define MAX_TLS_STALLS 1000

int write_buffer_append(RTMPSockBuf *sb, const char *data, int length, void *param)
{
	struct rtmp_stream_output *stream = param;
	(void)sb;

	for (;;) {
		/* The socket thread closes the socket under this lock. */
		pthread_mutex_lock(&stream->write_buffer_mutex);
		if (!RTMP_SocketOpen(&stream->session)) {
			pthread_mutex_unlock(&stream->write_buffer_mutex);
			return 0;
		}
		if (stream->write_buffer_used + (size_t)length <= stream->write_buffer_capacity) {
			memcpy(stream->write_buffer + stream->write_buffer_used, data, (size_t)length);
			stream->write_buffer_used += (size_t)length;
			pthread_mutex_unlock(&stream->write_buffer_mutex);
			net_event_signal(stream->data_buffer_event);
			return length;
		}
		pthread_mutex_unlock(&stream->write_buffer_mutex);

		if (!net_event_timedwait(stream->write_buffer_event, -1))
			return 0;
	}
}

/* Every fatal path: the socket goes, buffered bytes are lost, and a writer
 * waiting for room wakes to find the socket closed. The connection's TLS
 * state goes with the socket (before it, since its close alert is written
 * to it): the session's own close later finds the socket closed and
 * releases nothing. Only this thread uses the TLS state while the loop
 * runs. */
static void abort_connection(struct rtmp_stream_output *stream)
{
	pthread_mutex_lock(&stream->write_buffer_mutex);
	SOCKET s = stream->session.sock_buf.socket;
	RTMP_TLS_Close(&stream->session.sock_buf);
	stream->session.sock_buf.socket = INVALID_SOCKET;
	if (s != INVALID_SOCKET)
		closesocket(s);
	stream->write_buffer_used = 0;
	pthread_mutex_unlock(&stream->write_buffer_mutex);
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

bool start_socket_thread(struct rtmp_stream_output *stream)
{
	return start_output_thread(stream, &stream->socket_thread, &stream->socket_thread_joinable,
				   socket_thread_windows);
}

void join_socket_thread(struct rtmp_stream_output *stream)
{
	join_output_thread(stream, &stream->socket_thread, &stream->socket_thread_joinable);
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
			     used, ev->close_error);
		else
			blog(LOG_ERROR, "socket_thread_windows: Aborting due to FD_CLOSE, error %d",
			     ev->close_error);
		abort_connection(stream);
		return false;
	}

	if (ev->events & NET_FD_READ) {
		char scratch[RECV_SCRATCH];
		for (;;) {
			int got = ws_recv(stream->session.sock_buf.socket, scratch, sizeof(scratch), 0);
			if (got > 0)
				continue;
			int error = got < 0 ? WSAGetLastError() : 0;
			if (got < 0 && error == WSAEWOULDBLOCK)
				return true;
			blog(LOG_ERROR,
			     "socket_thread_windows: Socket error, recv() returned %d, "
			     "GetLastError() %d",
			     got, error);
			stream->session.last_error_code = error;
			abort_connection(stream);
			return false;
		}
	}
	return true;
}

static void send_window_step(struct rtmp_stream_output *stream,
			     struct net_send_backlog_monitor *monitor)
{
	SOCKET s = stream->session.sock_buf.socket;
	uint32_t backlog = 0;
	int error = net_query_ideal_send_backlog(s, &backlog);
	if (error) {
		blog(LOG_ERROR, "socket_thread_windows: Got send_backlog_event but WSAIoctl() "
				"returned %d", error);
	} else {
		int current = 0;
		int len = sizeof(current);
		if (ws_getsockopt(s, SOL_SOCKET, SO_SNDBUF, &current, &len) != 0) {
			blog(LOG_ERROR, "socket_thread_windows: Got send_backlog_event but "
					"getsockopt() returned %d", WSAGetLastError());
		} else if (current < (int)backlog) {
			int value = (int)backlog;
			ws_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value));
			blog(LOG_INFO,
			     "socket_thread_windows: Increasing send buffer to ISB %d (buffer: %d / %d)",
			     value, (int)buffered_bytes(stream), (int)stream->write_buffer_capacity);
		}
	}
	net_event_reset(monitor->event);
	net_send_backlog_arm(monitor, s, monitor->event);
}

enum write_result { WRITE_WAIT, WRITE_FATAL };

/* The TLS layer answers "want write" or "want read" when the socket cannot
 * go on now; every other negative answer is an error of the connection. */
static bool is_tls_retry(int r)
{
	return r == MBEDTLS_ERR_SSL_WANT_WRITE || r == MBEDTLS_ERR_SSL_WANT_READ;
}

/* Sends what the buffer holds while the socket takes it. */
static enum write_result write_step(struct rtmp_stream_output *stream, bool *can_write,
				    uint64_t *last_send_ms, size_t max_send, int pause_ms,
				    int *tls_stalls)
{
	if (!*can_write)
		return WRITE_WAIT;

	for (;;) {
		pthread_mutex_lock(&stream->write_buffer_mutex);
		if (stream->write_buffer_used == 0) {
			pthread_mutex_unlock(&stream->write_buffer_mutex);
			return WRITE_WAIT;
		}

		size_t n = stream->write_buffer_used;
		if (stream->low_latency_mode_enabled && n > max_send)
			n = max_send;

		int r = RTMPSockBuf_Put(&stream->session.sock_buf, (const char *)stream->write_buffer,
					(int)n);
		size_t remaining;
		if (r > 0) {
			*tls_stalls = 0;
			memmove(stream->write_buffer, stream->write_buffer + r,
				stream->write_buffer_used - (size_t)r);
			stream->write_buffer_used -= (size_t)r;
			*last_send_ms = os_gettime_ns() / 1000000;
			net_event_signal(stream->write_buffer_event);
			remaining = stream->write_buffer_used;
			pthread_mutex_unlock(&stream->write_buffer_mutex);
			if (stream->low_latency_mode_enabled)
				os_sleep_ms((uint32_t)pause_ms);
		} else if (r == -1 && WSAGetLastError() == WSAEWOULDBLOCK) {
			*can_write = false;
			pthread_mutex_unlock(&stream->write_buffer_mutex);
			return WRITE_WAIT;
		} else if (is_tls_retry(r) && ++*tls_stalls <= MAX_TLS_STALLS) {
			/* The TLS layer took nothing now: wait for the socket to
			 * report it can take data rather than spin. */
			*can_write = false;
			pthread_mutex_unlock(&stream->write_buffer_mutex);
			if (stream->low_latency_mode_enabled)
				os_sleep_ms((uint32_t)pause_ms);
			return WRITE_WAIT;
		} else {
			/* A socket error, a closed socket (0), or a TLS error that
			 * will not go away: the connection is lost. */
			int error = r == -1 ? WSAGetLastError() : r < -1 ? r : 0;
			blog(LOG_ERROR,
			     "socket_thread_windows: Socket error, send() returned %d, "
			     "GetLastError() %d",
			     r, error);
			pthread_mutex_unlock(&stream->write_buffer_mutex);
			stream->session.last_error_code = error;
			abort_connection(stream);
			return WRITE_FATAL;
		}

		if (remaining <= SEND_AGAIN_THRESHOLD)
			return WRITE_WAIT;
	}
}

void *socket_thread_windows(void *data)
{
	struct rtmp_stream_output *stream = data;
	SOCKET s = stream->session.sock_buf.socket;

	os_set_thread_name("rtmp-stream: socket_thread");
	net_raise_thread_priority();

	net_event_t *send_backlog_event = NULL;
	net_event_init(&send_backlog_event, NET_EVENT_MANUAL_RESET);
	struct net_send_backlog_monitor monitor = {0};
	if (send_backlog_event)
		net_send_backlog_arm(&monitor, s, send_backlog_event);

	size_t max_send = stream->write_buffer_capacity;
	int pause_ms = 0;
	if (stream->low_latency_mode_enabled) {
		max_send = stream->write_buffer_capacity / LOW_LATENCY_SLICES;
		pause_ms = LOW_LATENCY_PAUSE_MS;
	}

	bool can_write = false;
	uint64_t last_send_ms = 0;
	int tls_stalls = 0;
	bool normal_exit = false;

	for (;;) {
		if (net_event_try(stream->socket_exit_event) && buffer_empty(stream)) {
			normal_exit = true;
			break;
		}
		/* A stop does not wait for a server that stopped reading. */
		if (stop_overdue(stream) && !buffer_empty(stream)) {
			blog(LOG_ERROR,
			     "socket_thread_windows: Aborting due to shutdown timeout, %d bytes lost",
			     (int)buffered_bytes(stream));
			abort_connection(stream);
			break;
		}

		net_event_t *events[2] = {stream->data_buffer_event, send_backlog_event};
		int count = send_backlog_event ? 2 : 1;
		int which = net_wait_socket_and_events(s, !can_write, true, events, count,
						       BACKLOG_SAMPLE_MS, &stream->socket_events);
		if (send_backlog_event)
			net_send_backlog_check(&monitor);

		if (which == NET_WAIT_TIMEOUT)
			continue;
		if (which == NET_WAIT_FAILED) {
			blog(LOG_ERROR, "socket_thread_windows: Aborting due to "
					"WaitForMultipleObjects failure");
			abort_connection(stream);
			break;
		}
		if (which == 1) {
			send_window_step(stream, &monitor);
			continue;
		}
		if (which == NET_WAIT_SOCKET &&
		    !process_socket_events(stream, &can_write, last_send_ms))
			break;

		if (write_step(stream, &can_write, &last_send_ms, max_send, pause_ms,
			       &tls_stalls) == WRITE_FATAL)
			break;
	}

	if (normal_exit) {
		net_event_reset(stream->socket_exit_event);
		blog(LOG_INFO, "socket_thread_windows: Normal exit");
	}
	net_event_destroy(send_backlog_event);
	return NULL;
}
