/* FLV tags in, RTMP messages out: each tag becomes one message on chunk
 * stream 4 for the message stream of the chosen stream slot. A tag may arrive
 * in pieces over several calls; it is sent when its last byte arrives. */
#include "rtmp_client.h"

#include <string.h>

#include "amf.h"
#include "rtmp_chunk.h"
#include "rtmp_log.h"

#define FLV_FILE_HEADER 13

/* Script data goes out behind this AMF string (marker, length, text). */
static const char set_data_frame[] = "\x02\x00\x0d@setDataFrame";
#define SET_DATA_FRAME_SIZE 16

int RTMP_Write(RTMPSession *r, const char *data, int size, int stream_index)
{
	RTMPMessage *pkt = &r->write_packet;
	const char *pos = data;
	const char *end = data + (size > 0 ? size : 0);

	if (stream_index < 0 || stream_index >= RTMP_MAX_STREAMS) {
		RTMP_Log(RTMP_LOGERROR, "%s, no stream slot %d", "RTMP_Write", stream_index);
		return -1;
	}
	pkt->channel = RTMP_CHANNEL_MEDIA;
	pkt->info = r->link.streams[stream_index].id;
	if (size <= 0)
		return 0;

	while (pos < end) {
		/* A message is under assembly from the moment its body exists,
		 * even when none of the body has arrived yet. */
		if (!pkt->body) {
			if (size < RTMP_FLV_TAG_HEADER)
				return 0;
			if (end - pos >= 3 && memcmp(pos, "FLV", 3) == 0) {
				if (end - pos < FLV_FILE_HEADER)
					return (int)(pos - data);
				pos += FLV_FILE_HEADER;
			}
			/* A tag header is only read whole. */
			if (end - pos < RTMP_FLV_TAG_HEADER)
				return (int)(pos - data);

			pkt->packet_type = (uint8_t)pos[0];
			pkt->body_size = AMF_GetInt24(pos + 1);
			pkt->timestamp = AMF_GetInt24(pos + 4) | ((uint32_t)(uint8_t)pos[7] << 24);
			pos += RTMP_FLV_TAG_HEADER;

			bool script = pkt->packet_type == RTMP_FLV_TAG_SCRIPT;
			if (script || ((pkt->packet_type == RTMP_PACKET_TYPE_AUDIO ||
					pkt->packet_type == RTMP_PACKET_TYPE_VIDEO) &&
				       pkt->timestamp == 0))
				pkt->header_type = RTMP_PACKET_SIZE_LARGE;
			else
				pkt->header_type = RTMP_PACKET_SIZE_MEDIUM;
			if (script)
				pkt->body_size += SET_DATA_FRAME_SIZE;

			if (!RTMPMessage_Alloc(pkt, pkt->body_size)) {
				RTMP_Log(RTMP_LOGDEBUG, "%s, failed to allocate packet", "RTMP_Write");
				return 0;
			}
			if (script) {
				memcpy(pkt->body, set_data_frame, SET_DATA_FRAME_SIZE);
				pkt->bytes_read = SET_DATA_FRAME_SIZE;
			}
		}

		uint32_t wanted = pkt->body_size - pkt->bytes_read;
		size_t available = (size_t)(end - pos);
		uint32_t copy = available < wanted ? (uint32_t)available : wanted;
		memcpy(pkt->body + pkt->bytes_read, pos, copy);
		pkt->bytes_read += copy;
		pos += copy;

		if (pkt->bytes_read == pkt->body_size) {
			bool sent = RTMP_SendPacket(r, pkt, false);
			RTMPMessage_Free(pkt);
			pkt->bytes_read = 0;
			if (!sent)
				return -1;

			size_t left = (size_t)(end - pos);
			if (left < RTMP_FLV_TAG_TRAILER)
				return size - (int)(RTMP_FLV_TAG_TRAILER - left);
			pos += RTMP_FLV_TAG_TRAILER;
		}
	}
	return size;
}
