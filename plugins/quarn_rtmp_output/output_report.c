/*
 * Keeps running totals for an output across its reconnects and serves them to the host through
 * three procedures, together with the server's last answer and the negotiated modes. Byte and drop
 * totals are summed from ended sessions plus the current one under the packet queue's lock, the
 * sent and unsent frame counters are atomics, and the texts sit behind answer_mutex. With the
 * socket loop a frame counts as sent once it enters the write buffer, and its end offset is kept
 * so that settling can move it to an unsent counter. output_report_init has to come before the
 * notes, which lock the mutex it makes.
 */
#include "output_report.h"

#include <stdio.h>

#include "audio_tracks.h"
#include "rtmp_stream_output.h"
#include "video_packaging.h"

static long atomic_read(volatile long *value)
{
	return os_atomic_load_long(value);
}

static void get_stream_totals(void *data, calldata_t *cd)
{
	struct rtmp_stream_output *stream = data;
	struct output_report *report = &stream->report;

	/* One hold of the lock covers both halves of each sum. Otherwise a session beginning in
	   between could move the current figures into the earlier ones and have them counted twice or
	   missed. */
	packet_queue_lock(&stream->packet_queue);
	uint64_t bytes = report->earlier_bytes_sent + stream->bytes_sent;
	int64_t dropped = report->earlier_frames_dropped +
			  packet_queue_frames_dropped_locked(&stream->packet_queue);
	long attempts = report->attempts;
	packet_queue_unlock(&stream->packet_queue);

	/* The atomics are read after the lock is released, so these counters may be a frame ahead of
	   the dropped total next to them. */
	calldata_set_int(cd, "video_frames_sent", atomic_read(&report->video_frames_sent));
	calldata_set_int(cd, "video_frames_dropped", dropped);
	calldata_set_int(cd, "video_frames_discarded_at_stop",
			 atomic_read(&report->video_frames_discarded_at_stop));
	calldata_set_int(cd, "video_frames_unsent_at_loss",
			 atomic_read(&report->video_frames_unsent_at_loss));
	calldata_set_int(cd, "bytes_sent", (long long)bytes);
	calldata_set_int(cd, "attempts", attempts);
}

static void get_server_answer(void *data, calldata_t *cd)
{
	struct rtmp_stream_output *stream = data;
	struct output_report *report = &stream->report;

	/* Held across all three texts so that a new answer cannot mix its code with the description of
	   the one before. */
	pthread_mutex_lock(&report->answer_mutex);
	calldata_set_string(cd, "code", report->server_answer.code);
	calldata_set_string(cd, "level", report->server_answer.level);
	calldata_set_string(cd, "description", report->server_answer.description);
	pthread_mutex_unlock(&report->answer_mutex);
}

static void get_negotiation(void *data, calldata_t *cd)
{
	struct rtmp_stream_output *stream = data;
	struct output_report *report = &stream->report;

	pthread_mutex_lock(&report->answer_mutex);
	calldata_set_string(cd, "video_packaging", report->negotiated_video);
	calldata_set_string(cd, "audio_tracks_mode", report->negotiated_audio);
	calldata_set_string(cd, "server_caps", report->negotiated_caps);
	pthread_mutex_unlock(&report->answer_mutex);
}

bool output_report_init(struct rtmp_stream_output *stream)
{
	struct output_report *report = &stream->report;
	/* On failure the ready flag stays unset and no procedure is registered, so output_report_free
	   knows not to destroy the mutex. */
	if (pthread_mutex_init(&report->answer_mutex, NULL) != 0)
		return false;
	report->answer_mutex_ready = true;

	proc_handler_t *procs = obs_output_get_proc_handler(stream->output);
	if (procs) {
		/* The parameter names in each declaration have to match the keys its callback sets. The
		   stream is handed over as callback data, so it must outlive any call of these procedures. */
		proc_handler_add(procs,
				 "void get_stream_totals(out int video_frames_sent, "
				 "out int video_frames_dropped, "
				 "out int video_frames_discarded_at_stop, "
				 "out int video_frames_unsent_at_loss, out int bytes_sent, "
				 "out int attempts)",
				 get_stream_totals, stream);
		proc_handler_add(procs,
				 "void get_server_answer(out string code, out string level, "
				 "out string description)",
				 get_server_answer, stream);
		proc_handler_add(procs,
				 "void get_negotiation(out string video_packaging, "
				 "out string audio_tracks_mode, out string server_caps)",
				 get_negotiation, stream);
	}
	return true;
}

void output_report_free(struct rtmp_stream_output *stream)
{
	if (stream->report.answer_mutex_ready)
		pthread_mutex_destroy(&stream->report.answer_mutex);
	circlebuf_free(&stream->report.buffered_frames);
}

/* Example: a session that dropped 3 frames adds 3 here; after the reset and 2 more drops,
   get_stream_totals reports 3 + 2 = 5. Run after the reset, it would add 0 and lose the 3. */
void output_report_begin_session_locked(struct rtmp_stream_output *stream)
{
	struct output_report *report = &stream->report;
	report->earlier_bytes_sent += stream->bytes_sent;
	report->earlier_frames_dropped += packet_queue_frames_dropped_locked(&stream->packet_queue);
	report->attempts++;
}

