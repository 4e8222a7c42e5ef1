/* The onMetaData tags of a connection as it was negotiated: the video's
 * codec as this connection packages it, and with multitrack audio one tag
 * for the one stream whose audioTrackIdInfoMap describes every track. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output;

/* The tag for stream slot `index` (bfree it). False, with nothing made,
 * past the last stream that takes one. */
bool mux_stream_metadata(struct rtmp_stream_output *stream, size_t index, uint8_t **tag,
			 size_t *size);

/* Writes every stream slot's tag on the session; false when a write
 * failed. */
bool send_stream_metadata(struct rtmp_stream_output *stream);

#ifdef __cplusplus
}
#endif
