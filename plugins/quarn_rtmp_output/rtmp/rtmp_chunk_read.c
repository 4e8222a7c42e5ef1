/* Reading the chunk stream one chunk per call: the header is rebuilt from the
 * chunk stream's previous header, bodies are assembled per chunk stream, and
 * absolute timestamps are restored when a message completes. What the server
 * sends is untrusted: bodies and the bytes held in unfinished messages are
 * bounded. */
#include "rtmp_client.h"

#include <string.h>

#include <util/bmem.h>

#include "amf.h"
#include "rtmp_chunk.h"
#include "rtmp_log.h"

static bool grow_channels_in(RTMPSession *r, int channel)
{
	if (channel < r->channels_allocated_in)
		return true;

	/* Grow at least geometrically, so that a server counting ids upwards
	 * cannot make every chunk copy the whole table. */
	int count = channel + 10;
	if (count < r->channels_allocated_in * 2)
		count = r->channels_allocated_in * 2;
	if (count > RTMP_CHANNEL_MAX + 1)
		count = RTMP_CHANNEL_MAX + 1;

	RTMPMessage **headers = brealloc(r->channels_in, sizeof(*headers) * (size_t)count);
	if (headers)
		r->channels_in = headers;
	int32_t *timestamps =
		headers ? brealloc(r->channel_timestamp, sizeof(*timestamps) * (size_t)count)
			: NULL;
	if (!headers || !timestamps) {
		r->channels_allocated_in = 0;
		return false;
	}
	r->channel_timestamp = timestamps;

	size_t added = (size_t)(count - r->channels_allocated_in);
	memset(headers + r->channels_allocated_in, 0, sizeof(*headers) * added);
	memset(timestamps + r->channels_allocated_in, 0, sizeof(*timestamps) * added);
	r->channels_allocated_in = count;
	return true;
}

static void release_pending(RTMPSession *r, uint32_t size)
{
	r->in_pending_bytes = r->in_pending_bytes >= size ? r->in_pending_bytes - size : 0;
}

/* A server that breaks the limits gets no further reading: the stream cannot
 * be followed past a message that was not taken in. */
static bool refuse_message(RTMPSession *r, const RTMPMessage *m, const char *why)
{
	RTMP_Log(RTMP_LOGERROR, "%s, refusing message of %u bytes on channel %d: %s",
		 "RTMP_ReadPacket", m->body_size, m->channel, why);
	RTMP_CloseSession(r);
	return false;
}

/* A header that starts a new message on a chunk stream whose previous
 * message is unfinished: that message can never complete, and its body is
 * not the right size for the new one. */
static void drop_unfinished(RTMPSession *r, RTMPMessage *m)
{
	RTMPMessage *stored = r->channels_in[m->channel];
	if (!stored || !stored->body)
		return;
	RTMP_Log(RTMP_LOGWARNING, "%s, dropping unfinished message on channel %d (%u of %u bytes)",
		 "RTMP_ReadPacket", m->channel, stored->bytes_read, stored->body_size);
	release_pending(r, stored->body_size);
	RTMPMessage_Free(stored);
	stored->bytes_read = 0;
	m->body = NULL;
	m->bytes_read = 0;
}

