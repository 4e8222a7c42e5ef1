/* The stream output's choice of video packaging and its enhanced-RTMP parts. */
#include "video_packaging.h"

#include <string.h>

#include "audio_tracks.h"
#include "flv_enhanced_video.h"
#include "flv_multitrack_audio.h"
#include "flv_mux.h"
#include "hevc_decoder_config.h"
#include "module_text.h"
#include "rtmp_client.h"
#include "rtmp_stream_output.h"

/* Turns the packaging setting into the form a connection uses and muxes packets in that form. The
   state in stream->video_packaging ties the steps together: preparation fills in the request and
   the record, the server's answer settles an automatic request, and muxing reads the result for
   each packet. Muxing also notes the last coded video tag, which the sequence end needs for its
   time. The record has to stay allocated while headers may still be muxed, because each sequence
   start is built from it. */
enum video_packaging video_packaging_of(obs_data_t *settings, bool *known)
{
	const char *text = obs_data_get_string(settings, VIDEO_PACKAGING_SETTING);
	*known = true;
	/* The comparisons are case sensitive: "Enhanced" matches none of them and is reported as
	   unknown, while an empty text counts as a known choice. */
	if (!text || !*text || strcmp(text, VIDEO_PACKAGING_CODEC12) == 0)
		return VIDEO_PACKAGING_CODEC_ID_12;
	if (strcmp(text, VIDEO_PACKAGING_ENHANCED) == 0)
		return VIDEO_PACKAGING_ENHANCED_RTMP;
	if (strcmp(text, VIDEO_PACKAGING_AUTO) == 0)
		return VIDEO_PACKAGING_AUTOMATIC;
	*known = false;
	return VIDEO_PACKAGING_CODEC_ID_12;
}

void free_video_packaging(struct rtmp_stream_output *stream)
{
	/* Resetting the pointer and size makes repeated calls harmless, which prepare_video_packaging
	   relies on when it runs again for a new connection. */
	bfree(stream->video_packaging.config_record);
	stream->video_packaging.config_record = NULL;
	stream->video_packaging.config_record_size = 0;
}

const char *video_packaging_name(enum video_packaging packaging)
{
	switch (packaging) {
	case VIDEO_PACKAGING_ENHANCED_RTMP:
		return VIDEO_PACKAGING_ENHANCED;
	case VIDEO_PACKAGING_AUTOMATIC:
		return VIDEO_PACKAGING_AUTO;
	default:
		return VIDEO_PACKAGING_CODEC12;
	}
}

static bool build_config_record(struct rtmp_stream_output *stream)
{
	struct video_packaging_state *state = &stream->video_packaging;
	obs_encoder_t *video = obs_output_get_video_encoder(stream->output);
	uint8_t *extra = NULL;
	size_t extra_size = 0;
	/* Without an encoder, or when the query fails, the size is 0 and the record builder still
	   runs, so its answer decides these cases too. */
	if (video && !obs_encoder_get_extra_data(video, &extra, &extra_size))
		extra_size = 0;

	/* The result is null on success, otherwise the reason as text for the logs. */
	const char *why = hevc_build_decoder_config(extra, extra_size, &state->config_record,
						    &state->config_record_size);
	if (why && state->requested == VIDEO_PACKAGING_AUTOMATIC) {
		/* Automatic packaging can still stream: as codec id 12. */
		stream_warn(stream,
			    "Video packaging auto: the video encoder's extra data (%zu bytes) "
			    "cannot make an HEVC decoder configuration record (%s); using "
			    "codec id 12",
			    extra_size, why);
		/* Lowering the request itself makes resolve_video_packaging return early, so a server that
		   takes hvc1 cannot switch this connection to a record that was not built. */
		state->requested = VIDEO_PACKAGING_CODEC_ID_12;
		return true;
	}
	if (why) {
		stream_log(
			stream, LOG_ERROR,
			"Enhanced RTMP needs an HEVC decoder configuration record, and the video "
			"encoder's extra data (%zu bytes) cannot make one: %s",
			extra_size, why);
		obs_output_set_last_error(stream->output,
					  module_text("RTMPStream.VideoPackaging.NoRecord"));
		return false;
	}
	/* An automatic request logs nothing here, as its packaging is still open until the server
	   answers. */
	if (state->requested == VIDEO_PACKAGING_ENHANCED_RTMP)
		stream_info(stream,
			    "Video packaging: enhanced RTMP (hvc1), %zu-byte decoder "
			    "configuration record",
			    state->config_record_size);
	return true;
}

bool prepare_video_packaging(struct rtmp_stream_output *stream)
{
	struct video_packaging_state *state = &stream->video_packaging;

	/* Has to come before the build, which overwrites the pointer and would leak the record of an
	   earlier connection. */
	free_video_packaging(stream);
	/* A new connection has carried no video yet; a flag left from the last one would allow a
	   sequence end with nothing before it. */
	state->video_sent = false;
	state->last_video_time = 0;

	obs_data_t *settings = obs_output_get_settings(stream->output);
	bool known = true;
	state->requested = video_packaging_of(settings, &known);
	if (!known)
		stream_warn(stream,
			    "Unknown video packaging '%s'; using '" VIDEO_PACKAGING_CODEC12 "'",
			    obs_data_get_string(settings, VIDEO_PACKAGING_SETTING));
	/* Released only after the warning, which prints a string that belongs to the settings object. */
	obs_data_release(settings);

	/* Codec id 12 skips the build and so cannot fail here. The build may lower an automatic
	   request, so packaging is derived only afterwards. */
	bool ok = state->requested == VIDEO_PACKAGING_CODEC_ID_12 || build_config_record(stream);
	/* Until the server answers, automatic packaging is codec id 12. */
	state->packaging = state->requested == VIDEO_PACKAGING_ENHANCED_RTMP
				   ? VIDEO_PACKAGING_ENHANCED_RTMP
				   : VIDEO_PACKAGING_CODEC_ID_12;
	return ok;
}

