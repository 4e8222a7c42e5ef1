/* Dynamic bitrate: lower the video encoder's bitrate to what the link
 * carries instead of dropping frames, and raise it back step by step.
 *
 * The state is fed by the send thread (record_sent_frame) and by the packet
 * queue's congestion checks, to which it listens (dynamic_bitrate_listener);
 * it changes the encoder through the host. */
#pragma once

#include <obs-module.h>
#include <util/circlebuf.h>

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "link_rate_filter.h"
#include "packet_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Queued video of at least this much triggers a lowering. */
#define DBR_TRIGGER_USEC 200000
/* Wait after a change before the next raise. */
#define DBR_RAISE_WAIT_NS 30000000000ULL
#define DBR_WINDOW_SPAN_MS 2000
#define DBR_MIN_ESTIMATE_SPAN_MS 1000
#define DBR_MIN_KBPS 50
/* Lowered bitrates are a multiple of this. */
#define DBR_LOWER_GRANULARITY_KBPS 10
/* What the link carries is used less this share (percent), so that the
 * stream leaves the link's queue empty instead of just not growing it. */
#define DBR_LINK_MARGIN_PERCENT 3
/* A lowering takes what queued up out of the bitrate over this long, so
 * that the lag it made drains ... */
#define DBR_DRAIN_MS 5000
/* ... but never more than this share (percent) of what the link carries. */
#define DBR_DRAIN_MAX_PERCENT 10
/* Drained: queued video below this span, and the bytes written but not yet
 * through the link below this much of the link's time. */
#define DBR_DRAINED_USEC 50000
#define DBR_DRAINED_BACKLOG_MS 100
/* A link rate measured this recently caps a raise at what the link carries;
 * a raise the link had no room for is tried again this much later. */
#define DBR_LINK_FRESH_NS 5000000000ULL
/* ... as does what the link carried over the times it was kept busy within
 * this long (a stream below the link's rate fills it at keyframes). */
#define DBR_LINK_SEEN_NS 10000000000ULL

/* One sent packet as the estimate remembers it. */
struct sent_frame_sample {
	uint64_t send_beg_ns;
	uint64_t send_end_ns;
	size_t size;
	/* The connection's TCP state right after the write (link_estimate.h):
	 * the bytes the server had acknowledged, also out of order (0 =
	 * unknown); the latest
	 * delivery rate in bytes per second (0 = unknown); whether the link
	 * was measured (data queued in front of it, or waited to be sent with
	 * the network holding the sender back, and no retransmission timed
	 * out), and whether that was while lost data was recovered; the
	 * bytes
	 * written that have not come through the link yet (in the path, in
	 * the system's send buffer, and queued inside the link beyond what
	 * its round trip holds). */
	uint64_t acked_bytes;
	uint64_t delivery_rate;
	bool rate_of_link;
	uint64_t backlog_bytes;
	bool recovering;
};

struct dynamic_bitrate {
	obs_output_t *output; /* its video encoder is changed; names the logs */
	uint64_t (*clock_ns)(void);

	pthread_mutex_t mutex; /* the window, the estimate and the lowering */
	bool mutex_ready;
	struct circlebuf window; /* struct sent_frame_sample records */
	size_t window_bytes;
	struct link_rate_filter link_rate;
	uint64_t raise_deadline_ns; /* 0 = no raise planned */
	int32_t audio_bitrate_kbps;
	int32_t estimate_kbps;  /* 0 = no estimate */
	bool estimate_from_sizes; /* from the sizes written, not the link */
	uint64_t backlog_bytes; /* of the newest sample */
	int32_t configured_kbps;
	int32_t previous_kbps; /* before the last raise; 0 = none */
	int32_t current_kbps;
	int32_t step_kbps;
	/* The queued video's span at the last congestion check. */
	int64_t queued_usec;
	/* A lowering took a drain off what the link carries: once drained,
	 * the bitrate goes back up to this; 0 = none. */
	int32_t drained_kbps;
	uint64_t lowered_at_ns; /* of that lowering */
	bool enabled;
};

