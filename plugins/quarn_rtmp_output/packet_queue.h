/* Packet intake, the send queue and frame dropping under congestion. */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output;
struct encoder_packet;

/* Drop priorities of the host's packets. */
#define DROP_PRIORITY_DISPOSABLE 0
#define DROP_PRIORITY_LOW 1
#define DROP_PRIORITY_HIGH 2
#define DROP_PRIORITY_HIGHEST 3

void check_queue_congestion(struct rtmp_stream_output *stream, bool pframes);
void drop_queued_frames(struct rtmp_stream_output *stream, int priority_bar);
void release_queued_packets(struct rtmp_stream_output *stream);

/* Takes the oldest queued packet under the queue lock; false when empty. */
bool take_queued_packet(struct rtmp_stream_output *stream, struct encoder_packet *packet);

/* The drop priority a video packet is judged by: a keyframe always counts as
 * the highest, so video resumes at the next keyframe even when the encoder
 * delivers no priorities at all. */
int effective_drop_priority(const struct encoder_packet *packet);

#ifdef __cplusplus
}
#endif
