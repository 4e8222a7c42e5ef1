#include "send_thread.h"

#include "audio_tracks.h"
#include "connection_error.h"
#include "dynamic_bitrate.h"
#include "flv_mux.h"
#include "link_estimate.h"
#include "output_report.h"
#include "rtmp_client.h"
#include "rtmp_stream_output.h"
#include "send_path.h"

bool start_send_thread(struct rtmp_stream_output *stream)
{
	return start_output_thread(stream, &stream->send_thread, &stream->send_thread_joinable,
				   send_thread);
}

int send_flv_packet(struct rtmp_stream_output *stream, struct encoder_packet *packet,
		    bool is_header, size_t stream_index)
{
	if (!stream->send_path.ops->before_packet(stream)) {
		if (is_header)
			bfree(packet->data);
		else
			obs_encoder_packet_release(packet);
		return -1;
	}

	/* The packet's bytes go to the chunk writer in place: the tag is its
	 * header pieces around them. */
	struct flv_tag_pieces tag;
	mux_stream_packet(stream, packet, is_header, &tag);
	size_t size = tag.size;
	int result = 0;
	if (size) {
		RTMPIoVec body[2] = {{tag.head, tag.head_size}, {tag.payload, tag.payload_size}};
		/* A header packet's bytes are a plain copy: only a packet from
		 * the encoder may be held by reference past this call. */
		stream->writing_packet = is_header ? NULL : packet;
		result = RTMP_WriteTagPieces(&stream->session, tag.type, tag.time, body, 2,
					     (int)stream_index);
		stream->writing_packet = NULL;
	}
	flv_tag_pieces_free(&tag);

	if (is_header)
		bfree(packet->data);
	else
		obs_encoder_packet_release(packet);

	packet_queue_lock(&stream->packet_queue);
	stream->bytes_sent += size;
	packet_queue_unlock(&stream->packet_queue);
	/* As the writer counts what it consumed: the whole tag, or nothing
	 * when the packet makes no tag. */
	return result < 0 ? result : (int)size;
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
	header.track_idx = track;
	return send_flv_packet(stream, &header, true, audio_track_stream_index(stream, track)) >= 0;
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
		stream_info(stream, "Disconnected from %s", stream->url.array);
	else if (os_atomic_load_bool(&stream->has_encode_error))
		stream_info(stream, "Encoder error, disconnecting");
	else
		stream_info(stream, "User stopped the stream");
}

/* The plain path gave up on a server that stopped reading because the
 * stop no longer waits for it. */
static bool stop_gave_up(struct rtmp_stream_output *stream)
{
	return stopping(stream) && os_atomic_load_bool(&stream->send_path.given_up);
}

