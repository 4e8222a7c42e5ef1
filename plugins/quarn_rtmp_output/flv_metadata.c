/* The onMetaData script tag: one per audio track. Track 0 also describes
 * the video. */
#include <stdio.h>
#include <string.h>

#include <util/array-serializer.h>

#include "amf.h"
#include "flv_enhanced_video.h"
#include "flv_multitrack_audio.h"
#include "flv_mux.h"
#include "video_packaging.h"

/* The count announced at the head of the ECMA array, so it has to match what
   flv_write_onmetadata_body writes: 2 for duration and fileSize, 5 video, 5 audio, 7 channel
   layout flags and the encoder name make 20. An entry added there needs this number raised. */
#define METADATA_COUNT_TRACK0 20
/* Room for the track map besides the rest. */
#define METADATA_BUFFER_WITH_TRACKS (FLV_METADATA_BUFFER_SIZE + FLV_MAX_AUDIO_TRACKS * 160)
/* The same list without the five video entries: 20 - 5 = 15. */
#define METADATA_COUNT_AUDIO_ONLY 15
#define METADATA_ENCODER_NAME "obs-output module (libobs version 25.0.4-modified)"

static double encoder_bitrate(const obs_encoder_t *encoder)
{
	obs_data_t *settings = obs_encoder_get_settings(encoder);
	double bitrate = obs_data_get_double(settings, "bitrate");
	/* obs_encoder_get_settings hands out a counted reference, so it is given back once the number
	   has been read. */
	obs_data_release(settings);
	return bitrate;
}

/* The output's "video_packaging" setting decides how videocodecid reads. */
static uint32_t metadata_video_fourcc(obs_output_t *context)
{
	obs_data_t *settings = obs_output_get_settings(context);
	bool known;
	enum video_packaging packaging = video_packaging_of(settings, &known);
	obs_data_release(settings);
	/* 0 is not a codec here: it makes flv_write_onmetadata_body write videocodecid as text instead
	   of a number. */
	return packaging == VIDEO_PACKAGING_ENHANCED_RTMP ? FLV_FOURCC_HVC1 : 0;
}

/* Leaves track_count at 0, so metadata built straight from these facts has no track map. A caller
   that wants the map fills track_count and tracks itself and goes through flv_mux_metadata_of. */
bool flv_read_stream_facts(obs_output_t *context, size_t audio_idx, struct flv_stream_facts *facts)
{
	obs_encoder_t *vencoder = obs_output_get_video_encoder(context);
	obs_encoder_t *aencoder = obs_output_get_audio_encoder(context, audio_idx);
	/* This return comes before *facts is cleared, so after false the struct holds whatever it held
	   before and must not be read. */
	if (audio_idx > 0 && !aencoder)
		return false;
	video_t *video = obs_encoder_video(vencoder);
	audio_t *audio = obs_encoder_audio(aencoder);

	*facts = (struct flv_stream_facts){0};
	facts->with_video = audio_idx == 0;
	if (facts->with_video) {
		facts->width = (double)obs_encoder_get_width(vencoder);
		facts->height = (double)obs_encoder_get_height(vencoder);
		facts->video_bitrate = encoder_bitrate(vencoder);
		facts->frame_rate = video_output_get_frame_rate(video);
		facts->video_fourcc = metadata_video_fourcc(context);
	}
	facts->audio_bitrate = encoder_bitrate(aencoder);
	facts->sample_rate = (double)obs_encoder_get_sample_rate(aencoder);
	facts->channels = audio_output_get_channels(audio);
	return true;
}

void flv_read_audio_facts(obs_encoder_t *encoder, struct flv_audio_facts *facts)
{
	*facts = (struct flv_audio_facts){0};
	/* The entry stays zeroed, but put_track_map goes by track_count alone and would still write
	   this id, with zero rates and channels. */
	if (!encoder)
		return;
	facts->bitrate = encoder_bitrate(encoder);
	facts->sample_rate = (double)obs_encoder_get_sample_rate(encoder);
	facts->channels = audio_output_get_channels(obs_encoder_audio(encoder));
}

/* A member name: its 16-bit length and its bytes. */
static char *put_name(char *pos, const char *end, AmfString name)
{
	pos = AMF_PutInt16(pos, end, (uint32_t)name.len);
	/* Compares the room left with the length instead of forming pos + len, which could point past
	   the buffer. With 10 bytes left, a 12-byte name gives NULL. */
	if (!pos || end - pos < name.len)
		return NULL;
	memcpy(pos, name.val, (size_t)name.len);
	return pos + name.len;
}

