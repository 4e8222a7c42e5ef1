/*
 * Holds encoded packets in arrival order between the intake and the sender, and thins out video
 * when the queue spans too much time. Each arriving video packet samples the backlog, runs a
 * B-frame and then a P-frame pass over what is queued, and is then accepted or refused itself. A
 * pass that drops raises priority_floor, which stays up until a video packet good enough to resume
 * with is accepted. Functions ending in _locked, and the two congestion helpers, expect the caller
 * to hold the mutex, which is not recursive; the others mostly take it themselves.
 */
#include "packet_queue.h"

#include "output_log.h"

/* Fewer queued packets than this never count as congestion. */
#define MIN_QUEUED_FOR_CONGESTION 5

/* mutex_ready is not touched here, so the record must start out zeroed for packet_queue_free to be
   right when init never ran. */
void packet_queue_prepare(struct packet_queue *queue, obs_output_t *output)
{
	queue->output = output;
	pthread_mutex_init_value(&queue->mutex);
}

bool packet_queue_init(struct packet_queue *queue)
{
	if (pthread_mutex_init(&queue->mutex, NULL) != 0)
		return false;
	queue->mutex_ready = true;
	return true;
}

/* Takes packets without locking, so no other thread may still use the queue. */
void packet_queue_free(struct packet_queue *queue)
{
	struct encoder_packet packet;
	while (packet_queue_take_locked(queue, &packet))
		obs_encoder_packet_release(&packet);
	circlebuf_free(&queue->packets);
	if (queue->mutex_ready)
		pthread_mutex_destroy(&queue->mutex);
	queue->mutex_ready = false;
}

void packet_queue_lock(struct packet_queue *queue)
{
	pthread_mutex_lock(&queue->mutex);
}

void packet_queue_unlock(struct packet_queue *queue)
{
	pthread_mutex_unlock(&queue->mutex);
}

/* The listener is copied, so the caller's struct may go away, but what its data points to must
   live until the listener is replaced or cleared. */
void packet_queue_set_listener(struct packet_queue *queue,
			       const struct packet_queue_listener *listener)
{
	packet_queue_lock(queue);
	if (listener)
		queue->listener = *listener;
	else
		memset(&queue->listener, 0, sizeof(queue->listener));
	packet_queue_unlock(queue);
}

void packet_queue_set_backlog(struct packet_queue *queue, int64_t (*backlog)(void *data),
			      void *data)
{
	packet_queue_lock(queue);
	queue->backlog = backlog;
	queue->backlog_data = data;
	/* A sample from the previous callback must not count toward the next measurement. */
	queue->backlog_usec = 0;
	packet_queue_unlock(queue);
}

void packet_queue_set_thresholds(struct packet_queue *queue, int64_t drop_threshold_ms,
				 int64_t pframe_drop_threshold_ms)
{
	/* Keeps the P-frame pass from triggering before the B-frame pass: 1000 and 900 become 1000 and
	   1200. */
	if (pframe_drop_threshold_ms < drop_threshold_ms + 200)
		pframe_drop_threshold_ms = drop_threshold_ms + 200;
	packet_queue_lock(queue);
	queue->drop_threshold_usec = drop_threshold_ms * 1000;
	queue->pframe_drop_threshold_usec = pframe_drop_threshold_ms * 1000;
	packet_queue_unlock(queue);
}

int64_t packet_queue_drop_threshold_usec(const struct packet_queue *queue)
{
	return queue->drop_threshold_usec;
}

/* output_report_begin_session_locked has to run first, as it adds frames_dropped to the earlier
   total. */
void packet_queue_begin_session_locked(struct packet_queue *queue)
{
	queue->frames_dropped = 0;
	queue->priority_floor = 0;
	leading_pictures_reset(&queue->leading_pictures);
}

size_t packet_queue_count_locked(const struct packet_queue *queue)
{
	return queue->packets.size / sizeof(struct encoder_packet);
}

const struct encoder_packet *packet_queue_at_locked(const struct packet_queue *queue, size_t index)
{
	/* The result points into the ring's own storage, so it is good only until the next push or
	   pop. The cast is there because circlebuf_data takes a non-const buffer. */
	return circlebuf_data((struct circlebuf *)&queue->packets,
			      index * sizeof(struct encoder_packet));
}

