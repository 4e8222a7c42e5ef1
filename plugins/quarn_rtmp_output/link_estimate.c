/*
 * Passes on the session socket's acknowledged byte count, flattening a failed query to 0.
 */
#include "link_estimate.h"

#include "rtmp_stack.h"
#include "rtmp_stream_output.h"

uint64_t link_bytes_acked(struct rtmp_stream_output *stream)
{
	uint64_t acked = 0;
	if (RTMP_SocketBytesAcked(&stream->session, &acked) != 0)
		return 0;
	return acked;
}
