/* Sending messages as chunks: the header is compressed against the last one
 * sent on the same chunk stream and written in place in front of the body,
 * and the body goes out in chunks of out_chunk_size bytes. */
#include "rtmp_client.h"

#include <string.h>

#include <util/bmem.h>

#include "amf.h"
#include "rtmp_chunk.h"
#include "rtmp_log.h"

/* What the table keeps per outgoing chunk stream: the last header sent and
 * the timestamp field it carried. A receiver takes that field again for a
 * new message sent with a 1-byte header, so that header may only be used
 * when the new message's delta is that same field. */
typedef struct RTMPChannelOut {
	RTMPMessage header; /* first, so the table holds RTMPMessage pointers */
	uint32_t wire_timestamp;
	uint8_t wire_header_type;
} RTMPChannelOut;

static RTMPChannelOut *channel_out(RTMPSession *r, int channel)
{
	return (RTMPChannelOut *)r->channels_out[channel];
}

static bool grow_channels_out(RTMPSession *r, int channel)
{
	if (channel < r->channels_allocated_out)
		return true;

	int count = channel + 10;
	RTMPMessage **grown = brealloc(r->channels_out, sizeof(*grown) * (size_t)count);
	if (!grown) {
		bfree(r->channels_out);
		r->channels_out = NULL;
		r->channels_allocated_out = 0;
		return false;
	}
	memset(grown + r->channels_allocated_out, 0,
	       sizeof(*grown) * (size_t)(count - r->channels_allocated_out));
	r->channels_out = grown;
	r->channels_allocated_out = count;
	return true;
}

/* The header format actually used: the caller's largest allowed one, made
 * smaller where the previous message on the chunk stream lets the receiver
 * rebuild the missing fields. */
static uint8_t choose_header_type(const RTMPMessage *m, const RTMPChannelOut *prev, uint32_t *last)
{
	uint8_t type = m->header_type;
	*last = 0;
	/* The first message on a chunk stream has nothing to be compressed
	 * against: the receiver needs every field. */
	if (!prev)
		return RTMP_PACKET_SIZE_LARGE;
	if (type == RTMP_PACKET_SIZE_LARGE)
		return type;

	/* Smaller headers carry no message stream id: a message for another
	 * stream than the previous one must name its own. */
	if (prev->header.info != m->info)
		return RTMP_PACKET_SIZE_LARGE;

	if (type == RTMP_PACKET_SIZE_MEDIUM && prev->header.body_size == m->body_size &&
	    prev->header.packet_type == m->packet_type)
		type = RTMP_PACKET_SIZE_SMALL;

	uint32_t delta = m->timestamp - prev->header.timestamp;
	if (type == RTMP_PACKET_SIZE_SMALL && delta == prev->wire_timestamp &&
	    delta < RTMP_TIMESTAMP_EXTENDED &&
	    (prev->wire_header_type != RTMP_PACKET_SIZE_LARGE || delta == 0))
		type = RTMP_PACKET_SIZE_MINIMUM;

	*last = prev->header.timestamp;
	return type;
}

/* Writes a basic header (1 to 3 bytes) at p; answers its length. */
static int put_basic_header(uint8_t *p, uint8_t type, int channel)
{
	int extra = rtmp_chunk_extra_id_bytes(channel);
	uint8_t low = extra == 0 ? (uint8_t)channel : extra == 1 ? 0 : 1;
	p[0] = (uint8_t)(type << 6) | low;
	if (extra) {
		int rest = channel - 64;
		p[1] = (uint8_t)(rest & 0xff);
		if (extra == 2)
			p[2] = (uint8_t)(rest >> 8);
	}
	return 1 + extra;
}

static void put_le32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
	p[2] = (uint8_t)(v >> 16);
	p[3] = (uint8_t)(v >> 24);
}

/* A command names itself in its first value; a queued one is remembered with
 * its transaction id until the server answers it. */
