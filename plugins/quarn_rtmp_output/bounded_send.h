/* The plain send path: the send thread writes through a bounded blocking
 * send that a stop can always end. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* How long one blocked send waits before it looks at the stop state. */
#define BOUNDED_SEND_SLICE_MS 250
/* ... under dynamic bitrate, which reads the link each time: a write that
 * waits for a slow link, a keyframe's say, leaves the estimate without news
 * no longer than this. */
#define BOUNDED_SEND_READING_MS 50

#ifdef __cplusplus
}
#endif