size_t packet_queue_count(struct packet_queue *queue)
{
	packet_queue_lock(queue);
	size_t count = packet_queue_count_locked(queue);
	packet_queue_unlock(queue);
	return count;
}

int32_t packet_queue_frames_dropped_locked(const struct packet_queue *queue)
{
	return queue->frames_dropped;
}

int32_t packet_queue_frames_dropped(struct packet_queue *queue)
{
	packet_queue_lock(queue);
	int32_t dropped = queue->frames_dropped;
	packet_queue_unlock(queue);
	return dropped;
}

int32_t packet_queue_priority_floor(struct packet_queue *queue)
{
	packet_queue_lock(queue);
	int32_t floor = queue->priority_floor;
	packet_queue_unlock(queue);
	return floor;
}

float packet_queue_measured_congestion(struct packet_queue *queue)
{
	packet_queue_lock(queue);
	float congestion = queue->congestion;
	packet_queue_unlock(queue);
	return congestion;
}

int effective_drop_priority(const struct encoder_packet *packet)
{
	if (packet->type == OBS_ENCODER_VIDEO && packet->keyframe &&
	    packet->drop_priority < DROP_PRIORITY_HIGHEST)
		return DROP_PRIORITY_HIGHEST;
	return packet->drop_priority;
}

float packet_queue_congestion(struct packet_queue *queue)
{
	packet_queue_lock(queue);
	/* After a pass has dropped frames the measured span can be short again while arriving video is
	   still refused; the floor keeps the reading at 1 for that time. */
	float congestion = queue->priority_floor > 0 ? 1.0f : queue->congestion;
	packet_queue_unlock(queue);
	return congestion;
}

bool packet_queue_take_locked(struct packet_queue *queue, struct encoder_packet *packet)
{
	if (!queue->packets.size)
		return false;
	circlebuf_pop_front(&queue->packets, packet, sizeof(*packet));
	return true;
}

void packet_queue_release_all(struct packet_queue *queue,
			      void (*released)(void *data, const struct encoder_packet *packet),
			      void *data)
{
	struct encoder_packet packet;

	packet_queue_lock(queue);
	size_t count = packet_queue_count_locked(queue);
	if (count)
		stream_info(queue, "Freeing %d remaining packets", (int)count);
	/* The callback runs with the mutex held, so it must not call a function that locks the queue. */
	while (packet_queue_take_locked(queue, &packet)) {
		if (released)
			released(data, &packet);
		obs_encoder_packet_release(&packet);
	}
	packet_queue_unlock(queue);
}

bool packet_queue_take(struct packet_queue *queue, struct encoder_packet *packet)
{
	bool more;
	return packet_queue_take_next(queue, packet, &more);
}

bool packet_queue_take_next(struct packet_queue *queue, struct encoder_packet *packet, bool *more)
{
	/* Taking the packet and looking behind it under one hold makes both answers describe the same
	   moment. */
	packet_queue_lock(queue);
	bool taken = packet_queue_take_locked(queue, packet);
	*more = queue->packets.size > 0;
	packet_queue_unlock(queue);
	return taken;
}

/* Rebuilds the queue from the packets that stay, in their old order. Audio always stays. A bar of
   2 removes video of priority 0 and 1; a bar of 3 leaves only keyframes and video of the highest
   priority. */
void drop_queued_frames(struct packet_queue *queue, int priority_bar)
{
	struct circlebuf kept = {0};
	int dropped = 0;

	circlebuf_reserve(&kept, sizeof(struct encoder_packet) * 8);

	while (queue->packets.size) {
		struct encoder_packet packet;
		circlebuf_pop_front(&queue->packets, &packet, sizeof(packet));

		if (packet.type == OBS_ENCODER_AUDIO ||
		    effective_drop_priority(&packet) >= priority_bar) {
			circlebuf_push_back(&kept, &packet, sizeof(packet));
		} else {
			obs_encoder_packet_release(&packet);
			dropped++;
		}
	}

	/* Popping empties the old ring but keeps its storage, which would leak if it were overwritten.
	   The storage of kept then belongs to the queue. */
	circlebuf_free(&queue->packets);
	queue->packets = kept;

	/* Only ever raised here, so a B-frame pass cannot weaken the floor a P-frame pass has set. */
	if (queue->priority_floor < priority_bar)
		queue->priority_floor = priority_bar;
	queue->frames_dropped += dropped;
}

