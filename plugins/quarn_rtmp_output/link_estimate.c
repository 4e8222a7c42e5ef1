#include "link_estimate.h"

#include "dynamic_bitrate.h"

#include <util/platform.h>
#include "rtmp_stack.h"
#include "rtmp_stream_output.h"

/* A round trip this much (and a quarter) over the smallest one means data
 * queues in front of the link: more than acknowledgements held back by the
 * peer, or a scheduler's hiccup, add. */
#define QUEUEING_MIN_US 10000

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
	/* 0 means unknown; a connection has acknowledged its SYN at least.
	 * What the peer holds out of order counts as delivered: while lost
	 * data is recovered the acknowledgements stall, the delivery not. */
	if (link.bytes_acked_known)
		sample->acked_bytes = link.bytes_acked + link.sacked_bytes;
	sample->delivery_rate = link.delivery_rate;
	/* The link is kept busy while data queues in front of it (the round
	 * trip has grown past the smallest one), or while data waits to be
	 * sent and the network holds the sender back: what it delivers then
	 * is its rate. (The system's own flag of a measurement taken with too
	 * little to send is no help here: it belongs to the measurement the
	 * system keeps, which may be the highest of those taken long ago on a
	 * faster link.) */
	bool queueing = link.min_rtt_us &&
			link.rtt_us > link.min_rtt_us + link.min_rtt_us / 4 + QUEUEING_MIN_US;
	bool busy = link.delivery_rate &&
		    (queueing || (link.unsent_bytes > 0 && link.window_full));
	/* Through a fast recovery the count above goes on; after a time-out
	 * nothing is delivered until the retransmission is. */
	sample->rate_of_link = busy && !link.timed_out;
	sample->recovering = busy && link.in_recovery;
	sample->backlog_bytes += link.unsent_bytes + queued_in_link(&link);
	return true;
}

bool link_read_by_send_thread(const struct rtmp_stream_output *stream)
{
	return !stream->new_socket_loop_enabled;
}

void link_note_reading(struct rtmp_stream_output *stream)
{
	if (!dynamic_bitrate_enabled(&stream->dbr))
		return;
	struct sent_frame_sample reading = {0};
	reading.send_end_ns = os_gettime_ns();
	if (link_read_sample(stream, &reading))
		dynamic_bitrate_note_link(&stream->dbr, &reading);
}
