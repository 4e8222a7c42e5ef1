/*
 * How the stream output packages its HEVC video track, chosen per stream by
 * the "video_packaging" setting:
 *   "codec12"   FLV codec id 12 with the encoder's Annex-B bytes unchanged
 *               (the default; what servers that know codec id 12 expect);
 *   "enhanced"  enhanced RTMP: extended video tag headers with the FourCC
 *               hvc1, a decoder configuration record as the sequence start,
 *               length-prefixed NAL units, a sequence end before a graceful
 *               end, hvc1 in onMetaData's videocodecid, and the codecs and
 *               capabilities offered in the connect command;
 *   "auto"      offers enhanced RTMP in connect and packages enhanced when
 *               the server's answer says it takes hvc1, codec id 12
 *               otherwise (servers that answer nothing of enhanced RTMP).
 * Audio, timestamps, priorities and frame dropping are the same for both.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <obs.h>

#include "flv_mux.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VIDEO_PACKAGING_SETTING "video_packaging"
#define VIDEO_PACKAGING_CODEC12 "codec12"
#define VIDEO_PACKAGING_ENHANCED "enhanced"
#define VIDEO_PACKAGING_AUTO "auto"

enum video_packaging {
	VIDEO_PACKAGING_CODEC_ID_12,
	VIDEO_PACKAGING_ENHANCED_RTMP,
	VIDEO_PACKAGING_AUTOMATIC, /* only asked for: decided per connection */
};

/* The packaging a settings object asks for. An absent or empty value is
 * codec12; an unknown one is codec12 too, with *known set false. */
enum video_packaging video_packaging_of(obs_data_t *settings, bool *known);

/* What one stream's video packaging needs besides the choice. */
struct video_packaging_state {
	enum video_packaging requested;
	/* What this connection packages: codec id 12 or enhanced, never
	 * automatic (decided by the server's answer to connect). */
	enum video_packaging packaging;
	uint8_t *config_record; /* enhanced: the sequence start's record, owned */
	size_t config_record_size;
	bool video_sent;          /* a coded video tag went out this session */
	uint32_t last_video_time; /* its tag time, for the sequence end */
};

struct rtmp_stream_output;

/* At each connection, before connecting: reads the setting and, for
 * enhanced packaging, builds the decoder configuration record from the video
 * encoder's extra data. False (logged, and the output's last error set)
 * when the extra data cannot make a record: the stream must not start. */
bool prepare_video_packaging(struct rtmp_stream_output *stream);

/* The packaging's text for logs and the report: "codec12" or "enhanced". */
const char *video_packaging_name(enum video_packaging packaging);

/* On the server's answer to connect: automatic packaging becomes enhanced
 * when the server takes hvc1, else codec id 12 (logged either way). */
void resolve_video_packaging(struct rtmp_stream_output *stream);

/* The FLV tag of one packet as the stream's packaging has it, as pieces:
 * the packet's bytes in place where the packaging keeps them as they are,
 * else a tag built whole. Freed with flv_tag_pieces_free. */
void mux_stream_packet(struct rtmp_stream_output *stream, const struct encoder_packet *packet,
		       bool is_header, struct flv_tag_pieces *tag);

/* Enhanced packaging: sends the sequence end after the last coded video tag
 * of a stream that ends by a graceful stop and is still connected. */
void send_video_sequence_end(struct rtmp_stream_output *stream);

void free_video_packaging(struct rtmp_stream_output *stream);

#ifdef __cplusplus
}
#endif
