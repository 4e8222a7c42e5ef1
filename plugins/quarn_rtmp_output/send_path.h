/* The output's send path: how the bytes of a published session leave. It
 * is one table of operations, chosen once per connection from the
 * "new_socket_loop_enabled" setting:
 *
 *   plain        the send thread writes itself, through a bounded
 *                blocking send that a stop can always end (bounded_send.c)
 *   socket loop  the send thread writes into a write buffer that a socket
 *                thread alone drains into the non-blocking socket
 *                (socket_loop.c)
 *
 * Either one is a layer of the session's transport stack (under the tunnel,
 * above TLS), so every byte the client writes after publishing, tunnel
 * requests included, goes through it. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "rtmp_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output;

struct send_path_ops {
	const char *name;
	/* Right after publishing, on the connect thread: prepares the socket,
	 * starts what the path needs and puts its layer into the stack. 0, or
	 * the stop code of the failure (its line is logged). */
	int (*begin)(struct rtmp_stream_output *stream);
	/* Before the send thread writes a packet: throws away what the server
	 * sent, and waits while the path holds more than it should. False when
	 * the connection is lost. */
	bool (*before_packet)(struct rtmp_stream_output *stream);
	/* At the end of the send thread, before the session closes: what the
	 * path still holds goes out (or is given up), and its threads end. */
	void (*end)(struct rtmp_stream_output *stream);
	/* The congestion the host reads: 0 none, 1 the path is full. */
	float (*congestion)(struct rtmp_stream_output *stream);
	/* Bytes written that have not left for the peer yet: what the path
	 * holds and what the kernel holds unsent (as the thread writing into
	 * the socket last saw it). Read on the host's thread. */
	uint64_t (*backlog_bytes)(struct rtmp_stream_output *stream);
	/* Around the send thread's write of a packet: true when more packets
	 * wait behind it, false right after it. Answers whether the path
	 * passed the hint on (the kernel may then hold back the packet's
	 * last, partial segment until the next write). */
	bool (*more_follows)(struct rtmp_stream_output *stream, bool more);
	/* The packets that waited are gone (dropped, or the thread ends):
	 * what an earlier hinted write left held back goes out now. */
	void (*push_pending)(struct rtmp_stream_output *stream);
};

extern const struct send_path_ops plain_send_path;
extern const struct send_path_ops socket_loop_send_path;

/* The path's state in the output's record. */
struct send_path {
	const struct send_path_ops *ops;
	RTMPLayer layer; /* its layer in the session's stack */
	/* The plain path gave up on a server that stopped reading, because
	 * the stop no longer waits (stop_overdue). Atomic: the host's thread
	 * resets it when a reconnect chooses the path. */
	volatile bool given_up;
	/* Read and written with atomics: the thread writing into the socket
	 * stores what the kernel holds unsent after each write; the host's
	 * thread reads it with the stream's bitrate at the start. */
	uint32_t kernel_unsent;
	int32_t stream_kbps;
};

/* Chooses the path for the coming connection from the settings read at
 * start: the one place that reads new_socket_loop_enabled. */
void choose_send_path(struct rtmp_stream_output *stream);

/* Bounds what the kernel holds unsent to about 100 ms of the stream (at
 * least 16 KiB), so that a slow link is felt as congestion by the queue
 * rather than hidden in the kernel: true when the system took the bound. */
bool bound_kernel_unsent(struct rtmp_stream_output *stream, int total_kbps);
/* Sizes the send buffer from the ideal send backlog and the unsent bound
 * instead of leaving it to autotuning (never below 65535 bytes). */
void size_send_buffer(struct rtmp_stream_output *stream, int total_kbps);
/* Both. */
void bound_kernel_backlog(struct rtmp_stream_output *stream, int total_kbps);

/* At the path's begin: the bitrate that turns the bytes of the backlog into
 * stream time, and nothing unsent yet. */
void send_backlog_begin(struct rtmp_stream_output *stream, int total_kbps);
/* On the thread writing into the socket, after a write: keeps what the
 * kernel holds unsent for send_backlog_usec. */
void note_kernel_unsent(struct rtmp_stream_output *stream);
uint32_t kernel_unsent_bytes(struct rtmp_stream_output *stream);
/* The stream time that the bytes written but not yet sent hold (the path's
 * backlog_bytes at the stream's bitrate): the part of the lag the packet
 * queue does not see. For the queue's backlog source; `data` is the
 * output's record. 0 before a path was chosen and under dynamic bitrate.
 * Under the queue's lock. */
int64_t send_backlog_usec(void *data);

/* Reads away, without waiting, what the server sent, through the layers
 * under the send path: false when the connection turned out lost. */
bool discard_received(struct rtmp_stream_output *stream);

/* The stream's video and audio bitrates together in kbit/s; a video
 * encoder without a bitrate counts as 10000 (with report_missing it logs
 * why and switches low latency mode off), an audio encoder without one as
 * 160. */
int total_bitrate_kbps(struct rtmp_stream_output *stream, bool report_missing);

#ifdef __cplusplus
}
#endif
