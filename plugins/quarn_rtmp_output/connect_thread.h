/* The connect thread: settings, connection, publishing and the start of the
 * send thread, away from the host's threads. */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output;

void *connect_thread(void *data);
bool load_stream_settings(struct rtmp_stream_output *stream);
int connect_and_publish(struct rtmp_stream_output *stream);
void map_connection_error(struct rtmp_stream_output *stream);

#ifdef __cplusplus
}
#endif
