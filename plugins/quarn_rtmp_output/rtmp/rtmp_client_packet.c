/* Dispatch of every message the server sends, by type, with the handlers of
 * the protocol control messages and of data messages. Bodies come from the
 * server: every handler checks the length before it reads. */
#include "rtmp_client.h"

#include <stdio.h>
#include <string.h>

#include "amf.h"
#include "rtmp_chunk.h"
#include "rtmp_log.h"

/* Takes each message that RTMP_ReadPacket has assembled and picks its handler by packet_type in
   RTMP_ClientPacket. Control handlers store what they read in the session, where in_chunk_size
   steers how the next chunks are read; metadata only reaches the log, and commands go on to
   HandleInvoke. No function here frees the message body, which stays with the caller. A handler
   may close the session while RTMP_ClientPacket still answers 0, so callers must check the session
   itself before reading on, as the loop in RTMP_AwaitStreamStart does. */
static uint32_t be32(const char *p)
{
	return AMF_GetInt32(p);
}

void HandleChangeChunkSize(RTMPSession *r, const RTMPMessage *m)
{
	if (m->body_size < 4)
		return;
	/* The signed cast turns a value with the top bit set negative, so the test below refuses it
	   along with 0. */
	int32_t size = (int32_t)be32(m->body);
	if (size < 1) {
		/* No chunk can be read at such a size; the stream cannot be
		 * followed any further. */
		RTMP_Log(RTMP_LOGERROR, "%s, refusing chunk size %d", "HandleChangeChunkSize",
			 size);
		RTMP_CloseSession(r);
		return;
	}
	/* Applies from the next chunk on, also to messages already partly received: at 4096, a body of
	   10000 bytes arrives as 4096, 4096 and 1808. */
	r->in_chunk_size = size;
	RTMP_Log(RTMP_LOGDEBUG, "%s, received: chunk size change to %d", "HandleChangeChunkSize",
		 r->in_chunk_size);
}

void HandleServerBW(RTMPSession *r, const RTMPMessage *m)
{
	if (m->body_size < 4) {
		RTMP_Log(RTMP_LOGWARNING, "%s: ignoring a body of %u bytes", "HandleServerBW",
			 m->body_size);
		return;
	}
	r->server_bw = (int32_t)be32(m->body);
	RTMP_Log(RTMP_LOGDEBUG, "%s: server BW = %d", "HandleServerBW", r->server_bw);
}

void HandleClientBW(RTMPSession *r, const RTMPMessage *m)
{
	if (m->body_size < 4) {
		RTMP_Log(RTMP_LOGWARNING, "%s: ignoring a body of %u bytes", "HandleClientBW",
			 m->body_size);
		return;
	}
	r->client_bw = (int32_t)be32(m->body);
	/* A body of four bytes has no limit byte; storing 255 keeps the limit of an earlier message
	   from lingering. */
	r->client_bw_limit = m->body_size >= 5 ? (uint8_t)m->body[4] : 255;
	RTMP_Log(RTMP_LOGDEBUG, "%s: client BW = %d %d", "HandleClientBW", r->client_bw,
		 r->client_bw_limit);
}

/* HandleCtrl passes the result as a format with a string and an int, so every entry must take %s
   and then %d. */
static const char *stream_event_format(int type)
{
	switch (type) {
	case 0:
		return "%s, Stream Begin %d";
	case 1:
		return "%s, Stream EOF %d";
	case 2:
		return "%s, Stream Dry %d";
	case 4:
		return "%s, Stream IsRecorded %d";
	case 6:
		return "%s, Ping %d";
	case 31:
		return "%s, Stream BufferEmpty %d";
	case 32:
		return "%s, Stream BufferReady %d";
	default:
		return "%s, Stream xx %d";
	}
}

#define USER_CONTROL_PING 6
#define USER_CONTROL_PONG 7
#define USER_CONTROL_SWF_VERIFY 26