bool RTMP_ReadPacket(RTMPSession *r, RTMPMessage *m)
{
	uint8_t raw[RTMP_MAX_HEADER_SIZE];
	bool owns_body = false;

	RTMP_Log(RTMP_LOGDEBUG2, "%s: fd=%" PRI_SOCKET, "RTMP_ReadPacket", r->sock_buf.socket);

	if (ReadN(r, (char *)raw, 1) != 1) {
		RTMP_Log(RTMP_LOGDEBUG, "%s, failed to read RTMP packet header", "RTMP_ReadPacket");
		return false;
	}
	m->header_type = (raw[0] & 0xc0) >> 6;
	m->channel = raw[0] & 0x3f;
	uint8_t *header = raw + 1;

	if (m->channel == 0) {
		if (ReadN(r, (char *)header, 1) != 1) {
			RTMP_Log(RTMP_LOGERROR, "%s, failed to read RTMP packet header 2nd byte",
				 "RTMP_ReadPacket");
			return false;
		}
		m->channel = 64 + header[0];
		header++;
	} else if (m->channel == 1) {
		if (ReadN(r, (char *)header, 2) != 2) {
			RTMP_Log(RTMP_LOGERROR, "%s, failed to read RTMP packet header 3nd byte",
				 "RTMP_ReadPacket");
			return false;
		}
		m->channel = 64 + header[0] + 256 * header[1];
		RTMP_Log(RTMP_LOGDEBUG, "%s, m_nChannel: %0x", "RTMP_ReadPacket", m->channel);
		header += 2;
	}

	if (!grow_channels_in(r, m->channel))
		return false;

	int size = rtmp_chunk_header_size(m->header_type);
	if (size == 12) {
		m->has_abs_timestamp = true;
	} else if (r->channels_in[m->channel]) {
		*m = *r->channels_in[m->channel];
		m->header_type = (raw[0] & 0xc0) >> 6;
	}
	size--;

	if (size > 0 && ReadN(r, (char *)header, size) != size) {
		RTMP_Log(RTMP_LOGERROR, "%s, failed to read RTMP packet header. type: %x",
			 "RTMP_ReadPacket", raw[0]);
		goto failed;
	}
	int header_len = size + (int)(header - raw);

	if (size >= 3)
		m->timestamp = AMF_GetInt24((const char *)header);
	if (size >= 6) {
		/* A header with a body size starts a new message. */
		drop_unfinished(r, m);
		m->body_size = AMF_GetInt24((const char *)header + 3);
		m->bytes_read = 0;
	}
	if (size >= 7)
		m->packet_type = header[6];
	if (size == 11)
		m->info = (int32_t)((uint32_t)header[7] | ((uint32_t)header[8] << 8) |
				    ((uint32_t)header[9] << 16) | ((uint32_t)header[10] << 24));

	if (size >= 3)
		m->extended_timestamp = m->timestamp == RTMP_TIMESTAMP_EXTENDED;
	if (m->extended_timestamp) {
		if (ReadN(r, (char *)header + size, 4) != 4) {
			RTMP_Log(RTMP_LOGERROR, "%s, failed to read extended timestamp",
				 "RTMP_ReadPacket");
			goto failed;
		}
		/* A 1-byte header repeats the field; the time stays the one
		 * its message started with. */
		if (size >= 3)
			m->timestamp = (uint32_t)AMF_GetInt32((const char *)header + size);
		header_len += 4;
	}

	RTMP_LogHexDump(RTMP_LOGDEBUG2, raw, (unsigned long)header_len);

	if (m->body_size > 0 && !m->body) {
		if (m->body_size > RTMP_MAX_IN_BODY_SIZE)
			return refuse_message(r, m, "message too large");
		if (m->body_size > RTMP_MAX_IN_PENDING_BYTES - r->in_pending_bytes)
			return refuse_message(r, m, "too many unfinished messages");
		if (!RTMPMessage_Alloc(m, m->body_size)) {
			RTMP_Log(RTMP_LOGDEBUG, "%s, failed to allocate packet", "RTMP_ReadPacket");
			return false;
		}
		owns_body = true;
		r->in_pending_bytes += m->body_size;
		m->header_type = (raw[0] & 0xc0) >> 6;
	}

	if (r->in_chunk_size < 1) {
		RTMP_Log(RTMP_LOGERROR, "%s, invalid chunk size %d", "RTMP_ReadPacket",
			 r->in_chunk_size);
		goto failed;
	}
	uint32_t to_read = m->body_size - m->bytes_read;
	uint32_t chunk =
		to_read < (uint32_t)r->in_chunk_size ? to_read : (uint32_t)r->in_chunk_size;
	/* A message without a body (a header-only chunk) has no body pointer
	 * to read into. */
	if (chunk > 0 && ReadN(r, m->body + m->bytes_read, (int)chunk) != (int)chunk) {
		RTMP_Log(RTMP_LOGERROR, "%s, failed to read RTMP packet body. len: %u",
			 "RTMP_ReadPacket", m->body_size);
		goto failed;
	}
	if (chunk)
		RTMP_LogHexDump(RTMP_LOGDEBUG2, (const uint8_t *)m->body + m->bytes_read, chunk);
	m->bytes_read += chunk;

	/* A failed read above may have closed the session, which empties the
	 * tables; they are only touched again from here on. */
	RTMPMessage *stored = r->channels_in[m->channel];
	if (!stored) {
		stored = bzalloc(sizeof(*stored));
		r->channels_in[m->channel] = stored;
	}
	*stored = *m;

	if (m->bytes_read == m->body_size) {
		if (!m->has_abs_timestamp)
			m->timestamp += (uint32_t)r->channel_timestamp[m->channel];
		r->channel_timestamp[m->channel] = (int32_t)m->timestamp;

		stored->body = NULL;
		stored->bytes_read = 0;
		stored->has_abs_timestamp = false;
		/* The body is the caller's now. */
		release_pending(r, m->body_size);
	} else {
		m->body = NULL;
	}
	return true;

failed:
	/* A body this call allocated is freed; one that belongs to the
	 * chunk stream's table stays there (or went with a closed session). */
	if (owns_body) {
		release_pending(r, m->body_size);
		RTMPMessage_Free(m);
	}
	m->body = NULL;
	return false;
}
