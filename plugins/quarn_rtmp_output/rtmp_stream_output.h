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

#include "net_event.h"
#include "socket_events.h"
#include "rtmp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define do_log(level, format, ...)                       \
	blog(level, "[rtmp stream: '%s'] " format,        \
	     obs_output_get_name(stream->output), ##__VA_ARGS__)

#define warn(format, ...) do_log(LOG_WARNING, format, ##__VA_ARGS__)
#define info(format, ...) do_log(LOG_INFO, format, ##__VA_ARGS__)
#define debug(format, ...) do_log(LOG_DEBUG, format, ##__VA_ARGS__)

/* One sent packet as the dynamic-bitrate estimate remembers it. */
struct sent_frame_sample {
	uint64_t send_beg_ns;
	uint64_t send_end_ns;
	size_t size;
};

struct rtmp_stream_output {
	obs_output_t *output;

	pthread_mutex_t packet_queue_mutex;
	struct circlebuf packet_queue; /* struct encoder_packet records */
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

	os_sem_t *send_semaphore;
	os_event_t *stop_event;
	uint64_t stop_at_usec;
	uint64_t shutdown_deadline_ns;

	struct dstr url;
	struct dstr stream_key;
	struct dstr user_name;
	struct dstr password;
	struct dstr flash_version;
	struct dstr bind_ip;

	int64_t drop_threshold_usec;
	int64_t pframe_drop_threshold_usec;
	int32_t priority_floor;
	float congestion;
	int64_t last_video_dts_usec;

	uint64_t bytes_sent;
	int32_t frames_dropped;

	pthread_mutex_t dbr_mutex;
	struct circlebuf dbr_window; /* struct sent_frame_sample records */
	size_t dbr_window_bytes;
	uint64_t dbr_raise_deadline_ns;
	int32_t audio_bitrate_kbps;
	int32_t dbr_estimate_kbps;
	int32_t dbr_configured_kbps;
	int32_t dbr_previous_kbps;
	int32_t dbr_current_kbps;
	int32_t dbr_step_kbps;
	bool dyn_bitrate_enabled;

	RTMPSession session;

	bool new_socket_loop_enabled;
	bool low_latency_mode_enabled;
	pthread_t socket_thread;
	uint8_t *write_buffer;
	size_t write_buffer_used;
	size_t write_buffer_capacity;
	pthread_mutex_t write_buffer_mutex;
	net_event_t *write_buffer_event;
	net_event_t *data_buffer_event;
	net_event_t *socket_buffer_event;
	net_event_t *socket_exit_event;

	/* The network events the socket loop's last wait reported. */
	struct net_network_events socket_events;
	/* Set when a send thread must end without telling the host: the
	 * session it served never began streaming. */
	bool quiet_send_end;
	/* The plain send path gave up on a server that stopped reading. */
	bool send_given_up;

	/* Bookkeeping so that destroy never touches what create did not make
	 * and no thread is joined twice. */
	pthread_mutex_t thread_mutex; /* guards the joinable flags */
	bool thread_mutex_ready;
	bool packet_queue_mutex_ready;
	bool write_buffer_mutex_ready;
	bool dbr_mutex_ready;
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

/* The RTMP client's log handler: serious levels go to the host at info. */
void rtmp_log_sink(int level, const char *format, va_list args);

static inline bool stopping(struct rtmp_stream_output *stream)
{
	return os_event_try(stream->stop_event) != EAGAIN;
}

/* A forced stop still lets sends that make progress finish for this long. */
#define FORCED_STOP_GRACE_NS 1000000000ULL

/* A stop that no longer waits for sends to make progress: a forced stop
 * after its grace, a graceful one past its deadline. Sends that cannot move
 * (a server that stopped reading) give up then. */
static inline bool stop_overdue(struct rtmp_stream_output *stream)
{
	return stopping(stream) && os_gettime_ns() >= stream->shutdown_deadline_ns;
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