void HandleCtrl(RTMPSession *r, const RTMPMessage *m)
{
	/* -1 marks a body too short to hold a type and matches none of the types tested below. */
	int type = m->body_size >= 2 ? (int)AMF_GetInt16(m->body) : -1;
	RTMP_Log(RTMP_LOGDEBUG, "%s, received ctrl. type: %d, len: %d", "HandleCtrl", type,
		 (int)m->body_size);

	/* Two bytes of type and four of value. Body 00 06 00 00 03 E8 is a ping carrying 1000,
	   answered by a pong with the same 1000; a shorter ping gets no answer. */
	if (m->body_size >= 6) {
		uint32_t value = be32(m->body + 2);
		RTMP_Log(RTMP_LOGDEBUG, stream_event_format(type), "HandleCtrl", (int)value);
		if (type == USER_CONTROL_PING)
			SendUserControl(r, USER_CONTROL_PONG, value);
	}

	/* Kept outside the length test above because the type alone is enough here. The request is
	   only logged; no reply is sent. */
	if (type == USER_CONTROL_SWF_VERIFY) {
		RTMP_Log(RTMP_LOGDEBUG, "%s, SWFVerification ping received: ", "HandleCtrl");
		if (m->body_size > 2 && (uint8_t)m->body[2] > 1)
			RTMP_Log(RTMP_LOGERROR,
				 "%s: SWFVerification Type %d request not supported! Patches "
				 "welcome...",
				 "HandleCtrl", (uint8_t)m->body[2]);
		else
			RTMP_Log(RTMP_LOGERROR,
				 "%s: Ignoring SWFVerification request, use --swfVfy!",
				 "HandleCtrl");
	}
}

/* One metadata value as a log line; containers log their name and then
 * their members. */
static void log_metadata_object(const AmfObject *obj)
{
	for (int i = 0; i < obj->count; i++) {
		const AmfProperty *prop = &obj->props[i];
		const AmfString *name = &prop->name;
		char value[256];

		switch (prop->type) {
		case AMF_OBJECT:
		case AMF_ECMA_ARRAY:
		case AMF_STRICT_ARRAY:
			if (name->len > 0)
				RTMP_Log(RTMP_LOGINFO, "%.*s:", name->len, name->val);
			/* Recursion logs the members even when the container has no name of its own. */
			log_metadata_object(&prop->value.object);
			continue;
		case AMF_NUMBER:
			snprintf(value, sizeof(value), "%.2f", prop->value.number);
			break;
		case AMF_BOOLEAN:
			snprintf(value, sizeof(value), "%s",
				 prop->value.number != 0.0 ? "TRUE" : "FALSE");
			break;
		case AMF_STRING: {
			int len = prop->value.text.len;
			/* One trailing newline is dropped so that the value does not break its log line; text
			   beyond 255 bytes is cut by snprintf. */
			if (len > 0 && prop->value.text.val[len - 1] == '\n')
				len--;
			snprintf(value, sizeof(value), "%.*s", len,
				 len ? prop->value.text.val : "");
			break;
		}
		case AMF_DATE:
			snprintf(value, sizeof(value), "timestamp:%.2f", prop->value.number);
			break;
		default:
			snprintf(value, sizeof(value), "INVALID TYPE 0x%02x",
				 (unsigned)prop->type & 0xff);
			break;
		}
		/* Values without a name, such as the leading "onMetaData" string, are formatted but not
		   logged. */
		if (name->len > 0)
			RTMP_Log(RTMP_LOGINFO, "  %-22.*s%s", name->len, name->val, value);
	}
}

int HandleMetadata(RTMPSession *r, const char *body, uint32_t length)
{
	(void)r;
	AmfObject obj = {0};
	if (length > INT32_MAX || AMF_DecodeObject(&obj, body, (int)length, false) < 0) {
		RTMP_Log(RTMP_LOGERROR, "%s, error decoding meta data packet", "HandleMetadata");
		/* Decoding may fail after some properties were stored, so the object is reset on this path
		   too. */
		AMF_ResetObject(&obj);
		return 0;
	}

	AmfString method;
	/* The message is decoded as a run of unnamed values, the first of which is the name of the
	   data message. */
	AMFProp_AsString(AMF_FindProp(&obj, NULL, 0), &method);
	int recognised = amf_string_equal(method, (AmfString)AMF_LITERAL("onMetaData"));
	if (recognised) {
		RTMP_Log(RTMP_LOGINFO, "Metadata:");
		log_metadata_object(&obj);
	}
	AMF_ResetObject(&obj);
	return recognised;
}

