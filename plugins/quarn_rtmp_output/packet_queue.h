/* The send queue of encoded packets and frame dropping under congestion.
 *
 * The queue measures how much video time it holds, reports it as its
 * congestion and, past the drop thresholds, drops video by drop priority.
 * It knows nothing of who listens: whoever wants to answer congestion some
 * other way (dynamic bitrate) registers a listener. Its mutex also guards the
 * few fields of the output's record that the same threads share (sent bytes,
 * stop times, totals), so the record takes it through packet_queue_lock. */
#pragma once

#include <obs-module.h>
#include <util/circlebuf.h>
#include <util/threading.h>

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "hevc_leading_pictures.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Drop priorities of the host's packets. */
#define DROP_PRIORITY_DISPOSABLE 0
#define DROP_PRIORITY_LOW 1
#define DROP_PRIORITY_HIGH 2
#define DROP_PRIORITY_HIGHEST 3

/* Told, under the queue's lock, what the checks of an arriving video packet
 * see. Both may be null. */
struct packet_queue_listener {
	/* A video packet arrived; called before any check. */
	void (*video_arriving)(void *data);
	/* The B-frame pass measured the queued video's span, before the drop
	 * passes look at it; 0 when too few packets are queued to count. */
	void (*queued_video)(void *data, int64_t buffer_duration_usec);
	void *data;
};

struct packet_queue {
	obs_output_t *output; /* names the log lines */
	pthread_mutex_t mutex;
	bool mutex_ready;
	struct circlebuf packets; /* struct encoder_packet records */

	int64_t drop_threshold_usec;
	int64_t pframe_drop_threshold_usec;
	int32_t priority_floor; /* lowest drop priority still accepted */
	struct leading_picture_filter leading_pictures;
	float congestion;
	int64_t last_video_dts_usec; /* newest queued video packet */
	int32_t frames_dropped;

	struct packet_queue_listener listener;
	/* The stream time written but not yet sent, behind the queue; may be
	 * null. Sampled once per arriving video packet into backlog_usec. */
	int64_t (*backlog)(void *data);
	void *backlog_data;
	int64_t backlog_usec;
};

/* Makes the mutex safe to destroy before packet_queue_init ran. */
void packet_queue_prepare(struct packet_queue *queue, obs_output_t *output);
bool packet_queue_init(struct packet_queue *queue);
/* Releases every queued packet silently and frees the storage. */
void packet_queue_free(struct packet_queue *queue);

void packet_queue_lock(struct packet_queue *queue);
void packet_queue_unlock(struct packet_queue *queue);

void packet_queue_set_listener(struct packet_queue *queue,
			       const struct packet_queue_listener *listener);

/* What the packets already written still wait for counts toward the span the
 * drop passes measure: the lag behind the encoder is the queue's and theirs
 * together. `backlog` (null: none) runs under the queue's lock. */
void packet_queue_set_backlog(struct packet_queue *queue, int64_t (*backlog)(void *data),
			      void *data);

/* From "drop_threshold_ms" and "pframe_drop_threshold_ms"; the P-frame
 * threshold is raised to the drop threshold + 200 ms when lower. */
void packet_queue_set_thresholds(struct packet_queue *queue, int64_t drop_threshold_ms,
				 int64_t pframe_drop_threshold_ms);
int64_t packet_queue_drop_threshold_usec(const struct packet_queue *queue);

/* A new connection: no drops counted, nothing refused. Under the lock. */
void packet_queue_begin_session_locked(struct packet_queue *queue);

/* Queues a referenced packet, running the congestion checks first for
 * video. False when the packet was refused (counted as dropped); the caller
 * keeps its reference then. Under the lock. */
bool packet_queue_add_locked(struct packet_queue *queue, const struct encoder_packet *packet);

/* Empties the queue under its lock, logging how many packets were still
 * waiting; `released` (may be null) hears of each before it is released. */
void packet_queue_release_all(struct packet_queue *queue,
			      void (*released)(void *data, const struct encoder_packet *packet),
			      void *data);

/* Takes the oldest queued packet under the queue lock; false when empty. */
bool packet_queue_take(struct packet_queue *queue, struct encoder_packet *packet);
/* The same with the lock held. */
bool packet_queue_take_locked(struct packet_queue *queue, struct encoder_packet *packet);
/* As packet_queue_take; *more tells whether packets wait behind it. */
bool packet_queue_take_next(struct packet_queue *queue, struct encoder_packet *packet, bool *more);

size_t packet_queue_count_locked(const struct packet_queue *queue);
/* The packet at index (0 = oldest); under the lock. */
const struct encoder_packet *packet_queue_at_locked(const struct packet_queue *queue, size_t index);
/* Queued packets, taken under the lock. */
size_t packet_queue_count(struct packet_queue *queue);
/* Video packets dropped in this session, taken under the lock. */
int32_t packet_queue_frames_dropped(struct packet_queue *queue);
/* Same, the lock held. */
int32_t packet_queue_frames_dropped_locked(const struct packet_queue *queue);
/* The lowest drop priority still accepted (0 when nothing is refused). */
int32_t packet_queue_priority_floor(struct packet_queue *queue);
/* The span of queued video the last B-frame pass measured, as a share of the
 * drop threshold. */
float packet_queue_measured_congestion(struct packet_queue *queue);

/* The queue's congestion as the host reads it: 1 while frames are being
 * dropped, else the share of the drop threshold the queued video spans. */
float packet_queue_congestion(struct packet_queue *queue);

/* Under the lock, for every arriving video packet (B-frame pass with
 * pframes false, then the P-frame pass). */
void check_queue_congestion(struct packet_queue *queue, bool pframes);
/* Under the lock. */
void drop_queued_frames(struct packet_queue *queue, int priority_bar);

/* The drop priority a video packet is judged by: a keyframe always counts as
 * the highest, so video resumes at the next keyframe even when the encoder
 * delivers no priorities at all. */
int effective_drop_priority(const struct encoder_packet *packet);

#ifdef __cplusplus
}
#endif
