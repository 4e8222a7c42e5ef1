/* Ending a session: unpublish and delete the streams while the connection is
 * up, close TLS and the socket, and forget everything that belonged to the
 * connection. Safe to call on a closed session. Also the socket loop's
 * abort of a lost connection. */
#include "rtmp_stack.h"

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
	int count =
		r->link.stream_count < RTMP_MAX_STREAMS ? r->link.stream_count : RTMP_MAX_STREAMS;

	/* Every id is cleared before anything is sent, so that a close that
	 * runs again finds nothing left to unpublish. */
	int32_t ids[RTMP_MAX_STREAMS];
	for (int i = 0; i < count; i++) {
		ids[i] = r->link.streams[i].id;
		if (ids[i] > 0)
			r->link.streams[i].id = 0;
	}
	/* The closing commands of every stream go out together. */
	RTMP_HoldOutput(r);
	for (int i = 0; i < count && !r->link_lost; i++) {
		if (ids[i] <= 0)
			continue;
		if (publishing)
			SendCmd_FCUnpublish(r, i);
		SendCmd_deleteStream(r, ids[i]);
	}
	RTMP_FlushOutput(r);
}

void RTMP_CloseSession(RTMPSession *r)
{
	if (RTMP_SocketOpen(r)) {
		if (!r->link_lost)
			unpublish_streams(r);
		/* The stack closes from the top: the tunnel's close request,
		 * TLS's close notify, then the socket, which after publishing
		 * waits for the server to close its side. */
		r->sock_buf.linger_on_close = r->playing && !r->link_lost;
		RTMP_StackClose(r);
	}
	RTMP_TLS_Free(&r->sock_buf);
	r->stack.send_path = NULL;
	r->stack.top = NULL;
	r->stack.receive_from = NULL;
	r->link_lost = false;
	r->streams_prepared = 0;
	RTMP_OutRelease(r);
	bfree(r->tunnel_out.data);
	memset(&r->tunnel_out, 0, sizeof(r->tunnel_out));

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

/* Here rather than with the stack's assembly: it frees the TLS state,
 * which the layers under it must not reach up for. */
void RTMP_StackAbort(RTMPSession *r)
{
	RTMP_TLS_Free(&r->sock_buf);
	r->sock_buf.linger_on_close = false;
	if (r->sock_buf.socket != INVALID_SOCKET) {
		SOCKET s = r->sock_buf.socket;
		r->sock_buf.socket = INVALID_SOCKET;
		closesocket(s);
	}
}
