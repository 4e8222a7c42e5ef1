#include "connect_thread.h"

#include "bounded_send.h"
#include "flv_mux.h"
#include "module_text.h"
#include "net_if.h"
#include "packet_queue.h"
#include "rtmp_client.h"
#include "rtmp_stream_output.h"
#include "send_thread.h"
#include "socket_loop.h"

#define FLASH_VERSION "FMLE/3.0 (compatible; FMSc/1.0)"
#define MIN_SEND_BUFFER 65535
#define MIN_WRITE_BUFFER 131072
#define ASSUMED_VIDEO_KBPS 10000
#define ASSUMED_AUDIO_KBPS 160
/* How long a connection attempt waits for any one read from the server
 * (the handshake, TLS, the command exchange). Without a bound, a server
 * that accepts the connection and then says nothing (or refuses publishing
 * with a status the client does not know) keeps the attempt, and every
 * stop or destroy that waits for it, blocked for good. Once publishing has
 * started the output reads nothing blocking, so the time-out stays set. */
#define CONNECT_RECEIVE_TIMEOUT_SEC 30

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
	pthread_mutex_lock(&stream->packet_queue_mutex);
	stream->bytes_sent = 0;
	stream->frames_dropped = 0;
	stream->priority_floor = 0;
	pthread_mutex_unlock(&stream->packet_queue_mutex);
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
	stream->max_shutdown_time_sec = (int32_t)obs_data_get_int(settings, "max_shutdown_time_sec");

	obs_encoder_t *video = obs_output_get_video_encoder(stream->output);
	obs_encoder_t *audio = obs_output_get_audio_encoder(stream->output, 0);
	obs_data_t *video_settings = video ? obs_encoder_get_settings(video) : NULL;
	obs_data_t *audio_settings = audio ? obs_encoder_get_settings(audio) : NULL;

	circlebuf_free(&stream->dbr_window);
	stream->audio_bitrate_kbps = (int32_t)obs_data_get_int(audio_settings, "bitrate");
	stream->dbr_window_bytes = 0;
	stream->dbr_configured_kbps = (int32_t)obs_data_get_int(video_settings, "bitrate");
	stream->dbr_current_kbps = stream->dbr_configured_kbps;
	stream->dbr_estimate_kbps = 0;
	stream->dbr_step_kbps = stream->dbr_configured_kbps / 10;
	stream->dbr_raise_deadline_ns = 0;

	stream->dyn_bitrate_enabled = obs_data_get_bool(settings, "dyn_bitrate");
	if (!video || (obs_encoder_get_caps(video) & OBS_ENCODER_CAP_DYN_BITRATE) == 0)
		stream->dyn_bitrate_enabled = false;
	if (obs_output_get_delay(stream->output) != 0)
		stream->dyn_bitrate_enabled = false;
	if (stream->dyn_bitrate_enabled)
		info("Dynamic bitrate enabled.  Dropped frames begone!");

	obs_data_release(video_settings);
	obs_data_release(audio_settings);

	if (pframe_drop_threshold < drop_threshold + 200)
		pframe_drop_threshold = drop_threshold + 200;
	stream->drop_threshold_usec = drop_threshold * 1000;
	stream->pframe_drop_threshold_usec = pframe_drop_threshold * 1000;

	dstr_copy(&stream->bind_ip, obs_data_get_string(settings, "bind_ip"));
	stream->new_socket_loop_enabled = obs_data_get_bool(settings, "new_socket_loop_enabled");
	stream->low_latency_mode_enabled = obs_data_get_bool(settings, "low_latency_mode_enabled");
	obs_data_release(settings);
	return true;
}

void map_connection_error(struct rtmp_stream_output *stream)
{
	const char *text = NULL;

	switch (stream->session.last_error_code) {
	case WSAEACCES:
		text = module_text("PermissionDenied");
		break;
	case WSAEADDRNOTAVAIL:
		text = module_text("AddressNotAvailable");
		break;
	case WSAECONNABORTED:
		text = module_text("ConnectionAborted");
		break;
	case WSAECONNRESET:
		text = module_text("ConnectionReset");
		break;
	case WSAETIMEDOUT:
		text = module_text("ConnectionTimedOut");
		break;
	case WSAHOST_NOT_FOUND:
		text = module_text("HostNotFound");
		break;
	case WSANO_DATA:
		text = module_text("NoData");
		break;
	case MBEDTLS_ERR_SSL_CA_CHAIN_REQUIRED:
		text = "Failed to load root certificates for a secure TLS connection.";
		break;
	case MBEDTLS_ERR_X509_CERT_VERIFY_FAILED:
		text = module_text("SSLCertVerifyFailed");
		break;
	}
	if (text)
		obs_output_set_last_error(stream->output, text);
}