static void note_command(RTMPSession *r, const RTMPMessage *m, bool queue)
{
	const char *body = m->body;
	if (!body || m->body_size < 3 || (uint8_t)body[0] != AMF_STRING)
		return;
	AmfString method;
	AMF_GetString(body + 1, &method);
	if ((uint32_t)method.len + 3 > m->body_size)
		return;
	RTMP_Log(RTMP_LOGDEBUG, "Invoking %.*s", method.len, method.val ? method.val : "");
	if (!queue)
		return;

	uint32_t number_at = 3 + (uint32_t)method.len;
	double transaction = 0.0;
	if (number_at + 9 <= m->body_size && (uint8_t)body[number_at] == AMF_NUMBER)
		transaction = AMF_GetNumber(body + number_at + 1);

	if (r->num_calls % 16 == 0) {
		RTMPPendingCall *grown =
			brealloc(r->method_calls, sizeof(*grown) * (size_t)(r->num_calls + 16));
		if (!grown)
			return;
		r->method_calls = grown;
	}
	char *name = bmalloc((size_t)method.len + 1);
	if (method.len)
		memcpy(name, method.val, (size_t)method.len);
	name[method.len] = '\0';

	RTMPPendingCall *call = &r->method_calls[r->num_calls++];
	call->name = name;
	call->length = method.len;
	call->transaction = rtmp_number_to_int32(transaction);
}

static void remember_header(RTMPSession *r, const RTMPMessage *m, uint32_t delta)
{
	RTMPChannelOut *stored = channel_out(r, m->channel);
	if (!stored) {
		stored = bzalloc(sizeof(*stored));
		r->channels_out[m->channel] = &stored->header;
	}
	stored->header = *m;
	if (m->header_type != RTMP_PACKET_SIZE_MINIMUM)
		stored->wire_timestamp = delta;
	stored->wire_header_type = m->header_type;
}

/* Lists the message as pieces: its header, then for each chunk of the
 * body the slices of the body's pieces it spans, behind a continuation
 * header from the second chunk on. Answers the count, or -1 when the
 * pieces do not hold body_size bytes or there is no room. */
static int list_chunks(RTMPSession *r, const RTMPMessage *m, const uint8_t *header, int header_len,
		       const uint8_t *continuation, int continuation_len, const RTMPIoVec *body,
		       int count)
{
	uint32_t chunk_size = (uint32_t)r->out_chunk_size;
	size_t chunks = m->body_size ? ((size_t)m->body_size + chunk_size - 1) / chunk_size : 1;
	/* A chunk spans at most every body piece, and each piece boundary
	 * inside a chunk adds one slice. */
	size_t most = 2 * chunks + (size_t)count;
	if (most > INT32_MAX)
		return -1;
	RTMPIoVec *pieces = RTMP_OutPieces(r, (int)most);
	if (!pieces)
		return -1;

	int n = 0;
	pieces[n++] = (RTMPIoVec){header, (size_t)header_len};
	uint32_t remaining = m->body_size;
	int part = 0;
	size_t offset = 0;
	bool first = true;
	while (remaining > 0) {
		uint32_t chunk = remaining < chunk_size ? remaining : chunk_size;
		if (!first)
			pieces[n++] = (RTMPIoVec){continuation, (size_t)continuation_len};
		first = false;
		remaining -= chunk;
		while (chunk > 0) {
			while (part < count && offset == body[part].length) {
				part++;
				offset = 0;
			}
			if (part == count)
				return -1;
			size_t take = body[part].length - offset;
			if (take > chunk)
				take = chunk;
			pieces[n++] = (RTMPIoVec){(const char *)body[part].data + offset, take};
			offset += take;
			chunk -= (uint32_t)take;
		}
	}
	/* Bytes beyond body_size would be sent as a message the header does
	 * not announce. */
	for (; part < count; part++, offset = 0) {
		if (body[part].length > offset)
			return -1;
	}
	return n;
}

bool RTMP_SendPacket(RTMPSession *r, RTMPMessage *m, bool queue)
{
	if (!m->body && m->body_size)
		return false;
	RTMPIoVec body = {m->body, m->body_size};
	return RTMP_SendMessagePieces(r, m, &body, 1, queue);
}

