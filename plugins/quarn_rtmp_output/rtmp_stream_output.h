/*
 * One stream output instance: the packet queue, the connection parameters,
 * the state shared by the host's threads and the output's own connect, send
 * and socket threads, the dynamic-bitrate state, the statistics the host
 * polls, and the RTMP session embedded by value.
 */
#pragma once

#include <obs-module.h>
#include <util/circlebuf.h>
#include <util/dstr.h>
#include <util/platform.h>
#include <util/threading.h>

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "audio_tracks.h"
#include "connection_switch.h"
#include "dynamic_bitrate.h"
#include "net_event.h"
#include "output_log.h"
#include "output_report.h"
#include "packet_queue.h"
#include "socket_events.h"
#include "rtmp_session.h"
#include "send_path.h"
#include "server_messages.h"
#include "video_packaging.h"
#include "write_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output {
	obs_output_t *output;

	/* Its lock also guards bytes_sent, the stop times and the totals. */
	struct packet_queue packet_queue;
	bool headers_sent;
	bool first_video_seen;
	int64_t dts_offset_ms;

	/* is_connecting, is_active, is_disconnected and has_encode_error are
	 * read and written with os_atomic_*: the host's threads and ours test
	 * them without a lock. */
	volatile bool is_connecting;
	pthread_t connect_thread;

	volatile bool is_active;
	volatile bool is_disconnected;
	volatile bool has_encode_error;
	pthread_t send_thread;

	int32_t max_shutdown_time_sec;
	/* How long a connection attempt waits for the TCP connection and for
	 * any one answer of the server ("connect_timeout_sec"). */
	int32_t connect_timeout_sec;

	os_sem_t *send_semaphore;
	os_event_t *stop_event;
	/* Signalled when the host reports an encoder failure (an empty
	 * packet); reset at each start. */
	os_event_t *encode_error_event;
	uint64_t stop_at_usec;
	uint64_t shutdown_deadline_ns;

	struct dstr url;
	struct dstr stream_key;
	struct dstr user_name;
	struct dstr password;
	struct dstr flash_version;
	struct dstr bind_ip;

	uint64_t bytes_sent;

	/* Listens to the packet queue; its lock is taken after the queue's. */
	struct dynamic_bitrate dbr;

	RTMPSession session;
	struct video_packaging_state video_packaging;
	struct audio_tracks_state audio_tracks;
	/* What the server says while publishing, and the move to a new
	 * connection that its reconnect request asks for. */
	struct server_messages server_messages;
	struct connection_switch conn_switch;

	bool new_socket_loop_enabled;
	bool low_latency_mode_enabled;
	/* How this connection's bytes leave (chosen at connect). */
	struct send_path send_path;
	pthread_t socket_thread;
	/* The socket thread drains the write buffer (from its start until the
	 * send thread joined it). */
	bool socket_thread_running;
	/* The write buffer: write_buffer_used bytes in write_queue's runs. */
	struct write_queue write_queue;
	size_t write_buffer_used;
	size_t write_buffer_capacity;
	/* The socket thread found the buffer empty and waits for data. */
	bool write_buffer_drained;
	/* What the send thread may keep in the buffer before it waits for the
	 * socket thread (socket_loop.c says how it follows the link). */
	size_t write_buffer_high_water;
	/* The socket thread's window on what the link carries: when it began,
	 * the peer's count of acknowledged bytes then (where the system keeps
	 * one) and the bytes sent since; its own. */
	uint64_t carried_window_start_ms;
	uint64_t carried_window_acked;
	bool carried_window_counts_acked;
	size_t carried_window_sent;
	/* The send thread waits until the buffer holds this much at most. */
	bool write_buffer_room_wanted;
	size_t write_buffer_room_level;
	pthread_mutex_t write_buffer_mutex;
	net_event_t *write_buffer_event;
	net_event_t *data_buffer_event;
	net_event_t *socket_buffer_event;
	net_event_t *socket_exit_event;

	/* The encoder packet the send thread is writing (null for headers,
	 * whose bytes are not reference counted): the write buffer holds its
	 * large pieces in place. */
	struct encoder_packet *writing_packet;

	/* The network events the socket loop's last wait reported. */
	struct net_network_events socket_events;
	/* Set when a send thread must end without telling the host: the
	 * session it served never began streaming. */
	bool quiet_send_end;

	/* Totals and the server's answer for the host (output_report.h). */
	struct output_report report;

	/* Bookkeeping so that destroy never touches what create did not make
	 * and no thread is joined twice. */
	pthread_mutex_t thread_mutex; /* guards the joinable flags */
	bool thread_mutex_ready;
	bool write_buffer_mutex_ready;
	bool send_thread_joinable;
	bool connect_thread_joinable;
	bool socket_thread_joinable;
};

