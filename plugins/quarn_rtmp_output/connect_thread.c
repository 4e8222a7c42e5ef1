#include "connect_thread.h"

#include "audio_tracks.h"
#include "connect_negotiation.h"
#include "link_settings.h"
#include "connection_error.h"
#include "flv_mux.h"
#include "net_if.h"
#include "rtmp_stack.h"
#include "rtmp_stream_output.h"
#include "send_path.h"
#include "send_thread.h"
#include "stream_metadata.h"

#define MIN_SEND_BUFFER 65535
/* A connection attempt waits at most "connect_timeout_sec" for the TCP
 * connection and for any one read from the server (the handshake, TLS, the
 * command exchange). Without a bound, a server that accepts the connection
 * and then says nothing keeps the attempt, and every stop or destroy that
 * waits for it, blocked for good. Once publishing has started the output
 * reads nothing blocking, so the time-out stays set. */
#define DEFAULT_CONNECT_TIMEOUT_SEC 30

/* An encoder at a constant quantiser (or lossless) has no bitrate that a
 * change of its "bitrate" setting would move. */
static bool encoder_follows_bitrate(obs_data_t *video_settings)
{
	const char *mode = obs_data_get_string(video_settings, "rate_control");
	return astrcmpi(mode, "CQP") != 0 && astrcmpi(mode, "lossless") != 0;
}

bool load_stream_settings(struct rtmp_stream_output *stream)
{
	/* A previous session's send thread may still be finishing a stop, or
	 * may have ended on its own; either way it is joined here. */
	join_send_thread(stream);

	release_queued_packets(stream);

	obs_service_t *service = obs_output_get_service(stream->output);
	if (!service)
		return false;

	os_atomic_set_bool(&stream->is_disconnected, false);
	os_atomic_set_bool(&stream->has_encode_error, false);
	os_event_reset(stream->encode_error_event);
	packet_queue_lock(&stream->packet_queue);
	output_report_begin_session_locked(stream);
	stream->bytes_sent = 0;
	packet_queue_begin_session_locked(&stream->packet_queue);
	packet_queue_unlock(&stream->packet_queue);
	stream->first_video_seen = false;

	obs_data_t *settings = obs_output_get_settings(stream->output);

	dstr_copy(&stream->url, obs_service_get_url(service));
	dstr_copy(&stream->stream_key, obs_service_get_key(service));
	dstr_copy(&stream->user_name, obs_service_get_username(service));
	dstr_copy(&stream->password, obs_service_get_password(service));
	dstr_depad(&stream->url);
	dstr_depad(&stream->stream_key);

	int64_t drop_threshold = obs_data_get_int(settings, "drop_threshold_ms");
	int64_t pframe_drop_threshold = obs_data_get_int(settings, "pframe_drop_threshold_ms");
	stream->max_shutdown_time_sec =
		(int32_t)obs_data_get_int(settings, "max_shutdown_time_sec");
	stream->connect_timeout_sec = (int32_t)obs_data_get_int(settings, "connect_timeout_sec");

	obs_encoder_t *video = obs_output_get_video_encoder(stream->output);
	obs_encoder_t *audio = obs_output_get_audio_encoder(stream->output, 0);
	obs_data_t *video_settings = video ? obs_encoder_get_settings(video) : NULL;
	obs_data_t *audio_settings = audio ? obs_encoder_get_settings(audio) : NULL;

	bool dyn_bitrate = obs_data_get_bool(settings, "dyn_bitrate");
	if (!video || (obs_encoder_get_caps(video) & OBS_ENCODER_CAP_DYN_BITRATE) == 0)
		dyn_bitrate = false;
	if (dyn_bitrate && !encoder_follows_bitrate(video_settings)) {
		stream_info(stream,
			    "Dynamic bitrate disabled: the video encoder's rate control "
			    "\"%s\" has no bitrate to change",
			    obs_data_get_string(video_settings, "rate_control"));
		dyn_bitrate = false;
	}
	if (obs_output_get_delay(stream->output) != 0)
		dyn_bitrate = false;
	dynamic_bitrate_begin(&stream->dbr, dyn_bitrate,
			      (int32_t)obs_data_get_int(video_settings, "bitrate"),
			      (int32_t)obs_data_get_int(audio_settings, "bitrate"));
	if (dyn_bitrate)
		stream_info(stream, "Dynamic bitrate enabled.  Dropped frames begone!");

	obs_data_release(video_settings);
	obs_data_release(audio_settings);

	packet_queue_set_thresholds(&stream->packet_queue, drop_threshold, pframe_drop_threshold);

	dstr_copy(&stream->bind_ip, obs_data_get_string(settings, "bind_ip"));
	os_atomic_set_bool(&stream->new_socket_loop_enabled,
			   obs_data_get_bool(settings, "new_socket_loop_enabled"));
	stream->low_latency_mode_enabled = obs_data_get_bool(settings, "low_latency_mode_enabled");
	obs_data_release(settings);
	return true;
}

