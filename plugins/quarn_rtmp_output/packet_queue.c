#include "packet_queue.h"

#include "dynamic_bitrate.h"
#include "rtmp_stream_output.h"

/* Fewer queued packets than this never count as congestion. */
#define MIN_QUEUED_FOR_CONGESTION 5

static inline size_t queued_count(const struct rtmp_stream_output *stream)
{
	return stream->packet_queue.size / sizeof(struct encoder_packet);
}

static inline struct encoder_packet *queued_at(struct rtmp_stream_output *stream, size_t index)
{
	return circlebuf_data(&stream->packet_queue, index * sizeof(struct encoder_packet));
}

int effective_drop_priority(const struct encoder_packet *packet)
{
	if (packet->type == OBS_ENCODER_VIDEO && packet->keyframe &&
	    packet->drop_priority < DROP_PRIORITY_HIGHEST)
		return DROP_PRIORITY_HIGHEST;
	return packet->drop_priority;
}

bool take_queued_packet(struct rtmp_stream_output *stream, struct encoder_packet *packet)
{
	bool taken = false;
	pthread_mutex_lock(&stream->packet_queue_mutex);
	if (stream->packet_queue.size) {
		circlebuf_pop_front(&stream->packet_queue, packet, sizeof(*packet));
		taken = true;
	}
	pthread_mutex_unlock(&stream->packet_queue_mutex);
	return taken;
}

void drop_queued_frames(struct rtmp_stream_output *stream, int priority_bar)
{
	struct circlebuf kept = {0};
	int dropped = 0;

	circlebuf_reserve(&kept, sizeof(struct encoder_packet) * 8);

	while (stream->packet_queue.size) {
		struct encoder_packet packet;
		circlebuf_pop_front(&stream->packet_queue, &packet, sizeof(packet));

		if (packet.type == OBS_ENCODER_AUDIO ||
		    effective_drop_priority(&packet) >= priority_bar) {
			circlebuf_push_back(&kept, &packet, sizeof(packet));
		} else {
			obs_encoder_packet_release(&packet);
			dropped++;
		}
	}

	circlebuf_free(&stream->packet_queue);
	stream->packet_queue = kept;

	if (stream->priority_floor < priority_bar)
		stream->priority_floor = priority_bar;
	stream->frames_dropped += dropped;
}

void check_queue_congestion(struct rtmp_stream_output *stream, bool pframes)
{
	int64_t threshold = pframes ? stream->pframe_drop_threshold_usec : stream->drop_threshold_usec;
	int priority_bar = pframes ? DROP_PRIORITY_HIGHEST : DROP_PRIORITY_HIGH;

	if (!pframes && stream->dyn_bitrate_enabled)
		dbr_try_raise(stream);

	size_t count = queued_count(stream);
	if (count < MIN_QUEUED_FOR_CONGESTION) {
		if (!pframes)
			stream->congestion = 0.0f;
		return;
	}

	/* The scan stops at the first non-keyframe video packet. */
	struct encoder_packet *oldest = NULL;
	for (size_t i = 0; i < count; i++) {
		struct encoder_packet *packet = queued_at(stream, i);
		if (packet->type == OBS_ENCODER_VIDEO && !packet->keyframe) {
			oldest = packet;
			break;
		}
	}
	if (!oldest)
		return;

	int64_t buffer_duration_usec = stream->last_video_dts_usec - oldest->dts_usec;

	if (!pframes)
		stream->congestion = (float)buffer_duration_usec / (float)threshold;

	if (stream->dyn_bitrate_enabled) {
		if (pframes)
			return;
		if ((uint64_t)buffer_duration_usec >= DBR_TRIGGER_USEC) {
			pthread_mutex_lock(&stream->dbr_mutex);
			bool changed = dbr_try_lower(stream);
			pthread_mutex_unlock(&stream->dbr_mutex);
			if (changed) {
				debug("buffer_duration_msec: %lld",
				      (long long)(buffer_duration_usec / 1000));
				apply_encoder_bitrate(stream);
			}
		}
		return;
	}

	if (buffer_duration_usec > threshold) {
		debug("buffer_duration_usec: %lld", (long long)buffer_duration_usec);
		drop_queued_frames(stream, priority_bar);
	}
}

void rtmp_stream_encoded_packet(void *data, struct encoder_packet *packet)
{
	struct rtmp_stream_output *stream = data;

	if (disconnected(stream) || !active(stream))
		return;

	if (!packet) {
		os_atomic_set_bool(&stream->has_encode_error, true);
		os_sem_post(stream->send_semaphore);
		return;
	}

	if (packet->type == OBS_ENCODER_VIDEO && !stream->first_video_seen) {
		stream->dts_offset_ms = packet->dts * 1000 / packet->timebase_den;
		stream->first_video_seen = true;
	}

	struct encoder_packet new_packet;
	obs_encoder_packet_ref(&new_packet, packet);

	bool queued = false;
	pthread_mutex_lock(&stream->packet_queue_mutex);
	if (!disconnected(stream)) {
		if (new_packet.type == OBS_ENCODER_VIDEO) {
			check_queue_congestion(stream, false);
			check_queue_congestion(stream, true);

			if (effective_drop_priority(&new_packet) < stream->priority_floor) {
				stream->frames_dropped++;
			} else {
				stream->last_video_dts_usec = new_packet.dts_usec;
				stream->priority_floor = 0;
				circlebuf_push_back(&stream->packet_queue, &new_packet,
						    sizeof(new_packet));
				queued = true;
			}
		} else {
			circlebuf_push_back(&stream->packet_queue, &new_packet, sizeof(new_packet));
			queued = true;
		}
	}
	pthread_mutex_unlock(&stream->packet_queue_mutex);

	if (queued)
		os_sem_post(stream->send_semaphore);
	else
		obs_encoder_packet_release(&new_packet);
}

void release_queued_packets(struct rtmp_stream_output *stream)
{
	pthread_mutex_lock(&stream->packet_queue_mutex);
	size_t count = queued_count(stream);
	if (count)
		info("Freeing %d remaining packets", (int)count);
	while (stream->packet_queue.size) {
		struct encoder_packet packet;
		circlebuf_pop_front(&stream->packet_queue, &packet, sizeof(packet));
		obs_encoder_packet_release(&packet);
	}
	pthread_mutex_unlock(&stream->packet_queue_mutex);
}
