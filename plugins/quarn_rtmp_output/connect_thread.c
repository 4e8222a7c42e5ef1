#include "connect_thread.h"

#include "module_text.h"
#include "net_if.h"
#include "packet_queue.h"
#include "rtmp_stream_output.h"

bool load_stream_settings(struct rtmp_stream_output *stream)
{
	if (stopping(stream))
		join_send_thread(stream);
	/* A send thread that ended on its own is joined here as well. */
	join_send_thread(stream);

	release_queued_packets(stream);

	obs_service_t *service = obs_output_get_service(stream->output);
	if (!service)
		return false;

	os_atomic_set_bool(&stream->is_disconnected, false);
	os_atomic_set_bool(&stream->has_encode_error, false);
	stream->bytes_sent = 0;
	stream->frames_dropped = 0;
	stream->priority_floor = 0;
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
	case -0x7680:
		text = "Failed to load root certificates for a secure TLS connection.";
		break;
	case -0x2700:
		text = module_text("SSLCertVerifyFailed");
		break;
	}
	if (text)
		obs_output_set_last_error(stream->output, text);
}

/* Until the RTMP client can connect, every attempt ends as a failed
 * connection after the URL was checked. */
int connect_and_publish(struct rtmp_stream_output *stream)
{
	if (dstr_is_empty(&stream->url)) {
		warn("URL is empty");
		return OBS_OUTPUT_BAD_PATH;
	}
	info("Connecting to RTMP URL %s...", stream->url.array);

	RTMP_ResetLink(&stream->session);
	stream->session.last_error_code = 0;
	if (!RTMP_ApplyURL(&stream->session, stream->url.array))
		return OBS_OUTPUT_BAD_PATH;
	return OBS_OUTPUT_CONNECT_FAILED;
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
