#include "link_estimate.h"

#include "dynamic_bitrate.h"
#include "rtmp_stack.h"
#include "rtmp_stream_output.h"

/* In flight beyond what the link's round trip holds at its rate: bytes
 * waiting in the link's own queue. */
static uint64_t queued_in_link(const struct net_link_sample *link)
{
	if (!link->delivery_rate || !link->min_rtt_us)
		return 0;
	uint64_t pipe = link->delivery_rate * link->min_rtt_us / 1000000u;
	return link->in_flight_bytes > pipe ? link->in_flight_bytes - pipe : 0;
}

bool link_read_sample(struct rtmp_stream_output *stream, struct sent_frame_sample *sample)
{
	struct net_link_sample link;
	pthread_mutex_lock(&stream->write_buffer_mutex);
	int error = RTMP_SocketLinkSample(&stream->session, &link);
	uint64_t buffered = stream->write_buffer_used;
	pthread_mutex_unlock(&stream->write_buffer_mutex);

	sample->acked_bytes = 0;
	sample->delivery_rate = 0;
	sample->rate_of_link = false;
	sample->recovering = false;
	sample->backlog_bytes = buffered;
	if (error)
		return false;
	/* 0 means unknown; a connection has acknowledged its SYN at least. */
	if (link.bytes_acked_known)
		sample->acked_bytes = link.bytes_acked;
	sample->delivery_rate = link.delivery_rate;
	/* Data waiting to be sent keeps the link busy: what it delivers then
	 * is its rate. The system's own flag of a measurement taken with too
	 * little to send describes the packet last acknowledged, sent a round
	 * trip ago. */
	bool busy = link.delivery_rate && link.unsent_bytes > 0 && !link.app_limited;
	sample->rate_of_link = busy && !link.in_recovery;
	sample->recovering = busy && link.in_recovery;
	sample->backlog_bytes += link.unsent_bytes + queued_in_link(&link);
	return true;
}