void resolve_video_packaging(struct rtmp_stream_output *stream)
{
	struct video_packaging_state *state = &stream->video_packaging;
	/* An explicit choice stands whatever the server answers; so does an automatic one already
	   lowered for want of a record. */
	if (state->requested != VIDEO_PACKAGING_AUTOMATIC)
		return;
	const RTMPServerCaps *caps = &stream->session.server_caps;
	char answer[RTMP_SERVER_CAPS_TEXT_MAX];
	RTMP_DescribeServerCaps(caps, answer, sizeof(answer));
	if (RTMP_ServerTakesVideo(caps, "hvc1")) {
		state->packaging = VIDEO_PACKAGING_ENHANCED_RTMP;
		stream_info(stream,
			    "Video packaging auto: the server takes hvc1 (%s); enhanced RTMP, "
			    "%zu-byte decoder configuration record",
			    answer, state->config_record_size);
	} else {
		state->packaging = VIDEO_PACKAGING_CODEC_ID_12;
		stream_info(stream,
			    "Video packaging auto: the server does not say it takes hvc1 (%s); "
			    "codec id 12",
			    answer);
	}
}

void mux_stream_packet(struct rtmp_stream_output *stream, const struct encoder_packet *packet,
		       bool is_header, struct flv_tag_pieces *tag)
{
	struct video_packaging_state *state = &stream->video_packaging;
	int32_t dts_offset = is_header ? 0 : (int32_t)stream->dts_offset_ms;

	/* Tested before the video packaging, because multitrack audio has its own tag form with either
	   kind of video. */
	if (packet->type == OBS_ENCODER_AUDIO && audio_in_multitrack(stream)) {
		flv_mux_multitrack_audio_pieces(packet, dts_offset, is_header,
						(uint8_t)packet->track_idx, tag);
		return;
	}
	if (packet->type != OBS_ENCODER_VIDEO ||
	    state->packaging != VIDEO_PACKAGING_ENHANCED_RTMP) {
		flv_mux_packet_pieces(packet, dts_offset, is_header, tag);
		return;
	}

	uint8_t *built;
	size_t size;
	if (is_header) {
		/* The header packet carries the extra data; the sequence start
		 * carries the record made from it at connect. */
		struct encoder_packet start = *packet;
		/* Only the local copy of the packet is redirected to the record; the caller's packet keeps
		   its data, and the record stays owned by the state. */
		start.data = state->config_record;
		start.size = state->config_record_size;
		flv_mux_enhanced_video(&start, 0, &built, &size, true);
		flv_tag_pieces_of_tag(built, size, flv_tag_time(&start, 0), tag);
		return;
	}

	/* The coded frames change from Annex-B to length prefixes: a tag of
	 * their own. */
	uint32_t time = flv_tag_time(packet, dts_offset);
	flv_mux_enhanced_video(packet, dts_offset, &built, &size, false);
	flv_tag_pieces_of_tag(built, size, time, tag);
	/* Sequence starts returned earlier and empty tags are skipped, so only a coded frame that
	   produced a tag permits a sequence end. */
	if (tag->size) {
		state->video_sent = true;
		state->last_video_time = time;
	}
}

void send_video_sequence_end(struct rtmp_stream_output *stream)
{
	struct video_packaging_state *state = &stream->video_packaging;
	/* Codec id 12 has no sequence end here, and without a coded frame there is no sequence to
	   close. */
	if (state->packaging != VIDEO_PACKAGING_ENHANCED_RTMP || !state->video_sent)
		return;
	/* Only a graceful end: not after a lost connection, not when the
	 * stream ended by itself, not for a stop that asked for no more data. */
	if (disconnected(stream) || !stopping(stream) || stop_time_usec(stream) == 0 ||
	    !RTMP_SocketOpen(&stream->session))
		return;

	uint8_t *built;
	size_t size;
	/* Takes the last frame's time, so the timestamps do not step backwards at the end. */
	flv_mux_enhanced_sequence_end(state->last_video_time, &built, &size);
	struct flv_tag_pieces tag;
	flv_tag_pieces_of_tag(built, size, state->last_video_time, &tag);
	RTMPIoVec body = {tag.payload, tag.payload_size};
	/* A failure changes nothing now: the stream is ending anyway. */
	RTMP_WriteTagPieces(&stream->session, tag.type, tag.time, &body, 1, 0);
	flv_tag_pieces_free(&tag);

	/* The byte counter is changed under the packet queue's lock, so this addition cannot
	   interleave with other code holding it. */
	packet_queue_lock(&stream->packet_queue);
	stream->bytes_sent += size;
	packet_queue_unlock(&stream->packet_queue);
	/* A second call now returns early instead of ending the same sequence twice. */
	state->video_sent = false;
}
