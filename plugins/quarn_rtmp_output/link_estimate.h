/* What the link has really carried of the stream's connection, as opposed
 * to what the system's send buffer took in: dynamic bitrate's estimate is
 * made from it where the system tells it (link_rate_filter.h). */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output;
struct sent_frame_sample;

/* Fills the sample's view of the link from the connection's TCP state (the
 * acknowledged bytes, the delivery rate and whether it measured the link,
 * the bytes not yet through the link; each 0 where unknown). With the socket
 * loop, the socket thread closes the socket when the connection is lost, so
 * the socket is read under the write buffer's lock, under which it closes:
 * a descriptor closed and reused meanwhile never feeds another socket's
 * counts into the estimate. False when nothing is known (no connection, or
 * a system that tells none of it). */
bool link_read_sample(struct rtmp_stream_output *stream, struct sent_frame_sample *sample);

/* Whether the send thread's samples carry the link's state: not with the
 * socket loop, whose socket thread reads it after each send instead
 * (link_note_reading). */
bool link_read_by_send_thread(const struct rtmp_stream_output *stream);
/* The link's state into the estimate, under dynamic bitrate: on the socket
 * loop's thread after a send, and on the send thread while a write of the
 * plain path waits for the link. */
void link_note_reading(struct rtmp_stream_output *stream);

#ifdef __cplusplus
}
#endif
