/* The stream output object: create, destroy, start, stop and statistics. */
#include "rtmp_stream_output.h"

#include "connect_thread.h"
#include "rtmp_log.h"

void rtmp_log_sink(int level, const char *format, va_list args)
{
	if (level > RTMP_LOGWARNING)
		return;
	blogva(LOG_INFO, format, args);
}

bool start_output_thread(struct rtmp_stream_output *stream, pthread_t *thread, bool *joinable,
			 void *(*body)(void *))
{
	pthread_mutex_lock(&stream->thread_mutex);
	bool started = pthread_create(thread, NULL, body, stream) == 0;
	*joinable = started;
	pthread_mutex_unlock(&stream->thread_mutex);
	return started;
}

/* Takes the thread out of the record if it is joinable, so that exactly one
 * caller joins it; the join itself happens without the lock, because the
 * joined thread may need the lock on its way out. */
void join_output_thread(struct rtmp_stream_output *stream, pthread_t *thread, bool *joinable)
{
	pthread_t handle;
	bool join = false;

	if (!stream->thread_mutex_ready)
		return;
	pthread_mutex_lock(&stream->thread_mutex);
	if (*joinable) {
		*joinable = false;
		handle = *thread;
		join = true;
	}
	pthread_mutex_unlock(&stream->thread_mutex);

	if (!join)
		return;
	if (pthread_equal(handle, pthread_self()))
		pthread_detach(handle); /* on our own way out: nothing to wait for */
	else
		pthread_join(handle, NULL);
}

void join_connect_thread(struct rtmp_stream_output *stream)
{
	join_output_thread(stream, &stream->connect_thread, &stream->connect_thread_joinable);
}

void join_send_thread(struct rtmp_stream_output *stream)
{
	join_output_thread(stream, &stream->send_thread, &stream->send_thread_joinable);
}

static bool init_auto_event(net_event_t **event)
{
	return net_event_init(event, NET_EVENT_AUTO_RESET) == 0;
}

void *rtmp_stream_create(obs_data_t *settings, obs_output_t *output)
{
	UNUSED_PARAMETER(settings);

	struct rtmp_stream_output *stream = bzalloc(sizeof(*stream));
	stream->output = output;
	/* A destroy of a half-built record must find a valid mutex. */
	packet_queue_prepare(&stream->packet_queue, output);

	RTMP_LogSetHandler(rtmp_log_sink);
	RTMP_SessionInit(&stream->session);
	RTMP_LogSetThreshold(RTMP_LOGWARNING);

	if (pthread_mutex_init(&stream->thread_mutex, NULL) != 0)
		goto fail;
	stream->thread_mutex_ready = true;

	if (!packet_queue_init(&stream->packet_queue))
		goto fail;
	if (os_event_init(&stream->stop_event, OS_EVENT_TYPE_MANUAL) != 0)
		goto fail;
	if (os_event_init(&stream->encode_error_event, OS_EVENT_TYPE_MANUAL) != 0)
		goto fail;
	if (!server_messages_init(&stream->server_messages))
		goto fail;
	if (!output_report_init(stream))
		goto fail;

	if (pthread_mutex_init(&stream->write_buffer_mutex, NULL) != 0) {
		stream_warn(stream, "Failed to initialize write buffer mutex");
		goto fail;
	}
	stream->write_buffer_mutex_ready = true;

	if (!dynamic_bitrate_init(&stream->dbr, output)) {
		stream_warn(stream, "Failed to initialize dbr mutex");
		goto fail;
	}
	struct packet_queue_listener listener = dynamic_bitrate_listener(&stream->dbr);
	packet_queue_set_listener(&stream->packet_queue, &listener);
	packet_queue_set_backlog(&stream->packet_queue, send_backlog_usec, stream);

	if (!init_auto_event(&stream->write_buffer_event)) {
		stream_warn(stream, "Failed to initialize write buffer event");
		goto fail;
	}
	if (!init_auto_event(&stream->data_buffer_event)) {
		stream_warn(stream, "Failed to initialize data buffer event");
		goto fail;
	}
	if (!init_auto_event(&stream->socket_buffer_event)) {
		stream_warn(stream, "Failed to initialize socket buffer event");
		goto fail;
	}
	if (net_event_init(&stream->socket_exit_event, NET_EVENT_MANUAL_RESET) != 0) {
		stream_warn(stream, "Failed to initialize socket exit event");
		goto fail;
	}

	return stream;

fail:
	rtmp_stream_destroy(stream);
	return NULL;
}

static void count_unsent(void *data, const struct encoder_packet *packet)
{
	output_report_unsent(data, packet->type);
}

void release_queued_packets(struct rtmp_stream_output *stream)
{
	packet_queue_release_all(&stream->packet_queue, count_unsent, stream);
}