/* An aggregate message is a run of FLV tags; its data tags are metadata. */
static void handle_aggregate(RTMPSession *r, const RTMPMessage *m)
{
	uint32_t pos = 0;
	/* pos grows only by tags found to fit, so it cannot pass body_size and the unsigned
	   subtraction cannot wrap. */
	while (m->body_size - pos >= FLV_TAG_HEADER_SIZE) {
		const char *tag = m->body + pos;
		uint32_t data_size = AMF_GetInt24(tag + 1);
		/* data_size has 24 bits, so this sum cannot overflow. With 100 data bytes a tag needs 11 +
		   100 + 4 = 115; one that does not fit ends the walk, while the tags before it stay
		   handled. */
		if (data_size + FLV_TAG_HEADER_SIZE + FLV_TAG_TRAILER_SIZE > m->body_size - pos) {
			RTMP_Log(RTMP_LOGWARNING, "Stream corrupt?!");
			break;
		}
		if ((uint8_t)tag[0] == FLV_TAG_SCRIPT)
			HandleMetadata(r, tag + FLV_TAG_HEADER_SIZE, data_size);
		pos += FLV_TAG_HEADER_SIZE + data_size + FLV_TAG_TRAILER_SIZE;
	}
}

int RTMP_ClientPacket(RTMPSession *r, RTMPMessage *m)
{
	switch (m->packet_type) {
	case RTMP_PACKET_TYPE_CHUNK_SIZE:
		HandleChangeChunkSize(r, m);
		return 0;
	case RTMP_PACKET_TYPE_BYTES_READ_REPORT:
		RTMP_Log(RTMP_LOGDEBUG, "%s, received: bytes read report", "RTMP_ClientPacket");
		return 0;
	case RTMP_PACKET_TYPE_CONTROL:
		HandleCtrl(r, m);
		return 0;
	case RTMP_PACKET_TYPE_SERVER_BW:
		HandleServerBW(r, m);
		return 0;
	case RTMP_PACKET_TYPE_CLIENT_BW:
		HandleClientBW(r, m);
		return 0;
	/* RTMP_AwaitStreamStart discards audio, video and INFO messages itself, so these cases are not
	   reached from there. */
	case RTMP_PACKET_TYPE_AUDIO:
	case RTMP_PACKET_TYPE_VIDEO:
		return 1;
	case RTMP_PACKET_TYPE_FLASH_VIDEO:
		handle_aggregate(r, m);
		return 1;
	case RTMP_PACKET_TYPE_FLEX_STREAM_SEND:
		RTMP_Log(RTMP_LOGDEBUG,
			 "%s, flex stream send, size %u bytes, not supported, ignoring",
			 "RTMP_ClientPacket", m->body_size);
		return 0;
	case RTMP_PACKET_TYPE_FLEX_SHARED_OBJECT:
		RTMP_Log(RTMP_LOGDEBUG,
			 "%s, flex shared object, size %u bytes, not supported, ignoring",
			 "RTMP_ClientPacket", m->body_size);
		return 0;
	case RTMP_PACKET_TYPE_FLEX_MESSAGE:
		RTMP_Log(RTMP_LOGDEBUG, "%s, flex message, size %u bytes, not fully supported",
			 "RTMP_ClientPacket", m->body_size);
		/* Without this check, body_size - 1 would wrap to a huge length for an empty body. */
		if (m->body_size < 1)
			return 0;
		/* The command starts after one leading byte. Only a 1 from HandleInvoke becomes 2, the
		   sign that the session has ended. */
		return HandleInvoke(r, m->body + 1, m->body_size - 1) == 1 ? 2 : 0;
	case RTMP_PACKET_TYPE_INFO:
		RTMP_Log(RTMP_LOGDEBUG, "%s, received: notify %u bytes", "RTMP_ClientPacket",
			 m->body_size);
		return HandleMetadata(r, m->body, m->body_size) ? 1 : 0;
	case RTMP_PACKET_TYPE_SHARED_OBJECT:
		RTMP_Log(RTMP_LOGDEBUG, "%s, shared object, not supported, ignoring",
			 "RTMP_ClientPacket");
		return 0;
	case RTMP_PACKET_TYPE_INVOKE:
		RTMP_Log(RTMP_LOGDEBUG, "%s, received: invoke %u bytes", "RTMP_ClientPacket",
			 m->body_size);
		return HandleInvoke(r, m->body, m->body_size) == 1 ? 2 : 0;
	default:
		RTMP_Log(RTMP_LOGDEBUG, "%s, unknown packet type received: 0x%02x",
			 "RTMP_ClientPacket", m->packet_type);
		return 0;
	}
}
