/* The socket loop: a write buffer that the RTMP client's writes go into, and
 * a socket thread that alone moves those bytes to the non-blocking socket. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "rtmp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output;

/* Low latency mode: slices of capacity / 18 bytes with a pause after each. */
#define LOW_LATENCY_SLICES 18
#define LOW_LATENCY_PAUSE_MS 50
/* The thread keeps sending without waiting while more than this remains. */
#define SEND_AGAIN_THRESHOLD 1000

/* The custom send hook: takes all length bytes into the write buffer,
 * waiting for room; 0 once the session's socket is closed. */
int write_buffer_append(RTMPSockBuf *sb, const char *data, int length, void *param);

bool start_socket_thread(struct rtmp_stream_output *stream);
void join_socket_thread(struct rtmp_stream_output *stream);
void *socket_thread_windows(void *data);
bool process_socket_events(struct rtmp_stream_output *stream, bool *can_write,
			   uint64_t last_send_ms);

#ifdef __cplusplus
}
#endif
