/* FLV tags for encoded HEVC video and AAC audio packets. */
#include <util/array-serializer.h>

#include "flv_mux.h"

int32_t flv_time_ms(int64_t timestamp, int32_t timebase_den)
{
	if (timebase_den <= 0)
		return 0;
	/* Split so that no intermediate overflows; the wrapping sum keeps the
	 * low 32 bits of the exact quotient, which is all that is kept. */
	uint64_t whole = (uint64_t)(timestamp / timebase_den) * 1000u;
	int64_t part = (timestamp % timebase_den) * 1000 / timebase_den;
	return (int32_t)(uint32_t)(whole + (uint64_t)part);
}

void flv_write_tag_header(struct serializer *s, uint8_t type, uint32_t data_size, uint32_t time)
{
	s_w8(s, type);
	s_wb24(s, data_size);
	s_wb24(s, time & 0xFFFFFF);
	s_w8(s, (uint8_t)((time >> 24) & 0x7F));
	s_wb24(s, 0);
}

static uint32_t tag_time(const struct encoder_packet *packet, int32_t dts_offset)
{
	return (uint32_t)flv_time_ms(packet->dts, packet->timebase_den) - (uint32_t)dts_offset;
}

void flv_write_video_tag(struct serializer *s, const struct encoder_packet *packet,
			 int32_t dts_offset, bool is_header)
{
	uint32_t data_size = (uint32_t)packet->size + FLV_VIDEO_BODY_HEADER_SIZE;
	int64_t composition = (int64_t)((uint64_t)packet->pts - (uint64_t)packet->dts);
	uint8_t frame_type = packet->keyframe ? FLV_FRAME_KEY : FLV_FRAME_INTER;

	flv_write_tag_header(s, FLV_TAG_VIDEO, data_size, tag_time(packet, dts_offset));
	s_w8(s, (uint8_t)((frame_type << 4) | FLV_CODEC_ID_HEVC));
	s_w8(s, is_header ? 0 : 1);
	s_wb24(s, (uint32_t)flv_time_ms(composition, packet->timebase_den) & 0xFFFFFF);
	s_write(s, packet->data, packet->size);
	s_wb32(s, FLV_TAG_HEADER_SIZE + data_size);
}

void flv_write_audio_tag(struct serializer *s, const struct encoder_packet *packet,
			 int32_t dts_offset, bool is_header)
{
	uint32_t data_size = (uint32_t)packet->size + FLV_AUDIO_BODY_HEADER_SIZE;

	flv_write_tag_header(s, FLV_TAG_AUDIO, data_size, tag_time(packet, dts_offset));
	s_w8(s, FLV_SOUND_AAC);
	s_w8(s, is_header ? 0 : 1);
	s_write(s, packet->data, packet->size);
	s_wb32(s, FLV_TAG_HEADER_SIZE + data_size);
}

void flv_mux_packet(const struct encoder_packet *packet, int32_t dts_offset, uint8_t **output,
		    size_t *size, bool is_header)
{
	*output = NULL;
	*size = 0;
	if (!packet->data || !packet->size)
		return;

	bool video = packet->type == OBS_ENCODER_VIDEO;
	size_t body_header = video ? FLV_VIDEO_BODY_HEADER_SIZE : FLV_AUDIO_BODY_HEADER_SIZE;
	if (packet->size > FLV_MAX_DATA_SIZE - body_header) {
		blog(LOG_WARNING, "FLV: a %zu-byte packet does not fit one tag; not sent",
		     packet->size);
		return;
	}

	struct array_output_data data;
	struct serializer s;
	array_output_serializer_init(&s, &data);
	/* One allocation for the whole tag instead of growth as it is written. */
	da_reserve(data.bytes, FLV_TAG_HEADER_SIZE + body_header + packet->size + FLV_TAG_TRAILER_SIZE);
	if (video)
		flv_write_video_tag(&s, packet, dts_offset, is_header);
	else
		flv_write_audio_tag(&s, packet, dts_offset, is_header);
	*output = data.bytes.array;
	*size = data.bytes.num;
}
