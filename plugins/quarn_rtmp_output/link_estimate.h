/* What the link has really carried of the stream's connection, as opposed
 * to what the system's send buffer took in: the estimate of dynamic bitrate
 * is made from it where the system counts it. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output;

/* The bytes the server has acknowledged on the connection so far; 0 when
 * the system does not say (or there is no connection). */
uint64_t link_bytes_acked(struct rtmp_stream_output *stream);

#ifdef __cplusplus
}
#endif
