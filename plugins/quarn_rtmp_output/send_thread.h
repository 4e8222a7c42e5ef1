/* The send thread: the single consumer of the packet queue. */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output;
struct encoder_packet;

bool start_send_thread(struct rtmp_stream_output *stream);
void *send_thread(void *data);
/* Writes one packet as its FLV tag and releases it: the tag's size, 0 when
 * the packet makes no tag (no bytes, too large for one tag, or nothing the
 * packaging can carry), negative when the write failed. */
int send_flv_packet(struct rtmp_stream_output *stream, struct encoder_packet *packet,
		    bool is_header, size_t stream_index);
/* A track without an encoder clears more and still returns true; otherwise more is left untouched,
   so the caller sets it first. */
bool send_audio_sequence_header(struct rtmp_stream_output *stream, size_t track, bool *more);
bool send_video_sequence_header(struct rtmp_stream_output *stream);
bool send_stream_headers(struct rtmp_stream_output *stream);

#ifdef __cplusplus
}
#endif
