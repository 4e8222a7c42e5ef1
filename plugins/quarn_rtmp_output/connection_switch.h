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

/* Where the connection being made stands, between its thread and the send
 * thread (changed with atomics). */
enum connection_attempt_state {
	CONNECTION_ATTEMPT_RUNNING,
	CONNECTION_ATTEMPT_DONE,      /* the thread finished; next_ok says how */
	CONNECTION_ATTEMPT_ABANDONED, /* the stream ended first: the thread
				       * closes its connection itself */
};

struct connection_switch {
	/* The send thread's: the connection being made and its thread. Once
	 * abandoned, `next` is the thread's, and `next_url` (which its link
	 * points into) stays until the thread is joined (by the next start, or
	 * at destroy). */
	bool connecting;
	RTMPSession *next;
	struct dstr next_url;
	pthread_t thread;
	bool thread_joinable;
	int state;               /* enum connection_attempt_state */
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
/* At the send thread's end: an old connection not closed yet is closed, and
 * the server's messages are no longer followed. A connection still being
 * made is not waited for (a stop must not wait up to "connect_timeout_sec"
 * for it): its thread is left to close it when its attempt ends, without
 * publishing there. */
void connection_switch_end(struct rtmp_stream_output *stream);
/* Before the output's record is used for another stream: waits for an
 * abandoned attempt's thread (destroy joins it as it joins the others). */
void connection_switch_join(struct rtmp_stream_output *stream);

#ifdef __cplusplus
}
#endif
