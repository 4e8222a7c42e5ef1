/* What the output tells its host beyond the four statistics callbacks, as
 * procedures on the output's proc handler:
 *
 *   void get_stream_totals(out int video_frames_sent,
 *                          out int video_frames_dropped,
 *                          out int video_frames_discarded_at_stop,
 *                          out int video_frames_unsent_at_loss,
 *                          out int bytes_sent, out int attempts)
 *     over every session of the output (reconnects included): video frames
 *     written to the connection (handed to the socket, or with the socket
 *     loop to its write buffer), dropped under congestion, taken but not
 *     sent because a stop ended the session, taken but not sent because
 *     the connection was lost; FLV bytes handed to the client; connection
 *     attempts made.
 *   void get_server_answer(out string code, out string level,
 *                          out string description)
 *     the last status the server answered a connection attempt with (the
 *     publish answer, or the refusal of connect or publish); empty texts
 *     before any answer.
 *   void get_negotiation(out string video_packaging,
 *                        out string audio_tracks_mode,
 *                        out string server_caps)
 *     what the last connection packages ("codec12" or "enhanced") and how
 *     it carries the audio tracks ("streams" or "multitrack"), as settled
 *     by the server's answer to connect, and that answer's enhanced RTMP
 *     members in a line (empty before an answer).
 */
#pragma once

#include <obs-module.h>
#include <util/circlebuf.h>
#include <util/threading.h>

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "rtmp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output;

struct output_report {
	/* Counted by the send thread and the intake, read by anyone: atomics. */
	volatile long video_frames_sent;
	volatile long video_frames_discarded_at_stop;
	volatile long video_frames_unsent_at_loss;
	/* The statistics of sessions that ended, under the packet queue's lock
	 * like the current session's bytes_sent and frames_dropped. */
	uint64_t earlier_bytes_sent;
	int64_t earlier_frames_dropped;
	long attempts;

	pthread_mutex_t answer_mutex;
	bool answer_mutex_ready;
	RTMPStatusNote server_answer;
	char negotiated_video[16];
	char negotiated_audio[16];
	char negotiated_caps[RTMP_SERVER_CAPS_TEXT_MAX];

	/* With the socket loop a frame is written once the socket thread has
	 * sent its last byte out of the write buffer. Bytes ever appended to
	 * the buffer, and bytes it dropped when the connection was given up,
	 * under write_buffer_mutex; the end offsets of the video frames that
	 * may still be in it, on the send thread. */
	uint64_t buffer_appended;
	uint64_t buffer_lost;
	struct circlebuf buffered_frames; /* uint64_t end offsets */
};

/* Sets the report up and adds its procedures; false when its lock cannot be
 * made. */
bool output_report_init(struct rtmp_stream_output *stream);
void output_report_free(struct rtmp_stream_output *stream);

/* A session begins: the statistics of the one before become earlier ones.
 * Called with the packet queue's lock held, before they are reset. */
void output_report_begin_session_locked(struct rtmp_stream_output *stream);

/* A packet was written to the connection (with the socket loop: to its
 * write buffer, until output_report_settle_buffer says otherwise). */
void output_report_sent(struct rtmp_stream_output *stream, enum obs_encoder_type type);

/* The socket loop's write buffer: bytes appended to it, and what it still
 * held when the connection was given up (both with write_buffer_mutex
 * held). */
void output_report_buffer_appended_locked(struct rtmp_stream_output *stream, size_t bytes);
void output_report_buffer_dropped_locked(struct rtmp_stream_output *stream, size_t bytes);
/* After the socket thread ended: frames whose bytes were dropped with the
 * buffer were not written after all. */
void output_report_settle_buffer(struct rtmp_stream_output *stream);
/* A packet taken for sending is given up at the end of a session. */
void output_report_unsent(struct rtmp_stream_output *stream, enum obs_encoder_type type);
/* A packet the host delivered after the session had ended (a stop, or the
 * connection lost): never sent, counted as a stop's or a loss's. */
void output_report_refused(struct rtmp_stream_output *stream, enum obs_encoder_type type);

/* Keeps what the server answered the attempt with (the session's last
 * status). */
void output_report_note_answer(struct rtmp_stream_output *stream);

/* Keeps this connection's video packaging, audio tracks mode and the
 * server's enhanced RTMP answer. */
void output_report_note_negotiation(struct rtmp_stream_output *stream);

#ifdef __cplusplus
}
#endif
