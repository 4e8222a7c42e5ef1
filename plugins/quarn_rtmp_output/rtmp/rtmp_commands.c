/* The messages the client sends on its own: protocol control messages and
 * AMF0 command messages, each built into a local buffer with the spare
 * header bytes in front and sent with RTMP_SendPacket. */
#include "rtmp_client.h"

#include <string.h>

#include "amf.h"
#include "rtmp_chunk.h"
#include "rtmp_enhanced.h"
#include "rtmp_log.h"

/* Room for a command body: the largest is connect, with the application and
 * two URLs (longer once publisher credentials are appended to them). */
#define COMMAND_BODY_MAX 4096

/* Builds the client's own control and command messages in a stack buffer and hands them to
   RTMP_SendPacket. A builder starts with begin or begin_command, lets each AMF writer move pos
   forward, and ends in send_body, which takes the body's length from how far pos got. Writers are
   not checked one by one: a value that does not fit leaves pos null, and send_body tests that once
   before anything is sent. Commands the client starts draw their transaction ids from the
   session's num_invokes, while replies repeat the id they were given. */
typedef struct CommandBuffer {
	char storage[RTMP_MAX_HEADER_SIZE + COMMAND_BODY_MAX];
	char *pos; /* null once something did not fit */
	/* One past the last byte of storage, the bound handed to every writer. */
	char *end;
} CommandBuffer;

static char *body_start(CommandBuffer *b)
{
	return b->storage + RTMP_MAX_HEADER_SIZE;
}

static void begin(CommandBuffer *b)
{
	b->pos = body_start(b);
	b->end = b->storage + sizeof(b->storage);
}

/* header_type is only the largest header allowed: RTMP_SendPacket may pick a smaller one from what
   went out before on the same channel. With queue set, a sent command's name and transaction id
   are kept for matching the server's answer. */
static bool send_body(RTMPSession *r, CommandBuffer *b, uint8_t packet_type, int channel,
		      uint8_t header_type, uint32_t timestamp, int32_t info, bool queue)
{
	if (!b->pos) {
		RTMP_Log(RTMP_LOGERROR, "%s, message does not fit in %d bytes", "RTMP_SendPacket",
			 COMMAND_BODY_MAX);
		return false;
	}
	RTMPMessage m = {0};
	m.header_type = header_type;
	m.packet_type = packet_type;
	m.channel = channel;
	m.timestamp = timestamp;
	m.info = info;
	m.body = body_start(b);
	m.body_size = (uint32_t)(b->pos - m.body);
	return RTMP_SendPacket(r, &m, queue);
}

/* Testing pos first keeps an earlier failure in place, so a later byte cannot make a truncated
   body look complete. */
static void put_byte(CommandBuffer *b, uint8_t value)
{
	if (b->pos && b->pos < b->end)
		*b->pos++ = (char)value;
	else
		b->pos = NULL;
}

/* The start of every command: its name and a transaction id. */
static void begin_command(CommandBuffer *b, AmfString name, double transaction)
{
	begin(b);
	b->pos = AMF_PutString(b->pos, b->end, name);
	b->pos = AMF_PutNumber(b->pos, b->end, transaction);
}

/* Counts up before use, so the first command after RTMP_CloseSession has zeroed num_invokes gets
   1. An id is used up even when its command is not sent. */
static double next_transaction(RTMPSession *r)
{
	return (double)++r->num_invokes;
}

static void put_null(CommandBuffer *b)
{
	put_byte(b, AMF_NULL);
}

static bool send_command(RTMPSession *r, CommandBuffer *b, int channel, uint8_t header_type,
			 uint32_t timestamp, int32_t info, bool queue)
{
	return send_body(r, b, RTMP_PACKET_TYPE_INVOKE, channel, header_type, timestamp, info,
			 queue);
}

/* The server cuts incoming messages at 128 bytes until told otherwise, so this has to arrive
   before any longer message is sent in chunks of out_chunk_size. */
static bool send_chunk_size(RTMPSession *r)
{
	CommandBuffer b;
	begin(&b);
	b.pos = AMF_PutInt32(b.pos, b.end, (uint32_t)r->out_chunk_size);
	return send_body(r, &b, RTMP_PACKET_TYPE_CHUNK_SIZE, RTMP_CHANNEL_CONTROL,
			 RTMP_PACKET_SIZE_LARGE, 0, 0, false);
}

