#include "send_thread.h"

#include "connect_thread.h"
#include "dynamic_bitrate.h"
#include "flv_mux.h"
#include "packet_queue.h"
#include "rtmp_client.h"
#include "rtmp_stream_output.h"
#include "socket_loop.h"

#define DISCARD_CHUNK 512

bool start_send_thread(struct rtmp_stream_output *stream)
{
	return start_output_thread(stream, &stream->send_thread, &stream->send_thread_joinable,
				   send_thread);
}

/* Throws away whatever the server sent, so that its messages never fill the
 * socket's receive buffer while we only write. false when reading failed. */
static bool discard_received(struct rtmp_stream_output *stream)
{
	SOCKET socket = stream->session.sock_buf.socket;
	unsigned long announced = 0;
	if (ioctlsocket(socket, FIONREAD, &announced) != 0)
		return true;
	int waiting = (int)announced;

	char scratch[DISCARD_CHUNK];
	while (waiting > 0) {
		int piece = waiting < DISCARD_CHUNK ? waiting : DISCARD_CHUNK;
		int got = ws_recv(socket, scratch, piece, 0);
		if (got <= 0) {
			if (got < 0)
				do_log(LOG_ERROR, "recv error: %d (%d bytes)", WSAGetLastError(),
				       waiting - piece);
			return false;
		}
		waiting -= got;
	}
	return true;
}

int send_flv_packet(struct rtmp_stream_output *stream, struct encoder_packet *packet,
		    bool is_header, size_t stream_index)
{
	if (!stream->new_socket_loop_enabled && !discard_received(stream)) {
		if (is_header)
			bfree(packet->data);
		else
			obs_encoder_packet_release(packet);
		return -1;
	}

	uint8_t *tag;
	size_t size;
	flv_mux_packet(packet, is_header ? 0 : (int32_t)stream->dts_offset_ms, &tag, &size,
		       is_header);
	int result = RTMP_Write(&stream->session, (const char *)tag, (int)size, (int)stream_index);
	bfree(tag);

	if (is_header)
		bfree(packet->data);
	else
		obs_encoder_packet_release(packet);

	pthread_mutex_lock(&stream->packet_queue_mutex);
	stream->bytes_sent += size;
	pthread_mutex_unlock(&stream->packet_queue_mutex);
	return result;
}

/* A header packet: the encoder's extra data, copied, at time 0. */
static void make_header_packet(obs_encoder_t *encoder, enum obs_encoder_type type,
			       struct encoder_packet *packet)
{
	uint8_t *extra = NULL;
	size_t size = 0;

	memset(packet, 0, sizeof(*packet));
	packet->type = type;
	packet->timebase_den = 1;
	packet->keyframe = type == OBS_ENCODER_VIDEO;
	if (obs_encoder_get_extra_data(encoder, &extra, &size) && extra && size) {
		packet->data = bmemdup(extra, size);
		packet->size = size;
	}
}

bool send_audio_sequence_header(struct rtmp_stream_output *stream, size_t track, bool *more)
{
	obs_encoder_t *audio = obs_output_get_audio_encoder(stream->output, track);
	if (!audio) {
		*more = false;
		return true;
	}
	struct encoder_packet header;
	make_header_packet(audio, OBS_ENCODER_AUDIO, &header);
	return send_flv_packet(stream, &header, true, track) >= 0;
}

bool send_video_sequence_header(struct rtmp_stream_output *stream)
{
	obs_encoder_t *video = obs_output_get_video_encoder(stream->output);
	struct encoder_packet header;
	if (!video)
		return true;
	make_header_packet(video, OBS_ENCODER_VIDEO, &header);
	return send_flv_packet(stream, &header, true, 0) >= 0;
}

bool send_stream_headers(struct rtmp_stream_output *stream)
{
	bool more = true;

	stream->headers_sent = true;
	if (!send_audio_sequence_header(stream, 0, &more))
		return false;
	if (!send_video_sequence_header(stream))
		return false;
	for (size_t track = 1; more; track++) {
		if (!send_audio_sequence_header(stream, track, &more))
			return false;
	}
	return true;
}

static void log_end(struct rtmp_stream_output *stream)
{
	if (disconnected(stream))
		info("Disconnected from %s", stream->url.array);
	else if (os_atomic_load_bool(&stream->has_encode_error))
		info("Encoder error, disconnecting");
	else
		info("User stopped the stream");
}

void *send_thread(void *data)
{
	struct rtmp_stream_output *stream = data;

	os_set_thread_name("rtmp-stream: send_thread");

	while (os_sem_wait(stream->send_semaphore) == 0) {
		struct encoder_packet packet;
		struct sent_frame_sample sample = {0};

		if (stopping(stream) && stream->stop_at_usec == 0)
			break;
		if (!take_queued_packet(stream, &packet))
			continue;

		if (stopping(stream)) {
			if (os_gettime_ns() >= stream->shutdown_deadline_ns) {
				info("Stream shutdown timeout reached (%d second(s))",
				     stream->max_shutdown_time_sec);
				obs_encoder_packet_release(&packet);
				break;
			}
			if (packet.sys_dts_usec >= (int64_t)stream->stop_at_usec) {
				obs_encoder_packet_release(&packet);
				break;
			}
		}

		if (!stream->headers_sent && !send_stream_headers(stream)) {
			os_atomic_set_bool(&stream->is_disconnected, true);
			obs_encoder_packet_release(&packet);
			break;
		}

		if (stream->dyn_bitrate_enabled) {
			sample.send_beg_ns = os_gettime_ns();
			sample.size = packet.size;
		}

		if (send_flv_packet(stream, &packet, false, packet.track_idx) < 0) {
			os_atomic_set_bool(&stream->is_disconnected, true);
			break;
		}

		if (stream->dyn_bitrate_enabled) {
			sample.send_end_ns = os_gettime_ns();
			pthread_mutex_lock(&stream->dbr_mutex);
			record_sent_frame(stream, &sample);
			pthread_mutex_unlock(&stream->dbr_mutex);
		}
	}

	bool quiet = stream->quiet_send_end;
	if (!quiet)
		log_end(stream);

	if (stream->new_socket_loop_enabled) {
		net_event_signal(stream->socket_exit_event);
		net_event_signal(stream->data_buffer_event);
		join_socket_thread(stream);
		stream->session.custom_send_enabled = false;
	}

	map_connection_error(stream);
	RTMP_CloseSession(&stream->session);

	if (!quiet) {
		if (!stopping(stream))
			obs_output_signal_stop(stream->output, OBS_OUTPUT_DISCONNECTED);
		else if (os_atomic_load_bool(&stream->has_encode_error))
			obs_output_signal_stop(stream->output, OBS_OUTPUT_ENCODE_ERROR);
		else
			obs_output_end_data_capture(stream->output);
	}

	release_queued_packets(stream);

	os_event_reset(stream->stop_event);
	os_atomic_set_bool(&stream->is_active, false);
	stream->headers_sent = false;

	if (stream->dyn_bitrate_enabled &&
	    stream->dbr_current_kbps != stream->dbr_configured_kbps) {
		stream->dbr_current_kbps = stream->dbr_configured_kbps;
		apply_encoder_bitrate(stream);
	}
	return NULL;
}
