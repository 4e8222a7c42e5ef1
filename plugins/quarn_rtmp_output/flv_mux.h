/*
 * FLV tags for HEVC video and AAC audio, and the per-track onMetaData
 * script tag. Each call builds one complete tag (11-byte header, body,
 * 4-byte previous-tag-size trailer) in a buffer from the host allocator that
 * the caller frees with bfree. No FLV file header is ever produced: the RTMP
 * writer takes the tags apart into messages.
 *
 * Every video tag carries codec id 12 (HEVC). Packet bytes pass through
 * unchanged: the video sequence header is the encoder's extra data as is.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <obs.h>
#include <util/serializer.h>

#include "flv_tag.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FLV_VIDEO_BODY_HEADER_SIZE 5
#define FLV_AUDIO_BODY_HEADER_SIZE 2
/* The longest body header of any tag kind (a multitrack audio tag's). */
#define FLV_BODY_HEADER_MAX 8

#define FLV_CODEC_ID_HEVC 12
#define FLV_FRAME_KEY 1
#define FLV_FRAME_INTER 2
/* AAC, 44 kHz, 16-bit, stereo: the fixed sound description byte. */
#define FLV_SOUND_AAC 0xAF

/* The metadata body is built in a buffer of this size. */
#define FLV_METADATA_BUFFER_SIZE 4096

/* Builds the tag for one encoded packet: a video tag for video packets, an
 * audio tag for all others. dts_offset (ms) is subtracted from the tag time;
 * is_header marks a sequence header. No data or size 0 gives *size 0 and
 * *output NULL, as does a body too large for the 24-bit size field. */
void flv_mux_packet(const struct encoder_packet *packet, int32_t dts_offset, uint8_t **output,
		    size_t *size, bool is_header);

/* One tag as pieces, for sending without copying the packet: its type and
 * time, its body header, and the rest of its body in place (the packet's
 * bytes, or those of a tag built whole). size counts the whole tag's bytes
 * (header, body and trailer) as the built tag would have them; 0 means
 * there is nothing to send. */
struct flv_tag_pieces {
	uint8_t type;
	uint32_t time;
	uint8_t head[FLV_BODY_HEADER_MAX];
	size_t head_size;
	const uint8_t *payload;
	size_t payload_size;
	uint8_t *owned; /* the tag built whole, from bmalloc, or null */
	size_t size;
};

/* The pieces of the tag flv_mux_packet builds, with the payload read from
 * the packet in place: the packet must outlive them. */
void flv_mux_packet_pieces(const struct encoder_packet *packet, int32_t dts_offset, bool is_header,
			   struct flv_tag_pieces *tag);
/* The pieces of a tag built whole (as flv_mux_packet's output, size bytes
 * from bmalloc; null or 0 for none): they take the buffer. time is the tag
 * time in full (flv_tag_time): the built header keeps only its low 31
 * bits. */
void flv_tag_pieces_of_tag(uint8_t *built, size_t size, uint32_t time, struct flv_tag_pieces *tag);
void flv_tag_pieces_free(struct flv_tag_pieces *tag);

/* Builds the onMetaData script tag for one audio track. False, with nothing
 * produced, when audio_idx is above 0 and the output has no audio encoder
 * there: the end of the track list. */
bool flv_mux_metadata(obs_output_t *context, uint8_t **output, size_t *size, size_t audio_idx);

/* Builds the onMetaData body alone ("onMetaData" and its ECMA array). */
bool flv_build_onmetadata(obs_output_t *context, uint8_t **output, size_t *size, size_t audio_idx);

/* The 11-byte tag header: type, data size, time (24 bits and the extension
 * byte) and a stream id of 0. */
void flv_write_tag_header(struct serializer *s, uint8_t type, uint32_t data_size, uint32_t time);
void flv_tag_header_bytes(uint8_t out[FLV_TAG_HEADER_SIZE], uint8_t type, uint32_t data_size,
			  uint32_t time);
/* A packet's tag time: its dts in ms less the stream's dts offset, all 32
 * bits. Every message of the stream carries it so: RTMP's timestamps run
 * to 2^32 before they wrap, and a time just before the offset is a small
 * step back. The tag header's extension byte keeps bits 24-30 only. */
uint32_t flv_tag_time(const struct encoder_packet *packet, int32_t dts_offset);
void flv_write_video_tag(struct serializer *s, const struct encoder_packet *packet,
			 int32_t dts_offset, bool is_header);
void flv_write_audio_tag(struct serializer *s, const struct encoder_packet *packet,
			 int32_t dts_offset, bool is_header);

/* A time stamp of the packet's time base in milliseconds, truncated toward
 * zero and narrowed to 32 bits. A time base denominator of 0 or below gives
 * 0 rather than a division fault. */
int32_t flv_time_ms(int64_t timestamp, int32_t timebase_den);

/* The audio tracks one onMetaData may describe by track id. */
#define FLV_MAX_AUDIO_TRACKS 8

/* One audio track as onMetaData's audioTrackIdInfoMap describes it. */
struct flv_audio_facts {
	double bitrate;
	double sample_rate;
	size_t channels;
};

/* What the metadata of one track says, as read from the host. */
struct flv_stream_facts {
	bool with_video; /* track 0: the five video entries are written */
	double width;
	double height;
	double video_bitrate;
	double frame_rate;
	/* 0: videocodecid is the text "hvc1" (codec id 12 packaging); else the
	 * enhanced packaging's FourCC, written as a number. */
	uint32_t video_fourcc;
	double audio_bitrate;
	double sample_rate;
	size_t channels;
	/* Multitrack audio: the tracks, by track id, that audioTrackIdInfoMap
	 * describes; none (0) leaves the map out. */
	size_t track_count;
	struct flv_audio_facts tracks[FLV_MAX_AUDIO_TRACKS];
};

/* Reads the facts of one track from the output's encoders. False when
 * audio_idx is above 0 and there is no audio encoder at that index. */
bool flv_read_stream_facts(obs_output_t *context, size_t audio_idx, struct flv_stream_facts *facts);

/* Reads one audio encoder's facts (none: zeroes). */
void flv_read_audio_facts(obs_encoder_t *encoder, struct flv_audio_facts *facts);

/* The onMetaData script tag of the facts, as flv_mux_metadata builds it. */
void flv_mux_metadata_of(const struct flv_stream_facts *facts, uint8_t **output, size_t *size);

/* Writes the metadata body for the facts into buf (cap bytes, at least
 * FLV_METADATA_BUFFER_SIZE) and answers the bytes used, or 0 when it does
 * not fit. */
size_t flv_write_onmetadata_body(const struct flv_stream_facts *facts, uint8_t *buf, size_t cap);

#ifdef __cplusplus
}
#endif