void *send_thread(void *data)
{
	struct rtmp_stream_output *stream = data;

	os_set_thread_name("rtmp-stream: send_thread");

	/* The last packet went out with the hint that more follow: until the
	 * next write, the kernel may hold back its last segment. */
	bool held_back = false;

	while (os_sem_wait(stream->send_semaphore) == 0) {
		struct encoder_packet packet;
		struct sent_frame_sample sample = {0};
		bool more = false;

		if (stopping(stream) && stop_time_usec(stream) == 0)
			break;
		if (!packet_queue_take_next(&stream->packet_queue, &packet, &more)) {
			/* What waited was dropped: nothing follows after all. */
			if (held_back)
				stream->send_path.ops->push_pending(stream);
			held_back = false;
			continue;
		}

		if (stopping(stream)) {
			if (os_gettime_ns() >= shutdown_deadline(stream)) {
				stream_info(stream,
					    "Stream shutdown timeout reached (%d second(s))",
					    stream->max_shutdown_time_sec);
				output_report_unsent(stream, packet.type);
				obs_encoder_packet_release(&packet);
				break;
			}
			if (packet.sys_dts_usec >= (int64_t)stop_time_usec(stream)) {
				output_report_unsent(stream, packet.type);
				obs_encoder_packet_release(&packet);
				break;
			}
		}

		if (!connection_switch_before_packet(stream, &packet)) {
			os_atomic_set_bool(&stream->is_disconnected, true);
			output_report_unsent(stream, packet.type);
			obs_encoder_packet_release(&packet);
			break;
		}

		if (!stream->headers_sent && !send_stream_headers(stream)) {
			os_atomic_set_bool(&stream->is_disconnected, true);
			output_report_unsent(stream, packet.type);
			obs_encoder_packet_release(&packet);
			break;
		}

		bool measure = dynamic_bitrate_enabled(&stream->dbr);
		if (measure) {
			sample.send_beg_ns = os_gettime_ns();
			sample.size = packet.size;
		}

		/* The packet is gone once sent; its kind is kept for the count. */
		enum obs_encoder_type type = packet.type;
		/* Packets already waiting: the kernel may fill whole segments
		 * across this one's end. The last of a run goes without it and
		 * sends everything held. */
		bool hinted = stream->send_path.ops->more_follows(stream, more);
		size_t slot = type == OBS_ENCODER_AUDIO
				      ? audio_track_stream_index(stream, packet.track_idx)
				      : 0;
		int sent = send_flv_packet(stream, &packet, false, slot);
		stream->send_path.ops->more_follows(stream, false);
		if (sent < 0) {
			/* A send the stop gave up on ends the stop the user asked
			 * for, not the connection: what is left is discarded at
			 * the stop, not lost with a connection. */
			if (!stop_gave_up(stream))
				os_atomic_set_bool(&stream->is_disconnected, true);
			output_report_unsent(stream, type);
			break;
		}
		/* Only a tag written changes what the kernel holds. A packet
		 * that made no tag (no bytes, too large, nothing the packaging
		 * carries) leaves an earlier write's tail held: with nothing
		 * behind it, that tail goes now. */
		if (sent > 0) {
			held_back = hinted;
		} else if (held_back && !more) {
			stream->send_path.ops->push_pending(stream);
			held_back = false;
		}
		output_report_sent(stream, type);
		connection_switch_after_packet(stream);

		if (measure) {
			sample.send_end_ns = os_gettime_ns();
			if (link_read_by_send_thread(stream))
				link_read_sample(stream, &sample);
			record_sent_frame(&stream->dbr, &sample);
		}
	}

	if (held_back)
		stream->send_path.ops->push_pending(stream);

	bool quiet = stream->quiet_send_end;
	if (!quiet && stopping(stream) && stop_time_usec(stream) == 0 &&
	    !os_atomic_load_bool(&stream->has_encode_error))
		os_event_timedwait(stream->encode_error_event, ENCODE_ERROR_REPORT_WAIT_MS);
	if (!quiet) {
		log_end(stream);
		send_video_sequence_end(stream);
	}

	stream->send_path.ops->end(stream);
	connection_switch_end(stream);

	/* A stop the user asked for is no failure of the connection: giving up
	 * on a server that no longer takes data (the send that could not make
	 * progress by the stop's deadline) leaves a time-out code behind,
	 * which must not become the host's "timed out" text. */
	if (!stop_gave_up(stream) &&
	    (!stopping(stream) || stream->session.last_error_code != WSAETIMEDOUT))
		map_connection_error(stream);
	RTMP_CloseSession(&stream->session);

	/* The intake queues only while the session is active, which it reads
	 * under the queue's lock: once this is set, a packet the host still
	 * delivers is counted there, and none can slip in behind the release.
	 * Both come before the host hears of the end: a host reads the totals
	 * on its stop signal, and every frame must be counted by then. */
	packet_queue_lock(&stream->packet_queue);
	os_atomic_set_bool(&stream->is_active, false);
	packet_queue_unlock(&stream->packet_queue);
	release_queued_packets(stream);

	if (!quiet) {
		if (!stopping(stream))
			obs_output_signal_stop(stream->output, OBS_OUTPUT_DISCONNECTED);
		else if (os_atomic_load_bool(&stream->has_encode_error))
			obs_output_signal_stop(stream->output, OBS_OUTPUT_ENCODE_ERROR);
		else
			obs_output_end_data_capture(stream->output);
	}

	os_event_reset(stream->stop_event);
	stream->headers_sent = false;

	dynamic_bitrate_restore(&stream->dbr);
	return NULL;
}
