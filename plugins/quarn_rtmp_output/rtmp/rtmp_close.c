/* Ending a session: unpublish and delete the streams while the connection is
 * up, close TLS and the socket, and forget everything that belonged to the
 * connection. Safe to call on a closed session. */
#include "rtmp_client.h"

#include <string.h>

#include <util/bmem.h>
#include <util/platform.h>

static void free_message_table(RTMPMessage **table, int count, bool with_bodies)
{
	if (!table)
		return;
	for (int i = 0; i < count; i++) {
		if (!table[i])
			continue;
		if (with_bodies)
			RTMPMessage_Free(table[i]);
		bfree(table[i]);
	}
	bfree(table);
}

static void unpublish_streams(RTMPSession *r)
{
	bool publishing = (r->link.protocol & RTMP_FEATURE_WRITE) != 0;
	int count = r->link.stream_count < RTMP_MAX_STREAMS ? r->link.stream_count
							     : RTMP_MAX_STREAMS;

	/* Every id is cleared before anything is sent: a send that fails
	 * closes the session from inside, and that nested close must find
	 * nothing left to unpublish. */
	int32_t ids[RTMP_MAX_STREAMS];
	for (int i = 0; i < count; i++) {
		ids[i] = r->link.streams[i].id;
		if (ids[i] > 0)
			r->link.streams[i].id = 0;
	}
	for (int i = 0; i < count && RTMP_SocketOpen(r); i++) {
		if (ids[i] <= 0)
			continue;
		if (publishing)
			SendCmd_FCUnpublish(r, i);
		if (RTMP_SocketOpen(r))
			SendCmd_deleteStream(r, ids[i]);
	}
}

/* How long closing waits for the server to close its side. */
#define CLOSE_LINGER_MS 1000

/* Closing a socket while the server still sends (a reply to the closing
 * commands, an acknowledgement) makes the system reset the connection, and
 * a reset makes the server drop what it has received but not yet read: the
 * end of the stream. So a session that has published ends its side first,
 * reads away what the server still sends until the server closes or
 * CLOSE_LINGER_MS pass, and only then closes the socket. */
static void close_socket(SOCKET s, bool published)
{
	char scratch[4096];
	uint64_t deadline = os_gettime_ns() / 1000000 + CLOSE_LINGER_MS;

	if (published && ws_shutdown(s, SD_SEND) == 0) {
		for (;;) {
			uint64_t now = os_gettime_ns() / 1000000;
			if (now >= deadline)
				break;
			int ready = ws_wait_readable(s, (int)(deadline - now));
			if (ready <= 0)
				break;
			int n = ws_recv(s, scratch, (int)sizeof(scratch), 0);
			if (n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK))
				break;
		}
	}
	closesocket(s);
}

void RTMP_CloseSession(RTMPSession *r)
{
	if (RTMP_SocketOpen(r)) {
		unpublish_streams(r);
		if (RTMP_SocketOpen(r) && r->client_id.len > 0) {
			static const char zero = 0;
			HTTPTunnel_Post(r, RTMPT_CLOSE, &zero, 1);
		}
		if (RTMP_SocketOpen(r)) {
			RTMP_TLS_Close(&r->sock_buf);
			close_socket(r->sock_buf.socket, r->playing);
		}
	}

	for (int i = 0; i < RTMP_MAX_STREAMS; i++)
		r->link.streams[i].id = -1;
	r->sock_buf.socket = INVALID_SOCKET;
	r->sock_buf.size = 0;
	r->sock_buf.start = r->sock_buf.buf;
	r->bw_check_counter = 0;
	r->bytes_in = 0;
	r->bytes_in_acked = 0;

	r->write_packet.bytes_read = 0;
	RTMPMessage_Free(&r->write_packet);

	free_message_table(r->channels_in, r->channels_allocated_in, true);
	free_message_table(r->channels_out, r->channels_allocated_out, false);
	bfree(r->channel_timestamp);
	r->channels_in = NULL;
	r->channels_out = NULL;
	r->channel_timestamp = NULL;
	r->channels_allocated_in = 0;
	r->channels_allocated_out = 0;
	r->in_pending_bytes = 0;

	for (int i = 0; i < r->num_calls; i++)
		bfree(r->method_calls[i].name);
	bfree(r->method_calls);
	r->method_calls = NULL;
	r->num_calls = 0;
	r->num_invokes = 0;

	r->playing = false;
	r->link.playing_streams = 0;
	r->msg_counter = 0;
	r->resp_len = 0;
	r->unacked = 0;
	r->polling = 0;
	bfree((char *)r->client_id.val);
	r->client_id = (AmfString){0};

	memset(&r->bind_addr, 0, sizeof(r->bind_addr));
	r->bind_addr_len = 0;
	r->custom_send_enabled = false;
	r->custom_send_fn = NULL;
	r->custom_send_param = NULL;

	bool publishing = (r->link.protocol & RTMP_FEATURE_WRITE) != 0;
	if (!publishing || (r->link.auth_state & RTMP_AUTH_FINAL_CLEANUP)) {
		for (int i = 0; i < r->link.stream_count && i < RTMP_MAX_STREAMS; i++) {
			bfree((char *)r->link.streams[i].name.val);
			r->link.streams[i].name.val = NULL;
			r->link.streams[i].name.len = 0;
		}
		r->link.stream_count = 0;
		r->link.cur_stream_index = 0;
	}
	if (publishing && (r->link.auth_state & RTMP_AUTH_OWNS_URL_TEXTS) &&
	    (r->link.auth_state & RTMP_AUTH_FINAL_CLEANUP)) {
		bfree((char *)r->link.app.val);
		bfree((char *)r->link.tc_url.val);
		r->link.app = (AmfString){0};
		r->link.tc_url = (AmfString){0};
		r->link.auth_state &= ~RTMP_AUTH_OWNS_URL_TEXTS;
	}
}