/* An empty value leaves the whole property out instead of sending an empty string. */
static void put_named_if_set(CommandBuffer *b, AmfString name, AmfString value)
{
	if (value.len > 0)
		b->pos = AMF_PutNamedString(b->pos, b->end, name, value);
}

bool SendCmd_connect(RTMPSession *r)
{
	/* The chunk size and connect leave in one write. */
	RTMP_HoldOutput(r);
	if ((r->link.protocol & RTMP_FEATURE_WRITE) && r->send_chunk_size_info) {
		if (!send_chunk_size(r)) {
			/* The hold has to end on this early exit too, or later messages would keep gathering
			   in the out buffer. */
			RTMP_FlushOutput(r);
			return false;
		}
	}

	CommandBuffer b;
	begin_command(&b, (AmfString)AMF_LITERAL("connect"), next_transaction(r));
	put_byte(&b, AMF_OBJECT);
	b.pos = AMF_PutNamedString(b.pos, b.end, (AmfString)AMF_LITERAL("app"), r->link.app);
	b.pos = AMF_PutNamedString(b.pos, b.end, (AmfString)AMF_LITERAL("type"),
				   (AmfString)AMF_LITERAL("nonprivate"));
	put_named_if_set(&b, (AmfString)AMF_LITERAL("flashVer"), r->link.flash_ver);
	put_named_if_set(&b, (AmfString)AMF_LITERAL("swfUrl"), r->link.swf_url);
	put_named_if_set(&b, (AmfString)AMF_LITERAL("tcUrl"), r->link.tc_url);
	b.pos = RTMP_PutEnhancedOffer(&r->link.enhanced_offer, b.pos, b.end);
	/* An AMF0 object ends with an empty name (two zero bytes) and the end marker, which one 24-bit
	   big-endian number writes together. */
	b.pos = AMF_PutInt24(b.pos, b.end, AMF_OBJECT_END);
	bool queued = send_command(r, &b, RTMP_CHANNEL_COMMAND, RTMP_PACKET_SIZE_LARGE, 0, 0, true);
	/* Flushed even when the command failed, to end the hold. While output is held, a successful
	   send only means the message was gathered, so both results count. */
	bool sent = RTMP_FlushOutput(r);
	return queued && sent;
}

/* releaseStream, FCPublish and FCUnpublish: null and the stream's name. */
static bool send_stream_command(RTMPSession *r, AmfString command, int32_t stream_index)
{
	CommandBuffer b;
	begin_command(&b, command, next_transaction(r));
	put_null(&b);
	b.pos = AMF_PutString(b.pos, b.end, r->link.streams[stream_index].name);
	return send_command(r, &b, RTMP_CHANNEL_COMMAND, RTMP_PACKET_SIZE_MEDIUM, 0, 0, false);
}

bool SendCmd_releaseStream(RTMPSession *r, int32_t stream_index)
{
	return send_stream_command(r, (AmfString)AMF_LITERAL("releaseStream"), stream_index);
}

bool SendCmd_FCPublish(RTMPSession *r, int32_t stream_index)
{
	return send_stream_command(r, (AmfString)AMF_LITERAL("FCPublish"), stream_index);
}

bool SendCmd_FCUnpublish(RTMPSession *r, int32_t stream_index)
{
	return send_stream_command(r, (AmfString)AMF_LITERAL("FCUnpublish"), stream_index);
}

bool RTMP_PrepareStreams(RTMPSession *r)
{
	/* Slots below streams_prepared were announced earlier on this connection. With 1 prepared and
	   3 streams, slots 1 and 2 get their commands and createStream goes out twice. */
	int first = r->streams_prepared;
	int count =
		r->link.stream_count < RTMP_MAX_STREAMS ? r->link.stream_count : RTMP_MAX_STREAMS;
	if (first >= count)
		return true;
	RTMP_HoldOutput(r);
	bool ok = true;
	for (int i = first; ok && i < count; i++)
		ok = SendCmd_releaseStream(r, i);
	for (int i = first; ok && i < count; i++)
		ok = SendCmd_FCPublish(r, i);
	for (int i = first; ok && i < count; i++)
		ok = SendCmd_createStream(r);
	bool sent = RTMP_FlushOutput(r);
	/* Moves on even after a failed send, so these commands are not repeated until
	   RTMP_CloseSession resets the mark. */
	r->streams_prepared = count;
	return ok && sent;
}

