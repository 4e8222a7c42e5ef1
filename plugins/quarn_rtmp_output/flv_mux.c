/* FLV tags for encoded HEVC video and AAC audio packets. */
#include <string.h>

#include <util/array-serializer.h>
#include <util/bmem.h>

#include "flv_mux.h"

int32_t flv_time_ms(int64_t timestamp, int32_t timebase_den)
{
	if (timebase_den <= 0)
		return 0;
	/* Split so that no intermediate overflows; the wrapping sum keeps the
	 * low 32 bits of the exact quotient, which is all that is kept. */
	uint64_t whole = (uint64_t)(timestamp / timebase_den) * 1000u;
	/* The remainder is smaller than the 32-bit denominator, so times 1000 it still fits 64 bits.
	   For 100 ticks at 30 per second, whole is 3000 and part is 10 * 1000 / 30 = 333, together
	   3333 ms. */
	int64_t part = (timestamp % timebase_den) * 1000 / timebase_den;
	return (int32_t)(uint32_t)(whole + (uint64_t)part);
}

void flv_tag_header_bytes(uint8_t out[FLV_TAG_HEADER_SIZE], uint8_t type, uint32_t data_size,
			  uint32_t time)
{
	out[0] = type;
	out[1] = (uint8_t)(data_size >> 16);
	out[2] = (uint8_t)(data_size >> 8);
	out[3] = (uint8_t)data_size;
	/* The low 24 bits of the time come first and the high byte follows them: 0x01020304 is stored
	   as 02 03 04 01. */
	out[4] = (uint8_t)(time >> 16);
	out[5] = (uint8_t)(time >> 8);
	out[6] = (uint8_t)time;
	out[7] = (uint8_t)((time >> 24) & 0x7F);
	out[8] = out[9] = out[10] = 0;
}

void flv_write_tag_header(struct serializer *s, uint8_t type, uint32_t data_size, uint32_t time)
{
	uint8_t header[FLV_TAG_HEADER_SIZE];
	flv_tag_header_bytes(header, type, data_size, time);
	s_write(s, header, sizeof(header));
}

uint32_t flv_tag_time(const struct encoder_packet *packet, int32_t dts_offset)
{
	/* Unsigned, so a time before the offset wraps instead of overflowing: 990 ms less an offset of
	   1000 gives 4294967286, which is 10 below 2^32. */
	return (uint32_t)flv_time_ms(packet->dts, packet->timebase_den) - (uint32_t)dts_offset;
}

/* The bytes in front of the packet in a video body: frame type and codec,
 * the packet type, and the composition time. */
static void video_body_header(uint8_t out[FLV_VIDEO_BODY_HEADER_SIZE],
			      const struct encoder_packet *packet, bool is_header)
{
	/* The difference is taken in ticks and converted once, so rounding happens once: at 60 per
	   second, pts 3 and dts 1 give 33 ms, where converting each first would give 50 - 16 = 34. */
	int64_t composition = (int64_t)((uint64_t)packet->pts - (uint64_t)packet->dts);
	uint8_t frame_type = packet->keyframe ? FLV_FRAME_KEY : FLV_FRAME_INTER;
	/* The mask keeps a negative offset as 24-bit two's complement: -33 becomes 0xFFFFDF. */
	uint32_t composition_ms =
		(uint32_t)flv_time_ms(composition, packet->timebase_den) & 0xFFFFFF;
	/* A keyframe gives 0x1C, any other frame 0x2C. */
	out[0] = (uint8_t)((frame_type << 4) | FLV_CODEC_ID_HEVC);
	out[1] = is_header ? 0 : 1;
	out[2] = (uint8_t)(composition_ms >> 16);
	out[3] = (uint8_t)(composition_ms >> 8);
	out[4] = (uint8_t)composition_ms;
}

static void audio_body_header(uint8_t out[FLV_AUDIO_BODY_HEADER_SIZE], bool is_header)
{
	out[0] = FLV_SOUND_AAC;
	out[1] = is_header ? 0 : 1;
}

void flv_write_video_tag(struct serializer *s, const struct encoder_packet *packet,
			 int32_t dts_offset, bool is_header)
{
	/* The size is not checked here. flv_mux_packet runs packet_body_header_size first, so that
	   data_size fits the header's 24 bits; any other caller has to see to that itself. */
	uint32_t data_size = (uint32_t)packet->size + FLV_VIDEO_BODY_HEADER_SIZE;
	uint8_t head[FLV_VIDEO_BODY_HEADER_SIZE];
	video_body_header(head, packet, is_header);

	flv_write_tag_header(s, FLV_TAG_VIDEO, data_size, flv_tag_time(packet, dts_offset));
	s_write(s, head, sizeof(head));
	s_write(s, packet->data, packet->size);
	/* The trailer leaves out its own 4 bytes. */
	s_wb32(s, FLV_TAG_HEADER_SIZE + data_size);
}

