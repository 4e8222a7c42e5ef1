/*
 * How the stream output carries its audio tracks, chosen per stream by the
 * "audio_tracks_mode" setting:
 *   "streams"     the first track rides with the video on the stream named
 *                 by the key; every further track is published as a stream
 *                 of its own on the connection, named after its encoder
 *                 (the default);
 *   "multitrack"  enhanced RTMP only: every track in the one stream, each
 *                 message a multitrack audio message naming its track id
 *                 (the first track 0, then 1, 2, ...), and onMetaData's
 *                 audioTrackIdInfoMap describing them. Used only when the
 *                 video is packaged enhanced and the server's answer to
 *                 connect says Multitrack in its capsEx; otherwise the
 *                 tracks go as streams, and the log says why.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include <obs.h>

#include "rtmp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AUDIO_TRACKS_MODE_SETTING "audio_tracks_mode"
#define AUDIO_TRACKS_STREAMS "streams"
#define AUDIO_TRACKS_MULTITRACK "multitrack"

enum audio_tracks_mode {
	AUDIO_TRACKS_AS_STREAMS,
	AUDIO_TRACKS_IN_MULTITRACK,
};

/* The mode a settings object asks for. An absent or empty value is
 * "streams"; an unknown one is too, with *known set false. */
enum audio_tracks_mode audio_tracks_mode_of(obs_data_t *settings, bool *known);
const char *audio_tracks_mode_name(enum audio_tracks_mode mode);

struct audio_tracks_state {
	enum audio_tracks_mode requested;
	enum audio_tracks_mode mode; /* this connection's */
	/* The further tracks' streams wait for the server's answer. */
	bool extra_streams_deferred;
};

struct rtmp_stream_output;

/* At each connection, before connecting: reads the setting. */
void prepare_audio_tracks(struct rtmp_stream_output *stream);

/* After the key's stream is in the link: the streams of the further audio
 * tracks, unless multitrack may still be negotiated (then they wait for
 * resolve_audio_tracks). */
void append_audio_track_streams(struct rtmp_stream_output *stream);

/* The streams of the audio tracks after the first, appended to a
 * session's stream table. */
void append_further_audio_streams(struct rtmp_stream_output *stream, RTMPSession *session);

/* On the server's answer to connect (after the video packaging was
 * resolved): multitrack or streams for this connection, logged. */
void resolve_audio_tracks(struct rtmp_stream_output *stream);

/* The stream slot an audio track's messages go to. */
size_t audio_track_stream_index(const struct rtmp_stream_output *stream, size_t track);

/* The audio tracks go in one stream as multitrack messages. */
bool audio_in_multitrack(const struct rtmp_stream_output *stream);

#ifdef __cplusplus
}
#endif
