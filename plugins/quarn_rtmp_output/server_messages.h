/*
 * What the server says while the output publishes. The output otherwise
 * only reads the server's bytes away; here they are followed as messages
 * (on RTMP, RTMPS and RTMPE connections, the last deciphered on the way;
 * a tunnelled connection's bytes are read away unparsed) so that the server's
 * reconnect request is heard. The thread that reads the socket (the send
 * thread, or the socket thread with the socket loop) feeds the bytes in;
 * the send thread takes a request out.
 */
#pragma once

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>

#include "rtmp_incoming.h"
#include "rtmp_reconnect_request.h"
#include "rtmp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

struct server_messages {
	pthread_mutex_t mutex; /* guards requested and request */
	bool mutex_ready;
	RTMPIncoming incoming;
	bool watching;
	/* An encrypted connection's receiving cipher (its session's): what is
	 * read away below it is still enciphered. */
	void *rc4_in;
	bool requested;
	RTMPReconnectRequest request;
};

bool server_messages_init(struct server_messages *sm);
void server_messages_free(struct server_messages *sm);

/* At each publishing connection, before its send path begins: the
 * session's messages are followed from where its own reading left off; a
 * request not taken yet is dropped. */
void server_messages_watch(struct server_messages *sm, const RTMPSession *session);
/* Stops following (the connection ends). */
void server_messages_stop(struct server_messages *sm);
/* Bytes read from the server. */
void server_messages_note(struct server_messages *sm, const char *data, size_t size);
/* The latest reconnect request, once. */
bool server_messages_take_request(struct server_messages *sm, RTMPReconnectRequest *out);

#ifdef __cplusplus
}
#endif
