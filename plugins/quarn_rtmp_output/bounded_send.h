/* The plain send path: the send thread writes through a bounded blocking
 * send that a stop can always end. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* How long one blocked send waits before it looks at the stop state. */
#define BOUNDED_SEND_SLICE_MS 250

#ifdef __cplusplus
}
#endif
