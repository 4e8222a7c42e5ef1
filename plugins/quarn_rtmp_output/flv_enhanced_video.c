/* Enhanced FLV video tags for HEVC. */
#include "flv_enhanced_video.h"

#include <string.h>

#include <util/bmem.h>

#include "annexb.h"
#include "flv_mux.h"

/* Extended header byte and FourCC. */
#define EX_HEADER_SIZE (1 + FLV_FOURCC_SIZE)
/* Signed 24-bit offset from dts to pts in ms; present just in the coded frames form that carries a
   time. */
#define COMPOSITION_TIME_SIZE 3

/* Packs bit 7, the frame type in bits 6-4 and the packet type in bits 3-0, then the FourCC from
   its highest byte down. A key frame's sequence start gives 0x80 | 1 << 4 | 0 = 0x90; an inter
   frame without composition time gives 0x80 | 2 << 4 | 3 = 0xA3. */
static uint8_t *put_ex_header(uint8_t *p, int frame_type, int packet_type)
{
	*p++ = (uint8_t)(FLV_VIDEO_EX_HEADER | frame_type << 4 | packet_type);
	*p++ = (uint8_t)(FLV_FOURCC_HVC1 >> 24);
	*p++ = (uint8_t)(FLV_FOURCC_HVC1 >> 16);
	*p++ = (uint8_t)(FLV_FOURCC_HVC1 >> 8);
	*p++ = (uint8_t)FLV_FOURCC_HVC1;
	return p;
}

static void put_be24(uint8_t *p, uint32_t value)
{
	p[0] = (uint8_t)(value >> 16);
	p[1] = (uint8_t)(value >> 8);
	p[2] = (uint8_t)value;
}

static void put_be32(uint8_t *p, uint32_t value)
{
	p[0] = (uint8_t)(value >> 24);
	put_be24(p + 1, value);
}

/* One allocation of the whole tag; answers where the payload goes. */
static uint8_t *begin_tag(uint32_t data_size, uint32_t time, int frame_type, int packet_type,
			  uint8_t **output, size_t *size)
{
	*size = FLV_TAG_HEADER_SIZE + data_size + FLV_TAG_TRAILER_SIZE;
	*output = bmalloc(*size);
	flv_tag_header_bytes(*output, FLV_TAG_VIDEO, data_size, time);
	/* The trailer is placed before the payload exists, since data_size already fixes its position.
	   Its value counts header and body but not its own 4 bytes: a 105-byte body gives 11 + 105 =
	   116. */
	put_be32(*output + FLV_TAG_HEADER_SIZE + data_size, FLV_TAG_HEADER_SIZE + data_size);
	/* The caller still has to fill data_size less EX_HEADER_SIZE bytes from here; bmalloc does not
	   clear them. */
	return put_ex_header(*output + FLV_TAG_HEADER_SIZE, frame_type, packet_type);
}

/* Takes a size_t so that the check comes before the callers narrow the size to 32 bits. On false
   they return without allocating, which leaves the NULL and 0 set by flv_mux_enhanced_video. */
static bool fits(size_t data_size)
{
	if (data_size <= FLV_MAX_DATA_SIZE)
		return true;
	blog(LOG_WARNING, "FLV: a %zu-byte video body does not fit one tag; not sent", data_size);
	return false;
}

static void mux_sequence_start(const struct encoder_packet *packet, uint32_t time, uint8_t **output,
			       size_t *size)
{
	size_t data_size = EX_HEADER_SIZE + packet->size;
	if (!fits(data_size))
		return;
	/* A sequence start is marked as a key frame whatever the packet's own keyframe flag says. */
	uint8_t *p = begin_tag((uint32_t)data_size, time, FLV_FRAME_KEY, FLV_EX_SEQUENCE_START,
			       output, size);
	memcpy(p, packet->data, packet->size);
}

static void mux_coded_frames(const struct encoder_packet *packet, uint32_t time, uint8_t **output,
			     size_t *size)
{
	struct annexb_units units;
	annexb_units_find(&units, packet->data, packet->size);
	if (!units.count) {
		blog(LOG_WARNING,
		     "FLV: a %zu-byte video packet holds no Annex-B NAL unit; not sent",
		     packet->size);
		annexb_units_free(&units);
		return;
	}

	/* Subtracted as unsigned because signed overflow would be undefined; the cast back restores a
	   negative difference. */
	int64_t composition = (int64_t)((uint64_t)packet->pts - (uint64_t)packet->dts);
	int32_t composition_ms = flv_time_ms(composition, packet->timebase_den);
	/* Decided on the rounded milliseconds, so an offset under 1 ms also takes the shorter X form.
	   With pts 5, dts 3 and a time base of 60 it is 2 * 1000 / 60 = 33 ms, and the time is written
	   as 00 00 21. */
	bool with_time = composition_ms != 0;
	size_t data_size = EX_HEADER_SIZE + (with_time ? COMPOSITION_TIME_SIZE : 0) +
			   units.length_prefixed_size;
	if (fits(data_size)) {
		int frame_type = packet->keyframe ? FLV_FRAME_KEY : FLV_FRAME_INTER;
		uint8_t *p = begin_tag((uint32_t)data_size, time, frame_type,
				       with_time ? FLV_EX_CODED_FRAMES : FLV_EX_CODED_FRAMES_X,
				       output, size);
		if (with_time) {
			/* The mask keeps the low 24 bits, which is the two's complement form of a negative
			   offset: -40 becomes FF FF D8. */
			put_be24(p, (uint32_t)composition_ms & 0xFFFFFF);
			p += COMPOSITION_TIME_SIZE;
		}
		annexb_units_write_length_prefixed(&units, p);
	}
	annexb_units_free(&units);
}

void flv_mux_enhanced_video(const struct encoder_packet *packet, int32_t dts_offset,
			    uint8_t **output, size_t *size, bool is_header)
{
	*output = NULL;
	*size = 0;
	if (!packet->data || !packet->size)
		return;

	uint32_t time = flv_tag_time(packet, dts_offset);
	if (is_header)
		mux_sequence_start(packet, time, output, size);
	else
		mux_coded_frames(packet, time, output, size);
}

void flv_mux_enhanced_sequence_end(uint32_t time_ms, uint8_t **output, size_t *size)
{
	/* The extended header is the whole body, so the returned payload position is not needed. The
	   tag is 11 + 5 + 4 = 20 bytes. */
	begin_tag(EX_HEADER_SIZE, time_ms, FLV_FRAME_KEY, FLV_EX_SEQUENCE_END, output, size);
}
