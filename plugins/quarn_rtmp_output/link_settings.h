/* How a connection of the stream output is set up before it connects: the
 * same for the connect thread's connections and for the one a server's
 * reconnect request asks for. */
#pragma once

#include <stdbool.h>

#include "rtmp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output;

/* Sets a session's link up for a connection to url from the stream's
 * settings (credentials, flash version, bind address, chunk size); false
 * when the URL is not accepted. The stream table and the negotiation are
 * the caller's. */
bool apply_link_settings(struct rtmp_stream_output *stream, RTMPSession *session, const char *url);

#ifdef __cplusplus
}
#endif
