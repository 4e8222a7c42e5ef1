/* Dynamic bitrate: lower the video encoder's bitrate to what the link
 * carries instead of dropping frames, and raise it back step by step. */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output;
struct sent_frame_sample;

/* Queued video of at least this much triggers a lowering. */
#define DBR_TRIGGER_USEC 200000
/* Wait after a change before the next raise. */
#define DBR_RAISE_WAIT_NS 30000000000ULL
#define DBR_WINDOW_SPAN_MS 2000
#define DBR_MIN_ESTIMATE_SPAN_MS 1000
#define DBR_MIN_KBPS 50

/* Under dbr_mutex, on the send thread. */
void record_sent_frame(struct rtmp_stream_output *stream, const struct sent_frame_sample *sample);
/* Under packet_queue_mutex. */
void dbr_try_raise(struct rtmp_stream_output *stream);
/* Under packet_queue_mutex and dbr_mutex; true when the bitrate changed. */
bool dbr_try_lower(struct rtmp_stream_output *stream);
/* Writes dbr_current_kbps into the video encoder's "bitrate". */
void apply_encoder_bitrate(struct rtmp_stream_output *stream);

#ifdef __cplusplus
}
#endif