void flv_write_audio_tag(struct serializer *s, const struct encoder_packet *packet,
			 int32_t dts_offset, bool is_header)
{
	uint32_t data_size = (uint32_t)packet->size + FLV_AUDIO_BODY_HEADER_SIZE;
	uint8_t head[FLV_AUDIO_BODY_HEADER_SIZE];
	audio_body_header(head, is_header);

	flv_write_tag_header(s, FLV_TAG_AUDIO, data_size, flv_tag_time(packet, dts_offset));
	s_write(s, head, sizeof(head));
	s_write(s, packet->data, packet->size);
	s_wb32(s, FLV_TAG_HEADER_SIZE + data_size);
}

/* The packet's body header size, or 0 when the packet makes no tag. */
static size_t packet_body_header_size(const struct encoder_packet *packet)
{
	if (!packet->data || !packet->size)
		return 0;
	bool video = packet->type == OBS_ENCODER_VIDEO;
	size_t body_header = video ? FLV_VIDEO_BODY_HEADER_SIZE : FLV_AUDIO_BODY_HEADER_SIZE;
	/* The body header is taken from the limit rather than added to the packet size, so a huge size
	   cannot wrap around and pass. */
	if (packet->size > FLV_MAX_DATA_SIZE - body_header) {
		blog(LOG_WARNING, "FLV: a %zu-byte packet does not fit one tag; not sent",
		     packet->size);
		/* 0 can stand for no tag because a real body header is 5 or 2 bytes. */
		return 0;
	}
	return body_header;
}

/* Shares its size check and body header code with flv_mux_packet, so both ways of sending a packet
   give the same bytes. A change to the tag layout has to keep them equal. */
void flv_mux_packet_pieces(const struct encoder_packet *packet, int32_t dts_offset, bool is_header,
			   struct flv_tag_pieces *tag)
{
	memset(tag, 0, sizeof(*tag));
	size_t body_header = packet_body_header_size(packet);
	if (!body_header)
		return;
	bool video = packet->type == OBS_ENCODER_VIDEO;
	tag->type = video ? FLV_TAG_VIDEO : FLV_TAG_AUDIO;
	tag->time = flv_tag_time(packet, dts_offset);
	if (video)
		video_body_header(tag->head, packet, is_header);
	else
		audio_body_header(tag->head, is_header);
	tag->head_size = body_header;
	tag->payload = packet->data;
	tag->payload_size = packet->size;
	/* Header and trailer are counted although no piece holds them: a 1000-byte video packet gives
	   11 + 5 + 1000 + 4 = 1020. */
	tag->size = FLV_TAG_HEADER_SIZE + body_header + packet->size + FLV_TAG_TRAILER_SIZE;
}

void flv_tag_pieces_of_tag(uint8_t *built, size_t size, uint32_t time, struct flv_tag_pieces *tag)
{
	memset(tag, 0, sizeof(*tag));
	/* Set before the length test, so that a buffer too short to be a tag is still released by
	   flv_tag_pieces_free. */
	tag->owned = built;
	if (!built || size < FLV_TAG_HEADER_SIZE + FLV_TAG_TRAILER_SIZE)
		return;
	tag->type = built[0];
	/* Not read back from the header, whose extension byte holds 7 bits:
	 * the message carries the time as every other tag of the stream. */
	tag->time = time;
	/* The body header is already part of the built bytes, so head_size stays 0 and the payload is
	   the whole body. */
	tag->payload = built + FLV_TAG_HEADER_SIZE;
	tag->payload_size = size - FLV_TAG_HEADER_SIZE - FLV_TAG_TRAILER_SIZE;
	tag->size = size;
}

void flv_tag_pieces_free(struct flv_tag_pieces *tag)
{
	bfree(tag->owned);
	/* Clears the pointer too, so a second call finds only a null to free. */
	memset(tag, 0, sizeof(*tag));
}

void flv_mux_packet(const struct encoder_packet *packet, int32_t dts_offset, uint8_t **output,
		    size_t *size, bool is_header)
{
	*output = NULL;
	*size = 0;
	size_t body_header = packet_body_header_size(packet);
	if (!body_header)
		return;
	bool video = packet->type == OBS_ENCODER_VIDEO;

	struct array_output_data data;
	struct serializer s;
	array_output_serializer_init(&s, &data);
	/* One allocation for the whole tag instead of growth as it is written. */
	da_reserve(data.bytes,
		   FLV_TAG_HEADER_SIZE + body_header + packet->size + FLV_TAG_TRAILER_SIZE);
	/* Both writers append to data through the serializer. The finished array is then handed to the
	   caller, so it is not freed here. */
	if (video)
		flv_write_video_tag(&s, packet, dts_offset, is_header);
	else
		flv_write_audio_tag(&s, packet, dts_offset, is_header);
	*output = data.bytes.array;
	*size = data.bytes.num;
}