static void ensure_send_buffer(struct rtmp_stream_output *stream)
{
	int size = 0;
	if (RTMP_SocketSendBufferSize(&stream->session, &size) != 0)
		size = MIN_SEND_BUFFER;
	if (size < MIN_SEND_BUFFER)
		RTMP_SocketSetSendBufferSize(&stream->session, MIN_SEND_BUFFER);
}

/* The send thread was started but the stream never became active: end it
 * before the failure is reported, so that no thread is left waiting. */
static void end_unused_send_thread(struct rtmp_stream_output *stream)
{
	stream->quiet_send_end = true;
	set_stop_times(stream, 0, os_gettime_ns());
	os_event_signal(stream->stop_event);
	os_sem_post(stream->send_semaphore);
	join_send_thread(stream);
	os_event_reset(stream->stop_event);
}

static int begin_streaming(struct rtmp_stream_output *stream)
{
	ensure_send_buffer(stream);

	if (stream->send_semaphore)
		os_sem_destroy(stream->send_semaphore);
	os_sem_init(&stream->send_semaphore, 0);

	stream->quiet_send_end = false;
	if (!start_send_thread(stream)) {
		RTMP_CloseSession(&stream->session);
		stream_warn(stream, "Failed to create send thread");
		return OBS_OUTPUT_ERROR;
	}

	server_messages_watch(&stream->server_messages, &stream->session);
	int code = stream->send_path.ops->begin(stream);
	if (code != OBS_OUTPUT_SUCCESS) {
		end_unused_send_thread(stream);
		if (RTMP_SocketOpen(&stream->session))
			RTMP_CloseSession(&stream->session);
		return code;
	}

	os_atomic_set_bool(&stream->is_active, true);

	if (!send_stream_metadata(stream)) {
		stream_warn(stream, "Disconnected while attempting to connect to server.");
		map_connection_error(stream);
		/* Nothing was streamed: end the session's threads now rather
		 * than leave an active instance behind a reported failure. */
		os_atomic_set_bool(&stream->is_disconnected, true);
		end_unused_send_thread(stream);
		return OBS_OUTPUT_DISCONNECTED;
	}

	obs_output_begin_data_capture(stream->output, 0);
	return OBS_OUTPUT_SUCCESS;
}

int connect_and_publish(struct rtmp_stream_output *stream)
{
	RTMPSession *session = &stream->session;

	if (dstr_is_empty(&stream->url)) {
		stream_warn(stream, "URL is empty");
		return OBS_OUTPUT_BAD_PATH;
	}
	stream_info(stream, "Connecting to RTMP URL %s...", stream->url.array);

	RTMP_ResetLink(session);
	int timeout_sec = stream->connect_timeout_sec > 0 ? stream->connect_timeout_sec
							  : DEFAULT_CONNECT_TIMEOUT_SEC;
	session->link.timeout = timeout_sec;
	session->last_error_code = 0;
	memset(&session->last_status, 0, sizeof(session->last_status));

	if (!apply_link_settings(stream, session, stream->url.array))
		return OBS_OUTPUT_BAD_PATH;
	prepare_connect_negotiation(stream);

	RTMP_AppendStream(session, stream->stream_key.array);
	append_audio_track_streams(stream);

	choose_send_path(stream);

	if (session->link.hostname.len < 255)
		log_route_interface(stream);

	if (!RTMP_Connect(session)) {
		if (session->sock_buf.timed_out && session->last_error_code == 0)
			session->last_error_code = WSAETIMEDOUT;
		map_connection_error(stream);
		return OBS_OUTPUT_CONNECT_FAILED;
	}
	bool published = RTMP_AwaitStreamStart(session);
	output_report_note_answer(stream);
	if (!published) {
		/* A server that went quiet: the session is still open. */
		bool timed_out = session->sock_buf.timed_out && RTMP_SocketOpen(session);
		RTMP_CloseSession(session);
		if (timed_out) {
			stream_warn(stream, "No answer from the server within %d seconds",
				    timeout_sec);
			session->last_error_code = WSAETIMEDOUT;
			map_connection_error(stream);
			return OBS_OUTPUT_CONNECT_FAILED;
		}
		return OBS_OUTPUT_INVALID_STREAM;
	}

	stream_info(stream, "Connection to %s successful", stream->url.array);
	return begin_streaming(stream);
}

void *connect_thread(void *data)
{
	struct rtmp_stream_output *stream = data;

	os_set_thread_name("rtmp-stream: connect_thread");

	if (!load_stream_settings(stream)) {
		obs_output_signal_stop(stream->output, OBS_OUTPUT_BAD_PATH);
	} else if (!prepare_video_packaging(stream)) {
		obs_output_signal_stop(stream->output, OBS_OUTPUT_ERROR);
	} else {
		prepare_audio_tracks(stream);
		int code = connect_and_publish(stream);
		/* Logged before the stop is signalled: whoever the stop wakes
		 * finds the line already written. */
		if (code != OBS_OUTPUT_SUCCESS) {
			stream_info(stream, "Connection to %s failed: %d", stream->url.array, code);
			obs_output_signal_stop(stream->output, code);
		}
	}

	/* Never detached: stop, destroy or the next start joins this thread. */
	os_atomic_set_bool(&stream->is_connecting, false);
	return NULL;
}
