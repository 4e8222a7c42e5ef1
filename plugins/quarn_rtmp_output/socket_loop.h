/* The socket loop: a write buffer that the RTMP client's writes go into, and
 * a socket thread that alone moves those bytes to the non-blocking socket. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <obs.h>

#include "rtmp_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output;

/* Low latency mode: slices of capacity / 18 bytes with a pause after each. */
#define LOW_LATENCY_SLICES 18
#define LOW_LATENCY_PAUSE_MS 50
/* Takes the bytes into the write buffer, waiting for room: length when all
 * were taken (a write larger than the whole buffer: the buffer's capacity),
 * 0 once the session's socket is closed. */
int write_buffer_append(struct rtmp_stream_output *stream, const char *data, int length);
/* As write_buffer_append for the bytes of count pieces in order. Only one
 * thread at a time appends (the send thread). */
int write_buffer_append_pieces(struct rtmp_stream_output *stream, const RTMPIoVec *pieces,
			       int count);
/* As write_buffer_append_pieces, keeping the large pieces that lie inside
 * owner's bytes in place (with a reference to owner, dropped once they were
 * sent or thrown away) instead of copying them; owner may be null. */
int write_buffer_append_held(struct rtmp_stream_output *stream, const RTMPIoVec *pieces, int count,
			     struct encoder_packet *owner);

/* Allocates a write buffer of capacity bytes and starts the socket thread
 * on the session's (non-blocking) socket. */
bool start_socket_thread(struct rtmp_stream_output *stream, size_t capacity);
/* Asks the socket thread to finish once the buffer is empty (or the socket
 * is lost) and waits for it. */
void join_socket_thread(struct rtmp_stream_output *stream);
void *socket_thread_windows(void *data);
bool process_socket_events(struct rtmp_stream_output *stream, bool *can_write,
			   uint64_t last_send_ms);

#ifdef __cplusplus
}
#endif