/* Measures the queued video's span and drops when it exceeds the pass's threshold. Example for the
   B-frame pass at 700 ms: oldest packet at 1000 ms, newest at 1600 ms and a backlog of 200 ms give
   800 ms, so congestion becomes about 1.14 and video below DROP_PRIORITY_HIGH goes. */
void check_queue_congestion(struct packet_queue *queue, bool pframes)
{
	int64_t threshold =
		pframes ? queue->pframe_drop_threshold_usec : queue->drop_threshold_usec;
	int priority_bar = pframes ? DROP_PRIORITY_HIGHEST : DROP_PRIORITY_HIGH;
	const struct packet_queue_listener *listener = &queue->listener;

	/* Only the first pass reports, so the listener hears of each packet once. */
	if (!pframes && listener->video_arriving)
		listener->video_arriving(listener->data);

	size_t count = packet_queue_count_locked(queue);
	if (count < MIN_QUEUED_FOR_CONGESTION) {
		if (!pframes) {
			queue->congestion = 0.0f;
			/* So few count as nothing queued. */
			if (listener->queued_video)
				listener->queued_video(listener->data, 0);
		}
		return;
	}

	/* The scan stops at the first non-keyframe video packet. */
	const struct encoder_packet *oldest = NULL;
	/* Keyframes survive both passes, so a span measured from one would stay long after the
	   droppable video behind it was gone. */
	for (size_t i = 0; i < count; i++) {
		const struct encoder_packet *packet = packet_queue_at_locked(queue, i);
		if (packet->type == OBS_ENCODER_VIDEO && !packet->keyframe) {
			oldest = packet;
			break;
		}
	}
	if (!oldest)
		return;

	/* The queued video's span, and the stream time still on its way out
	 * in front of it. */
	int64_t buffer_duration_usec =
		queue->last_video_dts_usec - oldest->dts_usec + queue->backlog_usec;

	if (!pframes) {
		queue->congestion = (float)buffer_duration_usec / (float)threshold;
		if (listener->queued_video)
			listener->queued_video(listener->data, buffer_duration_usec);
	}

	/* A span equal to the threshold is still tolerated. */
	if (buffer_duration_usec > threshold) {
		stream_debug(queue, "buffer_duration_usec: %lld", (long long)buffer_duration_usec);
		drop_queued_frames(queue, priority_bar);
	}
}

bool packet_queue_add_locked(struct packet_queue *queue, const struct encoder_packet *packet)
{
	if (packet->type != OBS_ENCODER_VIDEO) {
		circlebuf_push_back(&queue->packets, packet, sizeof(*packet));
		return true;
	}

	/* Sampled once so that both passes judge by the same backlog. */
	queue->backlog_usec = queue->backlog ? queue->backlog(queue->backlog_data) : 0;
	check_queue_congestion(queue, false);
	/* Scans again what the first pass left, so P-frames go only if dropping the less important
	   frames did not shorten the span enough. */
	check_queue_congestion(queue, true);

	/* A refused packet leaves the floor up. With the floor at 2, a packet of priority 1 is
	   refused, and one of priority 2 gets in and ends the refusing. */
	if (leading_pictures_drop(&queue->leading_pictures, packet) ||
	    effective_drop_priority(packet) < queue->priority_floor) {
		queue->frames_dropped++;
		return false;
	}

	/* Resuming after a P-frame pass: what was dropped may be what the next
	 * leading pictures refer to. */
	if (queue->priority_floor >= DROP_PRIORITY_HIGHEST)
		leading_pictures_resume(&queue->leading_pictures, packet);
	queue->last_video_dts_usec = packet->dts_usec;
	/* Cleared only after the resume check above, which needs the old floor to tell that a P-frame
	   pass had dropped video. */
	queue->priority_floor = 0;
	circlebuf_push_back(&queue->packets, packet, sizeof(*packet));
	return true;
}