/* Ends a running session and waits for the output's threads. */
static void end_threads(struct rtmp_stream_output *stream)
{
	if (!stream->stop_event)
		return;

	if (stopping(stream) && !connecting(stream)) {
		join_send_thread(stream);
	} else if (connecting(stream) || active(stream)) {
		if (connecting(stream))
			join_connect_thread(stream);

		set_stop_times(stream, 0, os_gettime_ns() + FORCED_STOP_GRACE_NS);
		os_event_signal(stream->stop_event);

		if (active(stream)) {
			if (stream->send_semaphore)
				os_sem_post(stream->send_semaphore);
			obs_output_end_data_capture(stream->output);
			join_send_thread(stream);
		}
	}

	/* Threads that ended on their own are still waiting to be joined. */
	join_connect_thread(stream);
	join_send_thread(stream);
}

void rtmp_stream_destroy(void *data)
{
	struct rtmp_stream_output *stream = data;

	end_threads(stream);

	RTMP_TLS_Release(&stream->session);
	RTMP_ResetLink(&stream->session);
	if (stream->packet_queue.mutex_ready)
		release_queued_packets(stream);

	dstr_free(&stream->url);
	dstr_free(&stream->stream_key);
	dstr_free(&stream->user_name);
	dstr_free(&stream->password);
	dstr_free(&stream->flash_version);
	dstr_free(&stream->bind_ip);
	free_video_packaging(stream);

	if (stream->stop_event)
		os_event_destroy(stream->stop_event);
	if (stream->encode_error_event)
		os_event_destroy(stream->encode_error_event);
	if (stream->send_semaphore)
		os_sem_destroy(stream->send_semaphore);
	packet_queue_free(&stream->packet_queue);
	dynamic_bitrate_free(&stream->dbr);
	net_event_destroy(stream->write_buffer_event);
	net_event_destroy(stream->data_buffer_event);
	net_event_destroy(stream->socket_buffer_event);
	net_event_destroy(stream->socket_exit_event);
	if (stream->write_buffer_mutex_ready)
		pthread_mutex_destroy(&stream->write_buffer_mutex);
	if (stream->thread_mutex_ready)
		pthread_mutex_destroy(&stream->thread_mutex);
	output_report_free(stream);
	server_messages_free(&stream->server_messages);
	write_queue_free(&stream->write_queue);
	bfree(stream);
}

bool rtmp_stream_start(void *data)
{
	struct rtmp_stream_output *stream = data;

	if (!obs_output_can_begin_data_capture(stream->output, 0))
		return false;
	if (!obs_output_initialize_encoders(stream->output, 0))
		return false;

	/* A previous attempt's thread may still be on its way out. */
	join_connect_thread(stream);

	os_atomic_set_bool(&stream->is_connecting, true);
	bool started = start_output_thread(stream, &stream->connect_thread,
					   &stream->connect_thread_joinable, connect_thread);

	if (!started)
		os_atomic_set_bool(&stream->is_connecting, false);
	return started;
}

void rtmp_stream_stop(void *data, uint64_t ts)
{
	struct rtmp_stream_output *stream = data;

	if (stopping(stream) && ts != 0)
		return;

	if (connecting(stream))
		join_connect_thread(stream);

	uint64_t deadline = ts ? ts + (uint64_t)stream->max_shutdown_time_sec * 1000000000ULL
			       : os_gettime_ns() + FORCED_STOP_GRACE_NS;
	set_stop_times(stream, ts / 1000, deadline);

	if (active(stream)) {
		os_event_signal(stream->stop_event);
		if (ts == 0)
			os_sem_post(stream->send_semaphore);
	} else {
		obs_output_signal_stop(stream->output, OBS_OUTPUT_SUCCESS);
	}
}

/* The statistics are read on the host's threads while the output's threads
 * write them: each is read under the lock its writers take (a 64-bit count
 * could be read torn otherwise). */
uint64_t rtmp_stream_total_bytes(void *data)
{
	struct rtmp_stream_output *stream = data;
	packet_queue_lock(&stream->packet_queue);
	uint64_t bytes = stream->bytes_sent;
	packet_queue_unlock(&stream->packet_queue);
	return bytes;
}

int rtmp_stream_dropped_frames(void *data)
{
	struct rtmp_stream_output *stream = data;
	return packet_queue_frames_dropped(&stream->packet_queue);
}

float rtmp_stream_congestion(void *data)
{
	struct rtmp_stream_output *stream = data;

	/* A reconnect's connect thread chooses the send path while the host
	 * reads this; before the first connection chose one, nothing waits. */
	const struct send_path_ops *ops = __atomic_load_n(&stream->send_path.ops, __ATOMIC_ACQUIRE);
	if (!ops)
		return queue_congestion(stream);
	return ops->congestion(stream);
}

int rtmp_stream_connect_time(void *data)
{
	struct rtmp_stream_output *stream = data;
	return stream->session.connect_time_ms;
}