/* A command whose only argument is null. */
static bool send_bare_command(RTMPSession *r, AmfString command, uint8_t header_type, bool queue)
{
	CommandBuffer b;
	begin_command(&b, command, next_transaction(r));
	put_null(&b);
	return send_command(r, &b, RTMP_CHANNEL_COMMAND, header_type, 0, 0, queue);
}

bool SendCmd_createStream(RTMPSession *r)
{
	return send_bare_command(r, (AmfString)AMF_LITERAL("createStream"), RTMP_PACKET_SIZE_MEDIUM,
				 true);
}

bool SendCmd_publish(RTMPSession *r, int32_t stream_index)
{
	const RTMPStreamSlot *slot = &r->link.streams[stream_index];
	CommandBuffer b;
	begin_command(&b, (AmfString)AMF_LITERAL("publish"), next_transaction(r));
	put_null(&b);
	b.pos = AMF_PutString(b.pos, b.end, slot->name);
	b.pos = AMF_PutString(b.pos, b.end, (AmfString)AMF_LITERAL("live"));
	/* The slot's id travels as the message stream id, which only the large header carries, so
	   createStream's answer must have filled it in first. */
	return send_command(r, &b, RTMP_CHANNEL_MEDIA, RTMP_PACKET_SIZE_LARGE, 0, slot->id, true);
}

/* Takes the message stream id, not a slot index: unpublish_streams has already cleared the slot
   and passes its saved copy. */
bool SendCmd_deleteStream(RTMPSession *r, int32_t stream_id)
{
	CommandBuffer b;
	begin_command(&b, (AmfString)AMF_LITERAL("deleteStream"), next_transaction(r));
	put_null(&b);
	b.pos = AMF_PutNumber(b.pos, b.end, (double)stream_id);
	return send_command(r, &b, RTMP_CHANNEL_COMMAND, RTMP_PACKET_SIZE_MEDIUM, 0, 0, false);
}

bool SendCmd_checkBW(RTMPSession *r)
{
	return send_bare_command(r, (AmfString)AMF_LITERAL("_checkbw"), RTMP_PACKET_SIZE_LARGE,
				 false);
}

bool SendCmd_checkBWResult(RTMPSession *r, double transaction)
{
	CommandBuffer b;
	begin_command(&b, (AmfString)AMF_LITERAL("_result"), transaction);
	put_null(&b);
	b.pos = AMF_PutNumber(b.pos, b.end, (double)r->bw_check_counter);
	/* Taken before the counter moves, so number and timestamp belong together: the third reply
	   carries 2 and 44. */
	uint32_t timestamp = 22u * (uint32_t)r->bw_check_counter;
	r->bw_check_counter++;
	return send_command(r, &b, RTMP_CHANNEL_COMMAND, RTMP_PACKET_SIZE_MEDIUM, timestamp, 0,
			    false);
}

/* Reads the bandwidth check counter for its timestamp without advancing it. */
bool SendCmd_pong(RTMPSession *r, double transaction)
{
	CommandBuffer b;
	begin_command(&b, (AmfString)AMF_LITERAL("pong"), transaction);
	put_null(&b);
	return send_command(r, &b, RTMP_CHANNEL_COMMAND, RTMP_PACKET_SIZE_MEDIUM,
			    22u * (uint32_t)r->bw_check_counter, 0, false);
}

bool SendUserControl(RTMPSession *r, int16_t type, uint32_t value)
{
	CommandBuffer b;
	begin(&b);
	b.pos = AMF_PutInt16(b.pos, b.end, (uint16_t)type);
	b.pos = AMF_PutInt32(b.pos, b.end, value);
	return send_body(r, &b, RTMP_PACKET_TYPE_CONTROL, RTMP_CHANNEL_CONTROL,
			 RTMP_PACKET_SIZE_MEDIUM, 0, 0, false);
}

bool SendBytesReceived(RTMPSession *r)
{
	CommandBuffer b;
	begin(&b);
	/* The report field is 32 bits wide, so only the low 32 bits of the count are sent. */
	b.pos = AMF_PutInt32(b.pos, b.end, (uint32_t)r->bytes_in);
	/* Recorded before the send, so the count stands as acknowledged even if sending fails. */
	r->bytes_in_acked = r->bytes_in;
	return send_body(r, &b, RTMP_PACKET_TYPE_BYTES_READ_REPORT, RTMP_CHANNEL_CONTROL,
			 RTMP_PACKET_SIZE_MEDIUM, 0, 0, false);
}