/* A text view of one of the record's texts; empty when the text is. */
static AmfString view_of(const struct dstr *text)
{
	AmfString view = {NULL, 0};
	if (!dstr_is_empty(text)) {
		view.val = text->array;
		view.len = (int32_t)text->len;
	}
	return view;
}

static void ensure_send_buffer(struct rtmp_stream_output *stream)
{
	int size = 0;
	int len = sizeof(size);
	if (ws_getsockopt(stream->session.sock_buf.socket, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0)
		size = MIN_SEND_BUFFER;
	if (size < MIN_SEND_BUFFER) {
		size = MIN_SEND_BUFFER;
		ws_setsockopt(stream->session.sock_buf.socket, SOL_SOCKET, SO_SNDBUF, &size,
			      sizeof(size));
	}
}

/* The send thread was started but the stream never became active: end it
 * before the failure is reported, so that no thread is left waiting. */
static void end_unused_send_thread(struct rtmp_stream_output *stream)
{
	stream->quiet_send_end = true;
	stream->stop_at_usec = 0;
	os_event_signal(stream->stop_event);
	os_sem_post(stream->send_semaphore);
	join_send_thread(stream);
	os_event_reset(stream->stop_event);
}

static int total_bitrate_kbps(struct rtmp_stream_output *stream)
{
	int total = 0;

	obs_encoder_t *video = obs_output_get_video_encoder(stream->output);
	obs_data_t *settings = video ? obs_encoder_get_settings(video) : NULL;
	if (settings) {
		int bitrate = (int)obs_data_get_int(settings, "bitrate");
		if (bitrate == 0) {
			warn("Video encoder didn't return a valid bitrate, new network code may "
			     "function poorly. Low latency mode disabled.");
			stream->low_latency_mode_enabled = false;
			bitrate = ASSUMED_VIDEO_KBPS;
		}
		total += bitrate;
		obs_data_release(settings);
	}

	obs_encoder_t *audio = obs_output_get_audio_encoder(stream->output, 0);
	settings = audio ? obs_encoder_get_settings(audio) : NULL;
	if (settings) {
		int bitrate = (int)obs_data_get_int(settings, "bitrate");
		total += bitrate ? bitrate : ASSUMED_AUDIO_KBPS;
		obs_data_release(settings);
	}
	return total;
}

static int begin_socket_loop(struct rtmp_stream_output *stream)
{
	unsigned long nonblocking = 1;
	if (ioctlsocket(stream->session.sock_buf.socket, FIONBIO, &nonblocking) != 0) {
		stream->session.last_error_code = WSAGetLastError();
		warn("Failed to set non-blocking socket");
		return OBS_OUTPUT_ERROR;
	}

	net_event_reset(stream->socket_exit_event);

	info("New socket loop enabled by user");
	if (stream->low_latency_mode_enabled)
		info("Low latency mode enabled by user");

	bfree(stream->write_buffer);
	stream->write_buffer = NULL;

	size_t capacity = (size_t)total_bitrate_kbps(stream) * 128;
	if (capacity < MIN_WRITE_BUFFER)
		capacity = MIN_WRITE_BUFFER;
	pthread_mutex_lock(&stream->write_buffer_mutex);
	stream->write_buffer = bmalloc(capacity);
	stream->write_buffer_used = 0;
	stream->write_buffer_capacity = capacity;
	pthread_mutex_unlock(&stream->write_buffer_mutex);

	if (!start_socket_thread(stream)) {
		RTMP_CloseSession(&stream->session);
		warn("Failed to create socket thread");
		return OBS_OUTPUT_ERROR;
	}

	stream->session.custom_send_fn = write_buffer_append;
	stream->session.custom_send_param = stream;
	stream->session.custom_send_enabled = true;
	return OBS_OUTPUT_SUCCESS;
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
		warn("Failed to create send thread");
		return OBS_OUTPUT_ERROR;
	}

	if (!stream->new_socket_loop_enabled) {
		prepare_bounded_send(stream);
		stream->session.custom_send_fn = bounded_socket_send;
		stream->session.custom_send_param = stream;
		stream->session.custom_send_enabled = true;
	} else {
		int code = begin_socket_loop(stream);
		if (code != OBS_OUTPUT_SUCCESS) {
			end_unused_send_thread(stream);
			if (RTMP_SocketOpen(&stream->session))
				RTMP_CloseSession(&stream->session);
			return code;
		}
	}

	os_atomic_set_bool(&stream->is_active, true);

	for (size_t index = 0;; index++) {
		uint8_t *tag;
		size_t size;
		if (!flv_mux_metadata(stream->output, &tag, &size, index))
			break;
		int result = RTMP_Write(&stream->session, (const char *)tag, (int)size, (int)index);
		bfree(tag);
		if (result < 0) {
			warn("Disconnected while attempting to connect to server.");
			map_connection_error(stream);
			/* Nothing was streamed: end the session's threads now rather
			 * than leave an active instance behind a reported failure. */
			os_atomic_set_bool(&stream->is_disconnected, true);
			end_unused_send_thread(stream);
			return OBS_OUTPUT_DISCONNECTED;
		}
	}

	obs_output_begin_data_capture(stream->output, 0);
	return OBS_OUTPUT_SUCCESS;
}

