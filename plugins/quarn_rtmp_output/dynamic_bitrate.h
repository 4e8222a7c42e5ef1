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
/* A lowering goes this far below the estimate (in percent of it), so that
 * what queued up while the link was short drains instead of staying. */
#define DBR_LOWER_TO_PERCENT 95
/* For this long after a lowering, queued video with an estimate that shows
 * the link carrying more than the lowering assumed revises it upwards. */
#define DBR_REVISE_WINDOW_NS 10000000000ULL
/* ... when the revision is at least this share (percent) above it. */
#define DBR_REVISE_MIN_PERCENT 5
/* Lowered bitrates are a multiple of this. */
#define DBR_LOWER_GRANULARITY_KBPS 10

/* One sent packet as the estimate remembers it. */
struct sent_frame_sample {
	uint64_t send_beg_ns;
	uint64_t send_end_ns;
	size_t size;
	/* The connection's bytes the server had acknowledged right after the
	 * write; 0 when unknown. */
	uint64_t acked_bytes;
};

struct dynamic_bitrate {
	obs_output_t *output; /* its video encoder is changed; names the logs */
	uint64_t (*clock_ns)(void);

	pthread_mutex_t mutex; /* the window, the estimate and the lowering */
	bool mutex_ready;
	struct circlebuf window; /* struct sent_frame_sample records */
	size_t window_bytes;
	uint64_t raise_deadline_ns; /* 0 = no raise planned */
	int32_t audio_bitrate_kbps;
	int32_t estimate_kbps;    /* 0 = no estimate */
	bool estimate_from_acks;  /* made from acknowledged bytes, not sizes */
	uint64_t window_start_ns; /* where the estimate's measurement begins */
	int32_t configured_kbps;
	int32_t previous_kbps; /* before the last raise; 0 = none */
	int32_t current_kbps;
	int32_t step_kbps;
	uint64_t lowered_at_ns; /* the last lowering by estimate; 0 = none */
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

/* After each packet write of the send thread; takes the mutex. The rate
 * is what the server acknowledged over the window where both its ends know
 * it, else the sizes of the packets written over it: the first counts what
 * the link carried, the second also what the system's buffers took in. */
void record_sent_frame(struct dynamic_bitrate *dbr, const struct sent_frame_sample *sample);
/* At an arriving video packet: the next raise step when it is due. */
void dbr_try_raise(struct dynamic_bitrate *dbr);
/* Queued video past the trigger: a little below the estimate at once, or
 * undo the last raise; takes the mutex; true when the bitrate changed. A
 * lowering that undoes a raise waits twice as long before the next raise.
 * Shortly after a lowering, an estimate made wholly after it while video
 * still queues (the link is busy, so it is the link's rate) that shows the
 * link carrying clearly more revises the lowering upwards to just below
 * it. */
bool dbr_try_lower(struct dynamic_bitrate *dbr);
/* Writes the current bitrate into the video encoder's "bitrate". */
void apply_encoder_bitrate(struct dynamic_bitrate *dbr);
/* End of a stream: the encoder goes back to the configured bitrate. */
void dynamic_bitrate_restore(struct dynamic_bitrate *dbr);

#ifdef __cplusplus
}
#endif
