/* Following the server's messages during publishing. */
#include "server_messages.h"

#include <string.h>

#include <mbedtls/arc4.h>

#include "rtmp_client.h"

bool server_messages_init(struct server_messages *sm)
{
	if (pthread_mutex_init(&sm->mutex, NULL) != 0)
		return false;
	/* Set only once the mutex exists, so in a struct that started zeroed server_messages_free
	   skips the destroy after a failed init. */
	sm->mutex_ready = true;
	return true;
}

void server_messages_free(struct server_messages *sm)
{
	RTMPIncoming_Free(&sm->incoming);
	if (sm->mutex_ready)
		pthread_mutex_destroy(&sm->mutex);
	sm->mutex_ready = false;
}

static void on_message(void *param, uint8_t type, uint32_t stream_id, const char *body,
		       uint32_t size)
{
	struct server_messages *sm = param;
	(void)stream_id;
	/* An AMF3 command carries one format byte in front of AMF0. */
	if (type == RTMP_PACKET_TYPE_FLEX_MESSAGE && size > 0) {
		body++;
		size--;
	} else if (type != RTMP_PACKET_TYPE_INVOKE) {
		return;
	}
	/* Parsed into a local first: a body that is no reconnect request leaves an earlier one
	   untouched, and the lock covers only the copy. */
	RTMPReconnectRequest request;
	if (!RTMP_ReadReconnectRequest(body, size, &request))
		return;
	pthread_mutex_lock(&sm->mutex);
	sm->requested = true;
	sm->request = request;
	pthread_mutex_unlock(&sm->mutex);
}

void server_messages_watch(struct server_messages *sm, const RTMPSession *session)
{
	RTMPIncoming_Begin(&sm->incoming, session, on_message, sm);
	sm->watching = !(session->link.protocol & RTMP_FEATURE_HTTP);
	sm->rc4_in = session->link.rc4_in;
	pthread_mutex_lock(&sm->mutex);
	/* Cleared before the leftover bytes are fed below, since those may themselves hold a request
	   that must survive. */
	sm->requested = false;
	pthread_mutex_unlock(&sm->mutex);
	/* What the session read but did not take yet comes first (the
	 * session deciphers as it takes). */
	if (sm->watching && session->sock_buf.size > 0 && session->sock_buf.start)
		server_messages_note(sm, session->sock_buf.start, (size_t)session->sock_buf.size);
}

void server_messages_stop(struct server_messages *sm)
{
	sm->watching = false;
	/* The cipher belongs to the session, so the pointer is not kept past the connection. */
	sm->rc4_in = NULL;
	RTMPIncoming_Free(&sm->incoming);
}

void server_messages_note(struct server_messages *sm, const char *data, size_t size)
{
	if (!sm->watching)
		return;
	if (!sm->rc4_in) {
		RTMPIncoming_Feed(&sm->incoming, data, size);
		return;
	}
	/* RC4 keeps a running keystream: each byte must pass through once and in order, or all later
	   ones decipher wrongly. 1200 bytes go as 512, 512 and 176. */
	unsigned char plain[512];
	while (size > 0) {
		size_t n = size < sizeof(plain) ? size : sizeof(plain);
		mbedtls_arc4_crypt(sm->rc4_in, n, (const unsigned char *)data, plain);
		RTMPIncoming_Feed(&sm->incoming, (const char *)plain, n);
		data += n;
		size -= n;
	}
}

/* Reads and clears the flag under one lock, so a request arriving meanwhile is not lost; without
   one, out stays unwritten. */
bool server_messages_take_request(struct server_messages *sm, RTMPReconnectRequest *out)
{
	pthread_mutex_lock(&sm->mutex);
	bool requested = sm->requested;
	if (requested)
		*out = sm->request;
	sm->requested = false;
	pthread_mutex_unlock(&sm->mutex);
	return requested;
}
