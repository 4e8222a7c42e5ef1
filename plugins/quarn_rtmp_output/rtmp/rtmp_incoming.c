/* Reading the server's messages during publishing, pushed in as they come. */
#include "rtmp_incoming.h"

#include <string.h>

#include <util/bmem.h>

#include "rtmp_client.h"
#include "rtmp_log.h"

#define EXTENDED_TIMESTAMP 0xFFFFFF

static void free_bodies(RTMPIncoming *in)
{
	for (int i = 0; i < RTMP_INCOMING_STREAMS; i++) {
		bfree(in->streams[i].body);
		in->streams[i].body = NULL;
		in->streams[i].assembling = false;
	}
}

void RTMPIncoming_Free(RTMPIncoming *in)
{
	free_bodies(in);
	bfree(in->pending);
	memset(in, 0, sizeof(*in));
}

void RTMPIncoming_Begin(RTMPIncoming *in, const struct RTMPSession *r,
			RTMPIncomingHandler handler, void *param)
{
	RTMPIncoming_Free(in);
	in->handler = handler;
	in->param = param;
	in->chunk_size = r->in_chunk_size > 0 ? (uint32_t)r->in_chunk_size : 128;
	if (in->chunk_size > RTMP_INCOMING_CHUNK_MAX)
		in->broken = true;
	for (int i = 0; i < r->channels_allocated_in && i < RTMP_INCOMING_STREAMS; i++) {
		const RTMPMessage *m = r->channels_in[i];
		if (!m)
			continue;
		RTMPIncomingStream *s = &in->streams[i];
		s->seen = true;
		s->type = m->packet_type;
		s->length = m->body_size;
		s->stream_id = (uint32_t)m->info;
		s->timestamp = m->timestamp;
		s->extended = m->extended_timestamp;
	}
}

static uint32_t be24(const uint8_t *p)
{
	return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
}

static uint32_t be32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | be24(p + 1);
}

static void stop_reading(RTMPIncoming *in, const char *why)
{
	RTMP_Log(RTMP_LOGWARNING, "%s, no longer following the server's messages: %s",
		 "RTMPIncoming", why);
	in->broken = true;
	free_bodies(in);
}

static void message_done(RTMPIncoming *in, RTMPIncomingStream *s)
{
	if (s->body) {
		if (s->type == RTMP_PACKET_TYPE_CHUNK_SIZE && s->length >= 4) {
			uint32_t size = be32((const uint8_t *)s->body) & 0x7FFFFFFF;
			if (size == 0 || size > RTMP_INCOMING_CHUNK_MAX)
				stop_reading(in, "a chunk size beyond what is kept");
			else
				in->chunk_size = size;
		} else if (in->handler) {
			in->handler(in->param, s->type, s->stream_id, s->body, s->length);
		}
	}
	bfree(s->body);
	s->body = NULL;
	s->assembling = false;
	s->got = 0;
}

/* Parses one chunk at the start of bytes; answers its size, or 0 when the
 * bytes do not hold it whole yet. */
static size_t one_chunk(RTMPIncoming *in, const uint8_t *p, size_t n)
{
	if (n < 1)
		return 0;
	int fmt = p[0] >> 6;
	uint32_t csid = p[0] & 0x3F;
	size_t pos = 1;
	if (csid == 0) {
		if (n < 2)
			return 0;
		csid = 64 + p[1];
		pos = 2;
	} else if (csid == 1) {
		if (n < 3)
			return 0;
		csid = 64 + p[1] + 256u * p[2];
		pos = 3;
	}
	if (csid >= RTMP_INCOMING_STREAMS) {
		stop_reading(in, "a chunk stream id out of range");
		return n;
	}
	RTMPIncomingStream *s = &in->streams[csid];
	static const size_t header_sizes[4] = {11, 7, 3, 0};
	size_t header = header_sizes[fmt];
	if (n < pos + header)
		return 0;
	const uint8_t *h = p + pos;
	pos += header;

	if (fmt < 3 && s->assembling) {
		/* A new message starts over an unfinished one, which can never
		 * complete. */
		bfree(s->body);
		s->body = NULL;
		s->assembling = false;
		s->got = 0;
	}
	if (fmt == 3 && !s->seen) {
		stop_reading(in, "a continuation on a chunk stream never started");
		return n;
	}

	uint32_t field = fmt < 3 ? be24(h) : 0;
	bool extended = fmt < 3 ? field == EXTENDED_TIMESTAMP : s->extended;
	if (extended) {
		if (n < pos + 4)
			return 0;
		field = be32(p + pos);
		pos += 4;
	}
	if (fmt <= 1) {
		s->length = be24(h + 3);
		s->type = h[6];
	}
	if (fmt == 0) {
		/* Message stream ids are little-endian. */
		s->stream_id = (uint32_t)h[7] | (uint32_t)h[8] << 8 | (uint32_t)h[9] << 16 |
			       (uint32_t)h[10] << 24;
		s->timestamp = field;
	} else if (fmt < 3) {
		s->timestamp += field;
	}
	if (fmt < 3)
		s->extended = extended;

	uint32_t left = s->length - (s->assembling ? s->got : 0);
	uint32_t data = left < in->chunk_size ? left : in->chunk_size;
	if (n < pos + data)
		return 0;

	if (!s->assembling) {
		s->assembling = true;
		s->got = 0;
		s->seen = true;
		s->body = s->length <= RTMP_INCOMING_BODY_MAX ? bmalloc(s->length ? s->length : 1)
							     : NULL;
	}
	if (s->body)
		memcpy(s->body + s->got, p + pos, data);
	s->got += data;
	if (s->got >= s->length)
		message_done(in, s);
	return pos + data;
}

void RTMPIncoming_Feed(RTMPIncoming *in, const char *data, size_t size)
{
	if (in->broken || !size)
		return;
	size_t needed = in->pending_used + size;
	if (needed > in->pending_capacity) {
		in->pending = brealloc(in->pending, needed);
		in->pending_capacity = needed;
	}
	memcpy(in->pending + in->pending_used, data, size);
	in->pending_used = needed;

	size_t pos = 0;
	while (!in->broken && pos < in->pending_used) {
		size_t used =
			one_chunk(in, (const uint8_t *)in->pending + pos, in->pending_used - pos);
		if (!used)
			break;
		pos += used;
	}
	if (in->broken) {
		in->pending_used = 0;
		return;
	}
	memmove(in->pending, in->pending + pos, in->pending_used - pos);
	in->pending_used -= pos;
	/* What waits is never more than one chunk's header and data. */
	if (in->pending_capacity > 4 * (RTMP_INCOMING_CHUNK_MAX + RTMP_MAX_HEADER_SIZE) &&
	    in->pending_used < RTMP_INCOMING_CHUNK_MAX) {
		in->pending = brealloc(in->pending, RTMP_INCOMING_CHUNK_MAX + RTMP_MAX_HEADER_SIZE);
		in->pending_capacity = RTMP_INCOMING_CHUNK_MAX + RTMP_MAX_HEADER_SIZE;
	}
}
