/* The output's log lines: each names the output it comes from. Works on any
 * record with an `output` field holding the host's output handle. */
#pragma once

#include <util/base.h>

#define stream_log(stream, level, format, ...)                                            \
	blog(level, "[rtmp stream: '%s'] " format, obs_output_get_name((stream)->output), \
	     ##__VA_ARGS__)

#define stream_warn(stream, format, ...) stream_log(stream, LOG_WARNING, format, ##__VA_ARGS__)
#define stream_info(stream, format, ...) stream_log(stream, LOG_INFO, format, ##__VA_ARGS__)
#define stream_debug(stream, format, ...) stream_log(stream, LOG_DEBUG, format, ##__VA_ARGS__)