/* The output's threads are never detached: whoever needs one gone joins it,
 * once, and a thread never joins itself. A thread that ended on its own is
 * joined by the next start or by destroy. Each thread of the record has its
 * handle and a joinable flag, both guarded by thread_mutex. */
bool start_output_thread(struct rtmp_stream_output *stream, pthread_t *thread, bool *joinable,
			 void *(*body)(void *));
void join_output_thread(struct rtmp_stream_output *stream, pthread_t *thread, bool *joinable);
void join_connect_thread(struct rtmp_stream_output *stream);
void join_send_thread(struct rtmp_stream_output *stream);

/* Registration callbacks. */
void *rtmp_stream_create(obs_data_t *settings, obs_output_t *output);
void rtmp_stream_destroy(void *data);
bool rtmp_stream_start(void *data);
void rtmp_stream_stop(void *data, uint64_t ts);
void rtmp_stream_encoded_packet(void *data, struct encoder_packet *packet);
uint64_t rtmp_stream_total_bytes(void *data);
int rtmp_stream_dropped_frames(void *data);
float rtmp_stream_congestion(void *data);
int rtmp_stream_connect_time(void *data);
void rtmp_stream_defaults(obs_data_t *defaults);
obs_properties_t *rtmp_stream_properties(void *unused);

/* Empties the packet queue, logging how many packets were still waiting and
 * counting them as unsent; takes the queue's lock itself. */
void release_queued_packets(struct rtmp_stream_output *stream);

/* The RTMP client's log handler: serious levels go to the host at info. */
void rtmp_log_sink(int level, const char *format, va_list args);

static inline bool stopping(struct rtmp_stream_output *stream)
{
	return os_event_try(stream->stop_event) != EAGAIN;
}

/* A forced stop still lets sends that make progress finish for this long. */
#define FORCED_STOP_GRACE_NS 1000000000ULL

/* libobs stops an output at once when its encoder fails, and reports the
 * failure (an empty packet) only after that stop: the end of a forced stop
 * waits this long for the report, so that it says why the stream ended. */
#define ENCODE_ERROR_REPORT_WAIT_MS 250

/* The stop's time and deadline are set by stop and destroy on the host's
 * threads (a forced stop may come while a graceful one drains) and read by
 * the output's threads: both under the packet queue's lock. */
static inline void set_stop_times(struct rtmp_stream_output *stream, uint64_t stop_at_usec,
				  uint64_t deadline_ns)
{
	packet_queue_lock(&stream->packet_queue);
	stream->stop_at_usec = stop_at_usec;
	stream->shutdown_deadline_ns = deadline_ns;
	packet_queue_unlock(&stream->packet_queue);
}

/* The host's stop time in microseconds; 0 asks for an immediate stop. */
static inline uint64_t stop_time_usec(struct rtmp_stream_output *stream)
{
	packet_queue_lock(&stream->packet_queue);
	uint64_t usec = stream->stop_at_usec;
	packet_queue_unlock(&stream->packet_queue);
	return usec;
}

static inline uint64_t shutdown_deadline(struct rtmp_stream_output *stream)
{
	packet_queue_lock(&stream->packet_queue);
	uint64_t ns = stream->shutdown_deadline_ns;
	packet_queue_unlock(&stream->packet_queue);
	return ns;
}

/* A stop that no longer waits for sends to make progress: a forced stop
 * after its grace, a graceful one past its deadline. Sends that cannot move
 * (a server that stopped reading) give up then. */
static inline bool stop_overdue(struct rtmp_stream_output *stream)
{
	return stopping(stream) && os_gettime_ns() >= shutdown_deadline(stream);
}

/* The packet queue's congestion, as the send paths report it. */
static inline float queue_congestion(struct rtmp_stream_output *stream)
{
	return packet_queue_congestion(&stream->packet_queue);
}

static inline bool connecting(struct rtmp_stream_output *stream)
{
	return os_atomic_load_bool(&stream->is_connecting);
}

static inline bool active(struct rtmp_stream_output *stream)
{
	return os_atomic_load_bool(&stream->is_active);
}

static inline bool disconnected(struct rtmp_stream_output *stream)
{
	return os_atomic_load_bool(&stream->is_disconnected);
}

#ifdef __cplusplus
}
#endif
