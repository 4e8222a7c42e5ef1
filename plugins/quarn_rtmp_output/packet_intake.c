/* The output's packet intake: what the host delivers goes into the packet
 * queue while a session is active. */
#include "flv_mux.h"
#include "output_report.h"
#include "packet_queue.h"
#include "rtmp_stream_output.h"

void rtmp_stream_encoded_packet(void *data, struct encoder_packet *packet)
{
	struct rtmp_stream_output *stream = data;

	if (!packet) {
		if (!disconnected(stream) && active(stream)) {
			os_atomic_set_bool(&stream->has_encode_error, true);
			os_event_signal(stream->encode_error_event);
			os_sem_post(stream->send_semaphore);
		}
		return;
	}
	if (disconnected(stream) || !active(stream)) {
		output_report_refused(stream, packet->type);
		return;
	}

	if (packet->type == OBS_ENCODER_VIDEO && !stream->first_video_seen) {
		/* As the FLV code does, a time base denominator of 0 or below
		 * counts as time 0 rather than a division fault. */
		stream->dts_offset_ms = flv_time_ms(packet->dts, packet->timebase_den);
		stream->first_video_seen = true;
	}

	struct encoder_packet new_packet;
	obs_encoder_packet_ref(&new_packet, packet);

	bool queued = false, refused = false;
	packet_queue_lock(&stream->packet_queue);
	if (!disconnected(stream) && active(stream))
		queued = packet_queue_add_locked(&stream->packet_queue, &new_packet);
	else
		refused = true;
	packet_queue_unlock(&stream->packet_queue);

	if (queued) {
		os_sem_post(stream->send_semaphore);
		return;
	}
	/* A packet the session ended before taking is one the host counts as
	 * given to the output: it is counted as never sent. */
	if (refused)
		output_report_refused(stream, new_packet.type);
	obs_encoder_packet_release(&new_packet);
}