bool RTMP_SendMessagePieces(RTMPSession *r, RTMPMessage *m, const RTMPIoVec *body, int count,
			    bool queue)
{
	if (!rtmp_chunk_channel_valid(m->channel)) {
		RTMP_Log(RTMP_LOGERROR, "%s, invalid chunk stream id %d", "RTMP_SendPacket",
			 m->channel);
		return false;
	}
	if (r->out_chunk_size < 1) {
		RTMP_Log(RTMP_LOGERROR, "%s, invalid chunk size %d", "RTMP_SendPacket",
			 r->out_chunk_size);
		return false;
	}
	if (!grow_channels_out(r, m->channel))
		return false;

	uint32_t last;
	uint8_t header_type = choose_header_type(m, channel_out(r, m->channel), &last);
	if (header_type > RTMP_PACKET_SIZE_MINIMUM) {
		RTMP_Log(RTMP_LOGERROR, "sanity failed!! trying to send header of type: 0x%02x.",
			 header_type);
		return false;
	}
	m->header_type = header_type;

	uint32_t t = m->timestamp - last;
	int size = rtmp_chunk_header_size(header_type);
	int extra = rtmp_chunk_extra_id_bytes(m->channel);
	/* A 1-byte header goes out only when the delta repeats, so it carries
	 * the extended field exactly when the header it repeats did. */
	bool extended = t >= RTMP_TIMESTAMP_EXTENDED;
	int header_len = size + extra + (extended ? 4 : 0);

	uint8_t header[RTMP_MAX_HEADER_SIZE];
	uint8_t *end = header + header_len;

	uint8_t *p = header + put_basic_header(header, header_type, m->channel);
	if (size > 1)
		p = (uint8_t *)AMF_PutInt24((char *)p, (char *)end,
					    extended ? RTMP_TIMESTAMP_EXTENDED : t);
	if (size > 4) {
		p = (uint8_t *)AMF_PutInt24((char *)p, (char *)end, m->body_size);
		*p++ = m->packet_type;
	}
	if (size > 8) {
		put_le32(p, (uint32_t)m->info);
		p += 4;
	}
	if (extended)
		AMF_PutInt32((char *)p, (char *)end, t);

	/* With the stream output's socket loop, its socket thread may close the
	 * socket and clear the handle while this thread sends into the write
	 * buffer: the handle is read only when the line is logged at all. */
	bool dump = RTMP_LogGetThreshold() >= RTMP_LOGDEBUG2;
	if (dump)
		RTMP_Log(RTMP_LOGDEBUG2, "%s: fd=%" PRI_SOCKET ", size=%d", "RTMP_SendPacket",
			 r->sock_buf.socket, (int)m->body_size);

	uint8_t continuation[1 + 2 + 4];
	int continuation_len = 1 + extra + (extended ? 4 : 0);
	put_basic_header(continuation, RTMP_PACKET_SIZE_MINIMUM, m->channel);
	/* After an extended timestamp every continuation header repeats it:
	 * servers that follow the chunk stream format read it there, and one
	 * left out makes them lose every message that follows. */
	if (extended)
		AMF_PutInt32((char *)continuation + 1 + extra,
			     (char *)continuation + continuation_len, t);

	/* The whole message, every chunk behind its header, goes out in one
	 * gathered write: no chunk waits for the previous one's system call,
	 * no small last chunk travels alone, and the body is not copied on
	 * its way to the socket. A tunnelled session sends one request per
	 * message. */
	uint32_t chunk_size = (uint32_t)r->out_chunk_size;
	size_t chunks = m->body_size ? ((size_t)m->body_size + chunk_size - 1) / chunk_size : 1;
	size_t total = (size_t)header_len + m->body_size + (chunks - 1) * (size_t)continuation_len;
	if (total > INT32_MAX)
		return false;
	int n = list_chunks(r, m, header, header_len, continuation, continuation_len, body, count);
	if (n < 0) {
		RTMP_Log(RTMP_LOGERROR, "%s, the body's pieces do not make %u bytes",
			 "RTMP_SendPacket", m->body_size);
		return false;
	}
	if (dump) {
		for (int i = 0; i < n; i++)
			RTMP_LogHexDump(RTMP_LOGDEBUG2, r->out.pieces[i].data,
					(unsigned long)r->out.pieces[i].length);
	}
	if (!RTMP_OutWritePieces(r, r->out.pieces, n))
		return false;

	if (m->packet_type == RTMP_PACKET_TYPE_INVOKE)
		note_command(r, m, queue);

	remember_header(r, m, t);
	return true;
}
