/* The stream output's choice between audio tracks as streams and as one
 * multitrack stream. */
#include "audio_tracks.h"

#include <string.h>

#include "rtmp_client.h"
#include "rtmp_stream_output.h"

enum audio_tracks_mode audio_tracks_mode_of(obs_data_t *settings, bool *known)
{
	const char *text = obs_data_get_string(settings, AUDIO_TRACKS_MODE_SETTING);
	*known = true;
	if (!text || !*text || strcmp(text, AUDIO_TRACKS_STREAMS) == 0)
		return AUDIO_TRACKS_AS_STREAMS;
	if (strcmp(text, AUDIO_TRACKS_MULTITRACK) == 0)
		return AUDIO_TRACKS_IN_MULTITRACK;
	*known = false;
	return AUDIO_TRACKS_AS_STREAMS;
}

const char *audio_tracks_mode_name(enum audio_tracks_mode mode)
{
	return mode == AUDIO_TRACKS_IN_MULTITRACK ? AUDIO_TRACKS_MULTITRACK : AUDIO_TRACKS_STREAMS;
}

static size_t audio_track_count(struct rtmp_stream_output *stream)
{
	size_t count = 0;
	while (obs_output_get_audio_encoder(stream->output, count))
		count++;
	return count;
}

void prepare_audio_tracks(struct rtmp_stream_output *stream)
{
	struct audio_tracks_state *state = &stream->audio_tracks;
	obs_data_t *settings = obs_output_get_settings(stream->output);
	bool known = true;
	state->requested = audio_tracks_mode_of(settings, &known);
	if (!known)
		stream_warn(stream,
			    "Unknown audio tracks mode '%s'; using '" AUDIO_TRACKS_STREAMS "'",
			    obs_data_get_string(settings, AUDIO_TRACKS_MODE_SETTING));
	obs_data_release(settings);

	state->mode = AUDIO_TRACKS_AS_STREAMS;
	state->extra_streams_deferred = false;
	if (state->requested == AUDIO_TRACKS_IN_MULTITRACK &&
	    stream->video_packaging.requested == VIDEO_PACKAGING_CODEC_ID_12)
		stream_info(stream, "Audio tracks: multitrack needs enhanced RTMP video packaging; "
				    "every further track goes as a stream of its own");
}

void append_further_audio_streams(struct rtmp_stream_output *stream, RTMPSession *session)
{
	for (size_t index = 1;; index++) {
		obs_encoder_t *audio = obs_output_get_audio_encoder(stream->output, index);
		if (!audio)
			break;
		RTMP_AppendStream(session, obs_encoder_get_name(audio));
	}
}

void append_audio_track_streams(struct rtmp_stream_output *stream)
{
	struct audio_tracks_state *state = &stream->audio_tracks;
	if (state->requested == AUDIO_TRACKS_IN_MULTITRACK &&
	    stream->video_packaging.requested != VIDEO_PACKAGING_CODEC_ID_12) {
		state->extra_streams_deferred = true;
		return;
	}
	append_further_audio_streams(stream, &stream->session);
}

void resolve_audio_tracks(struct rtmp_stream_output *stream)
{
	struct audio_tracks_state *state = &stream->audio_tracks;
	if (!state->extra_streams_deferred)
		return;
	state->extra_streams_deferred = false;

	const RTMPServerCaps *caps = &stream->session.server_caps;
	char answer[RTMP_SERVER_CAPS_TEXT_MAX];
	RTMP_DescribeServerCaps(caps, answer, sizeof(answer));
	if (stream->video_packaging.packaging != VIDEO_PACKAGING_ENHANCED_RTMP) {
		stream_info(stream,
			    "Audio tracks: multitrack needs enhanced RTMP video packaging, which "
			    "this server does not take; every further track goes as a stream of "
			    "its own");
	} else if (caps->has_caps_ex && (caps->caps_ex & RTMP_CAPS_EX_MULTITRACK)) {
		state->mode = AUDIO_TRACKS_IN_MULTITRACK;
		stream_info(stream,
			    "Audio tracks: multitrack, %zu track(s) in one stream (the server "
			    "answered %s)",
			    audio_track_count(stream), answer);
		return;
	} else {
		stream_info(stream,
			    "Audio tracks: the server does not say it takes multitrack (%s); every "
			    "further track goes as a stream of its own",
			    answer);
	}
	append_further_audio_streams(stream, &stream->session);
}

bool audio_in_multitrack(const struct rtmp_stream_output *stream)
{
	return stream->audio_tracks.mode == AUDIO_TRACKS_IN_MULTITRACK;
}

size_t audio_track_stream_index(const struct rtmp_stream_output *stream, size_t track)
{
	return audio_in_multitrack(stream) ? 0 : track;
}