void output_report_sent(struct rtmp_stream_output *stream, enum obs_encoder_type type)
{
	if (type != OBS_ENCODER_VIDEO)
		return;
	os_atomic_inc_long(&stream->report.video_frames_sent);
	if (!stream->new_socket_loop_enabled)
		return;

	struct output_report *report = &stream->report;
	pthread_mutex_lock(&stream->write_buffer_mutex);
	/* The caller reports a frame after writing it, so the bytes appended so far serve as that
	   frame's end offset. */
	uint64_t end = report->buffer_appended;
	size_t capacity = stream->write_buffer_capacity;
	pthread_mutex_unlock(&stream->write_buffer_mutex);
	/* A frame that ended a whole buffer ago has left it. */
	while (report->buffered_frames.size) {
		uint64_t oldest;
		circlebuf_peek_front(&report->buffered_frames, &oldest, sizeof(oldest));
		/* Offsets are queued in ascending order, so the first one that may still be buffered ends
		   the pruning. With a capacity of 1000 and end at 5000, an offset of 4000 is removed and
		   4001 stays. */
		if (oldest + capacity > end)
			break;
		circlebuf_pop_front(&report->buffered_frames, NULL, sizeof(oldest));
	}
	circlebuf_push_back(&report->buffered_frames, &end, sizeof(end));
}

void output_report_buffer_appended_locked(struct rtmp_stream_output *stream, size_t bytes)
{
	stream->report.buffer_appended += bytes;
}

void output_report_buffer_dropped_locked(struct rtmp_stream_output *stream, size_t bytes)
{
	stream->report.buffer_lost += bytes;
}

void output_report_settle_buffer(struct rtmp_stream_output *stream)
{
	struct output_report *report = &stream->report;
	pthread_mutex_lock(&stream->write_buffer_mutex);
	/* The subtraction needs both counters from the same moment, hence the single hold of the
	   mutex. */
	uint64_t left_buffer = report->buffer_appended - report->buffer_lost;
	pthread_mutex_unlock(&stream->write_buffer_mutex);

	while (report->buffered_frames.size) {
		uint64_t end;
		circlebuf_pop_front(&report->buffered_frames, &end, sizeof(end));
		/* With left_buffer at 4200, a frame ending at 4200 stays counted as sent, while one ending
		   at 4500 is moved, even if its first bytes lie below the limit. */
		if (end <= left_buffer)
			continue;
		/* Taking the frame out of the sent count before counting it as unsent keeps it from
		   appearing in two totals for good. */
		os_atomic_dec_long(&report->video_frames_sent);
		output_report_unsent(stream, OBS_ENCODER_VIDEO);
	}
}

void output_report_unsent(struct rtmp_stream_output *stream, enum obs_encoder_type type)
{
	if (type != OBS_ENCODER_VIDEO)
		return;
	/* A stop that was asked for ended the session, unless the connection
	 * was lost first. */
	if (stopping(stream) && !disconnected(stream))
		os_atomic_inc_long(&stream->report.video_frames_discarded_at_stop);
	else
		os_atomic_inc_long(&stream->report.video_frames_unsent_at_loss);
}

void output_report_refused(struct rtmp_stream_output *stream, enum obs_encoder_type type)
{
	if (type != OBS_ENCODER_VIDEO)
		return;
	/* Only a lost connection is tested: a packet turned away for any other reason is put down to a
	   stop, whereas output_report_unsent puts doubtful cases down to a loss. */
	if (disconnected(stream))
		os_atomic_inc_long(&stream->report.video_frames_unsent_at_loss);
	else
		os_atomic_inc_long(&stream->report.video_frames_discarded_at_stop);
}

void output_report_note_answer(struct rtmp_stream_output *stream)
{
	struct output_report *report = &stream->report;
	pthread_mutex_lock(&report->answer_mutex);
	report->server_answer = stream->session.last_status;
	pthread_mutex_unlock(&report->answer_mutex);
}

void output_report_note_negotiation(struct rtmp_stream_output *stream)
{
	struct output_report *report = &stream->report;
	const RTMPServerCaps *caps = &stream->session.server_caps;
	/* Starts empty so that a connection without a caps answer overwrites the text of the one
	   before with nothing. */
	char text[RTMP_SERVER_CAPS_TEXT_MAX] = "";
	if (caps->answered)
		RTMP_DescribeServerCaps(caps, text, sizeof(text));

	/* The three texts change under one hold, so get_negotiation cannot pair one connection's
	   packaging with another's audio mode. */
	pthread_mutex_lock(&report->answer_mutex);
	snprintf(report->negotiated_video, sizeof(report->negotiated_video), "%s",
		 video_packaging_name(stream->video_packaging.packaging));
	snprintf(report->negotiated_audio, sizeof(report->negotiated_audio), "%s",
		 audio_tracks_mode_name(stream->audio_tracks.mode));
	snprintf(report->negotiated_caps, sizeof(report->negotiated_caps), "%s", text);
	pthread_mutex_unlock(&report->answer_mutex);
}
