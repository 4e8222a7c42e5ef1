/* The connect thread: settings, connection, publishing and the start of the
 * send thread, away from the host's threads. */
#pragma once

#include <stdbool.h>

#include "rtmp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output;

void *connect_thread(void *data);
bool load_stream_settings(struct rtmp_stream_output *stream);
int connect_and_publish(struct rtmp_stream_output *stream);
void map_connection_error(struct rtmp_stream_output *stream);
/* Sets a session's link up for a connection to url from the stream's
 * settings (credentials, flash version, bind address, chunk size); false
 * when the URL is not accepted. The stream table and the negotiation are
 * the caller's. */
bool apply_link_settings(struct rtmp_stream_output *stream, RTMPSession *session, const char *url);

#ifdef __cplusplus
}
#endif
