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

/* The message header of a tag: script data and tags at time 0 carry every
 * field, the others the medium header (which the chunk writer compresses
 * further where it can). */
static void begin_tag_message(RTMPMessage *m, uint8_t type, uint32_t data_size, uint32_t timestamp)
{
	bool script = type == FLV_TAG_SCRIPT;
	m->packet_type = type;
	m->body_size = data_size + (script ? SET_DATA_FRAME_SIZE : 0);
	m->timestamp = timestamp;
	if (script ||
	    ((type == RTMP_PACKET_TYPE_AUDIO || type == RTMP_PACKET_TYPE_VIDEO) && timestamp == 0))
		m->header_type = RTMP_PACKET_SIZE_LARGE;
	else
		m->header_type = RTMP_PACKET_SIZE_MEDIUM;
}

/* Sends a tag's message from the body's pieces in place, behind the
 * @setDataFrame string for script data. */
static bool send_tag_in_place(RTMPSession *r, RTMPMessage *m, const RTMPIoVec *body, int count)
{
	RTMPIoVec pieces[RTMP_TAG_PIECES_MAX + 1];
	int n = 0;
	if (m->packet_type == FLV_TAG_SCRIPT)
		pieces[n++] = (RTMPIoVec){set_data_frame, SET_DATA_FRAME_SIZE};
	for (int i = 0; i < count; i++)
		pieces[n++] = body[i];
	return RTMP_SendMessagePieces(r, m, pieces, n, false);
}

static bool stream_slot_valid(int stream_index, const char *caller)
{
	if (stream_index >= 0 && stream_index < RTMP_MAX_STREAMS)
		return true;
	RTMP_Log(RTMP_LOGERROR, "%s, no stream slot %d", caller, stream_index);
	return false;
}

int RTMP_WriteTagPieces(RTMPSession *r, uint8_t type, uint32_t timestamp, const RTMPIoVec *body,
			int count, int stream_index)
{
	if (!stream_slot_valid(stream_index, "RTMP_WriteTagPieces"))
		return -1;
	if (count < 0 || count > RTMP_TAG_PIECES_MAX)
		return -1;
	size_t data_size = 0;
	for (int i = 0; i < count; i++)
		data_size += body[i].length;
	if (data_size > FLV_MAX_DATA_SIZE)
		return -1;

	RTMPMessage m = {0};
	m.channel = RTMP_CHANNEL_MEDIA;
	m.info = r->link.streams[stream_index].id;
	begin_tag_message(&m, type, (uint32_t)data_size, timestamp);
	return send_tag_in_place(r, &m, body, count) ? 0 : -1;
}

/* Behind a sent tag: its trailer, when the input holds it whole. A trailer
 * cut short is counted as consumed except for its missing bytes. */
static bool step_over_trailer(const char **pos, const char *end)
{
	if ((size_t)(end - *pos) < FLV_TAG_TRAILER_SIZE)
		return false;
	*pos += FLV_TAG_TRAILER_SIZE;
	return true;
}

int RTMP_Write(RTMPSession *r, const char *data, int size, int stream_index)
{
	RTMPMessage *pkt = &r->write_packet;
	const char *pos = data;
	const char *end = data + (size > 0 ? size : 0);

	if (!stream_slot_valid(stream_index, "RTMP_Write"))
		return -1;
	pkt->channel = RTMP_CHANNEL_MEDIA;
	pkt->info = r->link.streams[stream_index].id;
	if (size <= 0)
		return 0;

	while (pos < end) {
		/* A message is under assembly from the moment its body exists,
		 * even when none of the body has arrived yet. */
		if (!pkt->body) {
			if (size < FLV_TAG_HEADER_SIZE)
				return 0;
			if (end - pos >= 3 && memcmp(pos, "FLV", 3) == 0) {
				if (end - pos < FLV_FILE_HEADER)
					return (int)(pos - data);
				pos += FLV_FILE_HEADER;
			}
			/* A tag header is only read whole. */
			if (end - pos < FLV_TAG_HEADER_SIZE)
				return (int)(pos - data);

			uint32_t data_size = AMF_GetInt24(pos + 1);
			begin_tag_message(pkt, (uint8_t)pos[0], data_size,
					  AMF_GetInt24(pos + 4) |
						  ((uint32_t)(uint8_t)pos[7] << 24));
			pos += FLV_TAG_HEADER_SIZE;
			bool script = pkt->packet_type == FLV_TAG_SCRIPT;

			/* A body that is here whole is sent from the caller's
			 * bytes, without a copy. */
			if ((size_t)(end - pos) >= data_size) {
				RTMPIoVec body = {pos, data_size};
				bool sent = send_tag_in_place(r, pkt, &body, 1);
				pos += data_size;
				if (!sent)
					return -1;
				if (!step_over_trailer(&pos, end))
					return size -
					       (int)(FLV_TAG_TRAILER_SIZE - (size_t)(end - pos));
				continue;
			}

			if (!RTMPMessage_Alloc(pkt, pkt->body_size)) {
				RTMP_Log(RTMP_LOGDEBUG, "%s, failed to allocate packet",
					 "RTMP_Write");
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
			if (!step_over_trailer(&pos, end))
				return size - (int)(FLV_TAG_TRAILER_SIZE - (size_t)(end - pos));
		}
	}
	return size;
}
