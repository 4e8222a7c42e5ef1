/*
 * What the server sends while the client publishes, read without waiting:
 * bytes are pushed in as they arrive (in pieces of any size) and every
 * complete command message comes out to a handler. Used where the client
 * otherwise only throws the server's bytes away, so that a publishing
 * session still hears the server's status messages (its reconnect
 * request).
 *
 * The chunk stream state carries on from the session's own reading of the
 * connection (its chunk size and the last header of each chunk stream);
 * the server's Set Chunk Size is followed. Bodies beyond
 * RTMP_INCOMING_BODY_MAX (media, say) are passed over, not kept; a stream
 * that cannot be followed (a chunk size beyond what the reader keeps, a
 * chunk stream id out of range) makes the reader stop for good.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct RTMPSession;

#define RTMP_INCOMING_STREAMS 64
#define RTMP_INCOMING_BODY_MAX 65536
#define RTMP_INCOMING_CHUNK_MAX 65536

typedef void (*RTMPIncomingHandler)(void *param, uint8_t type, uint32_t stream_id,
				    const char *body, uint32_t size);

typedef struct RTMPIncomingStream {
	bool seen;
	uint8_t type;
	uint32_t length;
	uint32_t stream_id;
	uint32_t timestamp;
	bool extended;  /* the last full header carried an extended timestamp */
	uint32_t got;   /* body bytes of the current message so far */
	char *body;     /* null while passing a large body over */
	bool assembling;
} RTMPIncomingStream;

typedef struct RTMPIncoming {
	uint32_t chunk_size;
	RTMPIncomingStream streams[RTMP_INCOMING_STREAMS];
	char *pending; /* bytes of a chunk not yet whole */
	size_t pending_used;
	size_t pending_capacity;
	bool broken;
	RTMPIncomingHandler handler;
	void *param;
} RTMPIncoming;

/* Starts where the session's own reading left off. */
void RTMPIncoming_Begin(RTMPIncoming *in, const struct RTMPSession *r,
			RTMPIncomingHandler handler, void *param);
void RTMPIncoming_Feed(RTMPIncoming *in, const char *data, size_t size);
void RTMPIncoming_Free(RTMPIncoming *in);

#ifdef __cplusplus
}
#endif