static char *put_marker(char *pos, const char *end, uint8_t marker)
{
	/* Takes a NULL from the writer before it, so calls can be chained without a test after each
	   one. */
	if (!pos || pos >= end)
		return NULL;
	*pos++ = (char)marker;
	return pos;
}

/* audioTrackIdInfoMap: an object whose member names are the track ids ("0",
 * "1", ...), each an object of that track's audio entries. */
static char *put_track_map(char *pos, const char *end, const struct flv_stream_facts *facts)
{
	pos = put_name(pos, end, amf_string_of("audioTrackIdInfoMap"));
	pos = put_marker(pos, end, AMF_OBJECT);
	/* The second bound keeps the index inside tracks, whatever track_count says. One track takes
	   130 bytes in AMF0 (3 for its name, 1 marker, 123 for the five numbers, 3 for the end), so
	   eight tracks and the 25 bytes around them need 1065 of the 1280 set aside. */
	for (size_t id = 0; id < facts->track_count && id < FLV_MAX_AUDIO_TRACKS; id++) {
		const struct flv_audio_facts *track = &facts->tracks[id];
		char name[4];
		snprintf(name, sizeof(name), "%zu", id);
		pos = put_name(pos, end, amf_string_of(name));
		pos = put_marker(pos, end, AMF_OBJECT);
		/* The codec is a number in the map, while the top-level audiocodecid is the text "mp4a". */
		pos = AMF_PutNamedNumber(pos, end, amf_string_of("audiocodecid"),
					 (double)FLV_FOURCC_MP4A);
		pos = AMF_PutNamedNumber(pos, end, amf_string_of("audiodatarate"), track->bitrate);
		pos = AMF_PutNamedNumber(pos, end, amf_string_of("audiosamplerate"),
					 track->sample_rate);
		pos = AMF_PutNamedNumber(pos, end, amf_string_of("audiosamplesize"), 16.0);
		pos = AMF_PutNamedNumber(pos, end, amf_string_of("audiochannels"),
					 (double)track->channels);
		/* Closes this track's object; the one after the loop closes the map. Leaving either out
		   would make a reader take the following entries as members of the wrong object. */
		pos = AMF_PutInt24(pos, end, AMF_OBJECT_END);
	}
	return AMF_PutInt24(pos, end, AMF_OBJECT_END);
}

/* Walks pos through buf and looks at the outcome only at the end: a writer that runs out of room
   gives NULL, and the later ones have to pass it on. After a result of 0, buf may hold part of a
   body. */
