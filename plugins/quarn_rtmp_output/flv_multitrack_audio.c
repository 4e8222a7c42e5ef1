/* Multitrack AAC audio tags. */
#include "flv_multitrack_audio.h"

#include <string.h>

void flv_mux_multitrack_audio_pieces(const struct encoder_packet *packet, int32_t dts_offset,
				     bool is_header, uint8_t track_id, struct flv_tag_pieces *tag)
{
	/* Clearing first means both early returns leave size 0, which callers read as nothing to send. */
	memset(tag, 0, sizeof(*tag));
	if (!packet->data || !packet->size)
		return;
	if (packet->size > FLV_MAX_DATA_SIZE - FLV_MULTITRACK_AUDIO_HEADER_SIZE) {
		blog(LOG_WARNING, "FLV: a %zu-byte packet does not fit one tag; not sent",
		     packet->size);
		return;
	}

	uint8_t *h = tag->head;
	h[0] = FLV_AUDIO_EX_HEADER << 4 | FLV_AUDIO_PACKET_MULTITRACK;
	h[1] = FLV_MULTITRACK_ONE_TRACK << 4 |
	       (is_header ? FLV_AUDIO_PACKET_SEQUENCE_START : FLV_AUDIO_PACKET_CODED_FRAMES);
	/* The FourCC goes out high byte first: 6D 70 34 61. */
	h[2] = (uint8_t)(FLV_FOURCC_MP4A >> 24);
	h[3] = (uint8_t)(FLV_FOURCC_MP4A >> 16);
	h[4] = (uint8_t)(FLV_FOURCC_MP4A >> 8);
	h[5] = (uint8_t)FLV_FOURCC_MP4A;
	h[6] = track_id;
	tag->head_size = FLV_MULTITRACK_AUDIO_HEADER_SIZE;
	tag->type = FLV_TAG_AUDIO;
	tag->time = flv_tag_time(packet, dts_offset);
	/* Borrowed from the packet; owned stays null, so flv_tag_pieces_free does not free the
	   packet's bytes. */
	tag->payload = packet->data;
	tag->payload_size = packet->size;
	/* A 100-byte frame gives 11 + 7 + 100 + 4 = 122. */
	tag->size = FLV_TAG_HEADER_SIZE + tag->head_size + packet->size + FLV_TAG_TRAILER_SIZE;
}
