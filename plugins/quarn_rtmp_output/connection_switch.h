/*
 * The server's reconnect request (enhanced RTMP): while publishing, the
 * output follows the server's messages (what it otherwise only reads away)
 * for an onStatus "NetConnection.Connect.ReconnectRequest". On one it
 * connects and publishes a second connection to the tcUrl it names
 * (resolved against the current URL; the current one when it names none),
 * with the same stream key, on a thread of its own, while the send thread
 * goes on sending on the old connection. At the first video keyframe after
 * the new connection is published, the send thread ends the old send path
 * (everything written so far leaves), moves the new connection into the
 * session, starts the send path on it, sends onMetaData and the sequence
 * headers, then that keyframe and everything after it, and closes the old
 * connection once the keyframe is out. No packet is lost or sent twice,
 * and the stream neither stops nor waits. A new connection that fails
 * leaves the old one streaming, with a line that says why.
 *
 * The request is heard through server_messages.
 */
#pragma once

#include <obs.h>
#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <util/dstr.h>

#include "rtmp_reconnect_request.h"
#include "rtmp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output;

struct connection_switch {
	/* The send thread's: the connection being made and its thread. */
	bool connecting;
	RTMPSession *next;
	struct dstr next_url;
	pthread_t thread;
	bool thread_joinable;
	volatile bool done;      /* the thread finished; next_ok says how */
	volatile bool next_ok;
	char why[256];           /* a failure's reason */
	/* The old connection, closed once the keyframe went out. */
	RTMPSession *old;
	long switches;
};

/* The send thread, before it sends a packet: starts the new connection on
 * a request, drops one that failed, and switches over at a video keyframe
 * once the new connection is published. False when the switch left no
 * connection to send on. */
bool connection_switch_before_packet(struct rtmp_stream_output *stream,
				     const struct encoder_packet *packet);
/* After a packet was sent: the old connection closes once the keyframe
 * went out on the new one. */
void connection_switch_after_packet(struct rtmp_stream_output *stream);
/* At the send thread's end: a connection still being made is waited for
 * and closed, and so is an old one not closed yet; the server's messages
 * are no longer followed. */
void connection_switch_end(struct rtmp_stream_output *stream);

#ifdef __cplusplus
}
#endif
