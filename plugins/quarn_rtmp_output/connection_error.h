/* The host's last-error text from the RTMP session's last error code. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output;

/* Sets the output's last-error text when the session's last_error_code is
 * one the user has a text for; leaves it unchanged otherwise. */
void map_connection_error(struct rtmp_stream_output *stream);

#ifdef __cplusplus
}
#endif