bool dynamic_bitrate_init(struct dynamic_bitrate *dbr, obs_output_t *output);
void dynamic_bitrate_free(struct dynamic_bitrate *dbr);

/* Where "now" comes from (the host clock unless a test sets another). */
void dynamic_bitrate_set_clock(struct dynamic_bitrate *dbr, uint64_t (*clock_ns)(void));

/* A new session: the configured video and audio bitrates; the window and
 * estimate start empty, no raise is planned. The bitrate before the last
 * raise is kept. */
void dynamic_bitrate_begin(struct dynamic_bitrate *dbr, bool enabled, int32_t configured_kbps,
			   int32_t audio_bitrate_kbps);

bool dynamic_bitrate_enabled(const struct dynamic_bitrate *dbr);
int32_t dynamic_bitrate_current_kbps(const struct dynamic_bitrate *dbr);
int32_t dynamic_bitrate_configured_kbps(const struct dynamic_bitrate *dbr);
int32_t dynamic_bitrate_previous_kbps(const struct dynamic_bitrate *dbr);
/* The host-clock time of the next raise; 0 when none is planned. */
uint64_t dynamic_bitrate_raise_deadline_ns(const struct dynamic_bitrate *dbr);
int32_t dynamic_bitrate_estimate_kbps(struct dynamic_bitrate *dbr);
/* Samples and bytes in the measurement window. */
size_t dynamic_bitrate_window_samples(struct dynamic_bitrate *dbr);
size_t dynamic_bitrate_window_bytes(struct dynamic_bitrate *dbr);

/* The listener the packet queue tells of its congestion checks. */
struct packet_queue_listener dynamic_bitrate_listener(struct dynamic_bitrate *dbr);

/* After each packet write of the send thread; takes the mutex. Where the
 * system measures delivery rates, the link's rate is what the server
 * acknowledged over the last two seconds while the link was kept busy
 * (link_rate_filter.h: times the sender had too little to keep the link
 * busy, or recovered lost data, say nothing of it); elsewhere what the
 * server acknowledged over the last second, else the sizes of the packets
 * written over the window. The estimate is that rate less the audio. */
void record_sent_frame(struct dynamic_bitrate *dbr, const struct sent_frame_sample *sample);
/* A reading of the link's state (send_end_ns its time, the link's fields
 * of a sample) taken by the thread that writes into the socket, where that
 * is not the send thread: it sees the link as the bytes leave, the send
 * thread only when the write buffer lets it write. Takes the mutex. */
void dynamic_bitrate_note_link(struct dynamic_bitrate *dbr, const struct sent_frame_sample *reading);
/* At an arriving video packet: the next raise step when it is due. A link
 * rate measured recently caps the step at what the link carries; a raise
 * that could only fill the link's queue is not made, and is tried again
 * once that rate is no longer recent. */
void dbr_try_raise(struct dynamic_bitrate *dbr);
/* Queued video past the trigger: an estimate below the bitrate lowers it to
 * what the link carries less what the queue must drain; otherwise the last
 * raise is undone. Takes the mutex; true when the bitrate changed. A
 * lowering that undoes a raise waits twice as long before the next raise. */
bool dbr_try_lower(struct dynamic_bitrate *dbr);
/* At an arriving video packet: once what a lowering set out to drain is
 * gone, the bitrate goes back up to what the link carries ("bitrate revised
 * to"), as it was seen while the queue drained where it was. Takes the
 * mutex; true when the bitrate changed. */
bool dbr_check_drained(struct dynamic_bitrate *dbr);
/* Writes the current bitrate into the video encoder's "bitrate". */
void apply_encoder_bitrate(struct dynamic_bitrate *dbr);
/* End of a stream: the encoder goes back to the configured bitrate. */
void dynamic_bitrate_restore(struct dynamic_bitrate *dbr);

#ifdef __cplusplus
}
#endif