size_t flv_write_onmetadata_body(const struct flv_stream_facts *facts, uint8_t *buf, size_t cap)
{
	char *pos = (char *)buf;
	const char *end = (const char *)buf + cap;
	size_t channels = facts->channels;

	pos = AMF_PutString(pos, end, amf_string_of("onMetaData"));
	if (pos && pos < end)
		*pos++ = AMF_ECMA_ARRAY;
	else
		pos = NULL;
	/* The map counts as one entry however many tracks it holds: track 0 with three tracks in the
	   map announces 20 + 1 = 21. */
	pos = AMF_PutInt32(pos, end,
			   (facts->with_video ? METADATA_COUNT_TRACK0 : METADATA_COUNT_AUDIO_ONLY) +
				   (facts->track_count ? 1 : 0));

	pos = AMF_PutNamedNumber(pos, end, amf_string_of("duration"), 0.0);
	pos = AMF_PutNamedNumber(pos, end, amf_string_of("fileSize"), 0.0);
	/* These five entries are the difference between the two counts, so both must change together. */
	if (facts->with_video) {
		pos = AMF_PutNamedNumber(pos, end, amf_string_of("width"), facts->width);
		pos = AMF_PutNamedNumber(pos, end, amf_string_of("height"), facts->height);
		if (facts->video_fourcc)
			pos = AMF_PutNamedNumber(pos, end, amf_string_of("videocodecid"),
						 (double)facts->video_fourcc);
		else
			pos = AMF_PutNamedString(pos, end, amf_string_of("videocodecid"),
						 amf_string_of("hvc1"));
		pos = AMF_PutNamedNumber(pos, end, amf_string_of("videodatarate"),
					 facts->video_bitrate);
		pos = AMF_PutNamedNumber(pos, end, amf_string_of("framerate"), facts->frame_rate);
	}
	pos = AMF_PutNamedString(pos, end, amf_string_of("audiocodecid"), amf_string_of("mp4a"));
	pos = AMF_PutNamedNumber(pos, end, amf_string_of("audiodatarate"), facts->audio_bitrate);
	pos = AMF_PutNamedNumber(pos, end, amf_string_of("audiosamplerate"), facts->sample_rate);
	pos = AMF_PutNamedNumber(pos, end, amf_string_of("audiosamplesize"), 16.0);
	pos = AMF_PutNamedNumber(pos, end, amf_string_of("audiochannels"), (double)channels);
	/* The flags follow from the channel count alone: 6 channels set only 5.1, 4 set both 3.1 and
	   4.0, and 1 or 7 set none. All seven are written each time, which keeps the announced count
	   fixed. */
	pos = AMF_PutNamedBoolean(pos, end, amf_string_of("stereo"), channels == 2);
	pos = AMF_PutNamedBoolean(pos, end, amf_string_of("2.1"), channels == 3);
	pos = AMF_PutNamedBoolean(pos, end, amf_string_of("3.1"), channels == 4);
	pos = AMF_PutNamedBoolean(pos, end, amf_string_of("4.0"), channels == 4);
	pos = AMF_PutNamedBoolean(pos, end, amf_string_of("4.1"), channels == 5);
	pos = AMF_PutNamedBoolean(pos, end, amf_string_of("5.1"), channels == 6);
	pos = AMF_PutNamedBoolean(pos, end, amf_string_of("7.1"), channels == 8);

	pos = AMF_PutNamedString(pos, end, amf_string_of("encoder"),
				 (AmfString)AMF_LITERAL(METADATA_ENCODER_NAME));
	/* Uses the same condition as the extra 1 in the count, and comes before the end marker so that
	   the map is a member of the array. */
	if (facts->track_count)
		pos = put_track_map(pos, end, facts);

	/* The array is closed by an end marker as well, although its count was given at the start. */
	pos = AMF_PutInt24(pos, end, AMF_OBJECT_END);
	return pos ? (size_t)(pos - (char *)buf) : 0;
}

bool flv_build_onmetadata(obs_output_t *context, uint8_t **output, size_t *size, size_t audio_idx)
{
	*output = NULL;
	*size = 0;

	struct flv_stream_facts facts;
	if (!flv_read_stream_facts(context, audio_idx, &facts))
		return false;

	/* The plain size is enough because flv_read_stream_facts never asks for a track map. */
	uint8_t buf[FLV_METADATA_BUFFER_SIZE];
	size_t used = flv_write_onmetadata_body(&facts, buf, sizeof(buf));
	if (!used)
		return false;
	*output = bmemdup(buf, used);
	*size = used;
	return true;
}

void flv_mux_metadata_of(const struct flv_stream_facts *facts, uint8_t **output, size_t *size)
{
	*output = NULL;
	*size = 0;
	uint8_t body[METADATA_BUFFER_WITH_TRACKS];
	/* The body is built first because the tag header in front of it needs its size. */
	size_t body_size = flv_write_onmetadata_body(facts, body, sizeof(body));
	if (!body_size)
		return;

	struct array_output_data data;
	struct serializer s;
	array_output_serializer_init(&s, &data);
	flv_write_tag_header(&s, FLV_TAG_SCRIPT, (uint32_t)body_size, 0);
	s_write(&s, body, body_size);
	/* The trailer counts header and body but not its own 4 bytes: a 400-byte body gives 411, in a
	   tag of 415 bytes. */
	s_wb32(&s, (uint32_t)(FLV_TAG_HEADER_SIZE + body_size));
	*output = data.bytes.array;
	*size = data.bytes.num;
}

bool flv_mux_metadata(obs_output_t *context, uint8_t **output, size_t *size, size_t audio_idx)
{
	*output = NULL;
	*size = 0;
	struct flv_stream_facts facts;
	if (!flv_read_stream_facts(context, audio_idx, &facts))
		return false;
	flv_mux_metadata_of(&facts, output, size);
	/* flv_mux_metadata_of returns nothing, so a body that did not fit shows only as size 0. */
	return *size != 0;
}