int connect_and_publish(struct rtmp_stream_output *stream)
{
	RTMPSession *session = &stream->session;

	if (dstr_is_empty(&stream->url)) {
		warn("URL is empty");
		return OBS_OUTPUT_BAD_PATH;
	}
	info("Connecting to RTMP URL %s...", stream->url.array);

	RTMP_ResetLink(session);
	session->link.timeout = CONNECT_RECEIVE_TIMEOUT_SEC;
	session->last_error_code = 0;

	if (!RTMP_ApplyURL(session, stream->url.array))
		return OBS_OUTPUT_BAD_PATH;
	RTMP_SetPublishMode(session);

	dstr_copy(&stream->flash_version, FLASH_VERSION);
	session->link.pub_user = view_of(&stream->user_name);
	session->link.pub_passwd = view_of(&stream->password);
	session->link.flash_ver = view_of(&stream->flash_version);
	session->link.swf_url = session->link.tc_url;

	if (!dstr_is_empty(&stream->bind_ip) && strcmp(stream->bind_ip.array, "default") != 0) {
		int length = 0;
		if (parse_bind_address(&session->bind_addr, &length, stream->bind_ip.array)) {
			session->bind_addr_len = length;
			info("Binding to IPv%d", length == (int)sizeof(struct sockaddr_in6) ? 6 : 4);
		} else {
			/* An address that does not parse binds nothing. */
			memset(&session->bind_addr, 0, sizeof(session->bind_addr));
			session->bind_addr_len = 0;
		}
	} else {
		memset(&session->bind_addr, 0, sizeof(session->bind_addr));
		session->bind_addr_len = 0;
	}

	RTMP_AppendStream(session, stream->stream_key.array);
	for (size_t index = 1;; index++) {
		obs_encoder_t *audio = obs_output_get_audio_encoder(stream->output, index);
		if (!audio)
			break;
		RTMP_AppendStream(session, obs_encoder_get_name(audio));
	}

	session->out_chunk_size = 4096;
	session->send_chunk_size_info = true;
	session->use_nagle = true;

	if (session->link.hostname.len < 255)
		log_route_interface(stream);

	if (!RTMP_Connect(session)) {
		if (session->sock_buf.timed_out && session->last_error_code == 0)
			session->last_error_code = WSAETIMEDOUT;
		map_connection_error(stream);
		return OBS_OUTPUT_CONNECT_FAILED;
	}
	if (!RTMP_AwaitStreamStart(session)) {
		/* A server that went quiet: the session is still open. */
		bool timed_out = session->sock_buf.timed_out && RTMP_SocketOpen(session);
		RTMP_CloseSession(session);
		if (timed_out) {
			warn("No answer from the server within %d seconds", CONNECT_RECEIVE_TIMEOUT_SEC);
			session->last_error_code = WSAETIMEDOUT;
			map_connection_error(stream);
			return OBS_OUTPUT_CONNECT_FAILED;
		}
		return OBS_OUTPUT_INVALID_STREAM;
	}

	info("Connection to %s successful", stream->url.array);
	return begin_streaming(stream);
}

void *connect_thread(void *data)
{
	struct rtmp_stream_output *stream = data;

	os_set_thread_name("rtmp-stream: connect_thread");

	if (!load_stream_settings(stream)) {
		obs_output_signal_stop(stream->output, OBS_OUTPUT_BAD_PATH);
	} else {
		int code = connect_and_publish(stream);
		if (code != OBS_OUTPUT_SUCCESS) {
			obs_output_signal_stop(stream->output, code);
			info("Connection to %s failed: %d", stream->url.array, code);
		}
	}

	/* Never detached: stop, destroy or the next start joins this thread. */
	os_atomic_set_bool(&stream->is_connecting, false);
	return NULL;
}
