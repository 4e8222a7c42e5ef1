#include "dynamic_bitrate.h"

#include <util/platform.h>

#include "output_log.h"

bool dynamic_bitrate_init(struct dynamic_bitrate *dbr, obs_output_t *output)
{
	dbr->output = output;
	dbr->clock_ns = os_gettime_ns;
	if (pthread_mutex_init(&dbr->mutex, NULL) != 0)
		return false;
	dbr->mutex_ready = true;
	return true;
}

void dynamic_bitrate_free(struct dynamic_bitrate *dbr)
{
	circlebuf_free(&dbr->window);
	if (dbr->mutex_ready)
		pthread_mutex_destroy(&dbr->mutex);
	dbr->mutex_ready = false;
}

void dynamic_bitrate_set_clock(struct dynamic_bitrate *dbr, uint64_t (*clock_ns)(void))
{
	dbr->clock_ns = clock_ns ? clock_ns : os_gettime_ns;
}

void dynamic_bitrate_begin(struct dynamic_bitrate *dbr, bool enabled, int32_t configured_kbps,
			   int32_t audio_bitrate_kbps)
{
	pthread_mutex_lock(&dbr->mutex);
	circlebuf_free(&dbr->window);
	dbr->window_bytes = 0;
	dbr->estimate_kbps = 0;
	dbr->estimate_from_acks = false;
	dbr->window_start_ns = 0;
	pthread_mutex_unlock(&dbr->mutex);

	dbr->audio_bitrate_kbps = audio_bitrate_kbps;
	dbr->configured_kbps = configured_kbps;
	dbr->current_kbps = configured_kbps;
	dbr->step_kbps = configured_kbps / 10;
	dbr->raise_deadline_ns = 0;
	dbr->lowered_at_ns = 0;
	dbr->enabled = enabled;
}

bool dynamic_bitrate_enabled(const struct dynamic_bitrate *dbr)
{
	return dbr->enabled;
}

int32_t dynamic_bitrate_current_kbps(const struct dynamic_bitrate *dbr)
{
	return dbr->current_kbps;
}

int32_t dynamic_bitrate_configured_kbps(const struct dynamic_bitrate *dbr)
{
	return dbr->configured_kbps;
}

int32_t dynamic_bitrate_previous_kbps(const struct dynamic_bitrate *dbr)
{
	return dbr->previous_kbps;
}

uint64_t dynamic_bitrate_raise_deadline_ns(const struct dynamic_bitrate *dbr)
{
	return dbr->raise_deadline_ns;
}

int32_t dynamic_bitrate_estimate_kbps(struct dynamic_bitrate *dbr)
{
	pthread_mutex_lock(&dbr->mutex);
	int32_t estimate = dbr->estimate_kbps;
	pthread_mutex_unlock(&dbr->mutex);
	return estimate;
}

size_t dynamic_bitrate_window_samples(struct dynamic_bitrate *dbr)
{
	pthread_mutex_lock(&dbr->mutex);
	size_t samples = dbr->window.size / sizeof(struct sent_frame_sample);
	pthread_mutex_unlock(&dbr->mutex);
	return samples;
}

size_t dynamic_bitrate_window_bytes(struct dynamic_bitrate *dbr)
{
	pthread_mutex_lock(&dbr->mutex);
	size_t bytes = dbr->window_bytes;
	pthread_mutex_unlock(&dbr->mutex);
	return bytes;
}

/* The newest sample at least the estimate's minimum span before `newest`,
 * or the oldest when none is. */
static struct sent_frame_sample ack_reference(const struct dynamic_bitrate *dbr,
					      const struct sent_frame_sample *newest,
					      const struct sent_frame_sample *oldest)
{
	uint64_t span_ns = DBR_MIN_ESTIMATE_SPAN_MS * 1000000ULL;
	size_t count = dbr->window.size / sizeof(struct sent_frame_sample);
	for (size_t i = count; i-- > 0;) {
		const struct sent_frame_sample *sample = circlebuf_data(
			(struct circlebuf *)&dbr->window, i * sizeof(struct sent_frame_sample));
		if (sample->send_end_ns + span_ns <= newest->send_end_ns)
			return *sample;
	}
	return *oldest;
}

/* Bytes per second over the window, up to `newest`. What
 * the server acknowledged is taken over the last second only: the link's
 * rate is what it carries now, and a link that just fell is seen at once,
 * not after two seconds of mixing in what it carried before. Where an end
 * does not know, the sizes written over the whole window make it. */
static uint64_t window_rate(const struct dynamic_bitrate *dbr,
			    const struct sent_frame_sample *reference,
			    const struct sent_frame_sample *newest, uint64_t span_ms,
			    bool *from_acks)
{
	*from_acks = reference->acked_bytes != 0 && newest->acked_bytes > reference->acked_bytes &&
		     newest->send_end_ns > reference->send_end_ns;
	if (*from_acks)
		return (newest->acked_bytes - reference->acked_bytes) * 1000000000ULL /
		       (newest->send_end_ns - reference->send_end_ns);
	return (uint64_t)dbr->window_bytes * 1000 / span_ms;
}

void record_sent_frame(struct dynamic_bitrate *dbr, const struct sent_frame_sample *sample)
{
	pthread_mutex_lock(&dbr->mutex);
	circlebuf_push_back(&dbr->window, sample, sizeof(*sample));
	dbr->window_bytes += sample->size;

	struct sent_frame_sample oldest;
	circlebuf_peek_front(&dbr->window, &oldest, sizeof(oldest));

	uint64_t span_ms = (sample->send_end_ns - oldest.send_beg_ns) / 1000000;
	if (span_ms >= DBR_WINDOW_SPAN_MS) {
		dbr->window_bytes -= oldest.size;
		circlebuf_pop_front(&dbr->window, NULL, sizeof(oldest));
	}

	bool from_acks = false;
	struct sent_frame_sample reference = ack_reference(dbr, sample, &oldest);
	uint64_t rate = span_ms >= DBR_MIN_ESTIMATE_SPAN_MS
				? window_rate(dbr, &reference, sample, span_ms, &from_acks)
				: 0;
	int32_t estimate = (int32_t)(rate * 8 / 1000);
	if (estimate != 0) {
		estimate -= dbr->audio_bitrate_kbps;
		if (estimate < DBR_MIN_KBPS)
			estimate = DBR_MIN_KBPS;
	}
	dbr->estimate_kbps = estimate;
	dbr->estimate_from_acks = from_acks;
	dbr->window_start_ns = from_acks ? reference.send_end_ns : 0;
	pthread_mutex_unlock(&dbr->mutex);
}

void dbr_try_raise(struct dynamic_bitrate *dbr)
{
	uint64_t now = dbr->clock_ns();
	if (dbr->raise_deadline_ns == 0 || now < dbr->raise_deadline_ns)
		return;

	dbr->raise_deadline_ns = 0;
	dbr->previous_kbps = dbr->current_kbps;
	dbr->current_kbps += dbr->step_kbps;

	if (dbr->current_kbps >= dbr->configured_kbps) {
		dbr->current_kbps = dbr->configured_kbps;
		stream_info(dbr, "bitrate increased to: %ld, done", (long)dbr->current_kbps);
	} else {
		dbr->raise_deadline_ns = now + DBR_RAISE_WAIT_NS;
		stream_info(dbr, "bitrate increased to: %ld, waiting", (long)dbr->current_kbps);
	}
	apply_encoder_bitrate(dbr);
}

/* A little below the estimate, so that what queued up drains. */
static int32_t below_estimate(int32_t estimate_kbps)
{
	int32_t kbps = (int32_t)((int64_t)estimate_kbps * DBR_LOWER_TO_PERCENT / 100);
	kbps = kbps / DBR_LOWER_GRANULARITY_KBPS * DBR_LOWER_GRANULARITY_KBPS;
	return kbps < DBR_MIN_KBPS ? DBR_MIN_KBPS : kbps;
}

/* The revision of a recent lowering that the estimate allows; 0 = none. */
static int32_t revised_lowering(const struct dynamic_bitrate *dbr, uint64_t now)
{
	/* Only a measurement of the link since the lowering counts: one that
	 * reaches back before it mixes in what the link carried then. */
	if (!dbr->estimate_from_acks || dbr->lowered_at_ns == 0 ||
	    dbr->window_start_ns < dbr->lowered_at_ns ||
	    now - dbr->lowered_at_ns > DBR_REVISE_WINDOW_NS)
		return 0;
	int32_t revised = below_estimate(dbr->estimate_kbps);
	if (revised > dbr->configured_kbps)
		revised = dbr->configured_kbps;
	int64_t least = (int64_t)dbr->current_kbps * (100 + DBR_REVISE_MIN_PERCENT) / 100;
	return revised >= least ? revised : 0;
}

bool dbr_try_lower(struct dynamic_bitrate *dbr)
{
	int32_t lowered;
	bool changed = false;
	/* The last change was a raise, and the link did not take it. */
	bool raise_undone = dbr->previous_kbps != 0;
	uint64_t now = dbr->clock_ns();

	pthread_mutex_lock(&dbr->mutex);
	if (dbr->estimate_kbps != 0 && dbr->estimate_kbps < dbr->current_kbps) {
		/* Sizes of written packets say little once the encoder sends
		 * less: the next estimate starts afresh. What the server
		 * acknowledged does not depend on it, so that window stays and
		 * a link that gets slower still is followed at once. */
		if (!dbr->estimate_from_acks) {
			dbr->window_bytes = 0;
			circlebuf_free(&dbr->window);
		}
		lowered = below_estimate(dbr->estimate_kbps);
	} else if (dbr->previous_kbps != 0) {
		stream_info(dbr, "going back to prev bitrate");
		lowered = dbr->previous_kbps;
	} else {
		/* The first estimate of a congested link may come from a
		 * connection still finding its pace; what the link carries
		 * while the backlog drains is its real rate. */
		int32_t revised = revised_lowering(dbr, now);
		if (revised != 0) {
			dbr->current_kbps = revised;
			stream_info(dbr, "bitrate revised to: %ld", (long)revised);
			changed = true;
		}
		goto done;
	}

	if (lowered == dbr->current_kbps)
		goto done;

	dbr->previous_kbps = 0;
	dbr->current_kbps = lowered;
	dbr->lowered_at_ns = now;
	dbr->raise_deadline_ns = now + (raise_undone ? 2 * DBR_RAISE_WAIT_NS : DBR_RAISE_WAIT_NS);
	stream_info(dbr, "bitrate decreased to: %ld", (long)lowered);
	changed = true;
done:
	pthread_mutex_unlock(&dbr->mutex);
	return changed;
}

void apply_encoder_bitrate(struct dynamic_bitrate *dbr)
{
	obs_encoder_t *encoder = obs_output_get_video_encoder(dbr->output);
	if (!encoder)
		return;
	obs_data_t *settings = obs_encoder_get_settings(encoder);
	obs_data_set_int(settings, "bitrate", dbr->current_kbps);
	obs_encoder_update(encoder, settings);
	obs_data_release(settings);
}

void dynamic_bitrate_restore(struct dynamic_bitrate *dbr)
{
	if (dbr->enabled && dbr->current_kbps != dbr->configured_kbps) {
		dbr->current_kbps = dbr->configured_kbps;
		apply_encoder_bitrate(dbr);
	}
}

static void on_video_arriving(void *data)
{
	struct dynamic_bitrate *dbr = data;
	if (dbr->enabled)
		dbr_try_raise(dbr);
}

/* With dynamic bitrate the answer to congestion is a lower bitrate. The
 * drop passes stay the last line of defence: an encoder slow to follow, or
 * a link that fell further than one lowering reaches, would otherwise let
 * the queue, and the lag at the server, grow without bound. */
static void on_queued_video(void *data, int64_t buffer_duration_usec)
{
	struct dynamic_bitrate *dbr = data;
	if (dbr->enabled && (uint64_t)buffer_duration_usec >= DBR_TRIGGER_USEC &&
	    dbr_try_lower(dbr)) {
		stream_debug(dbr, "buffer_duration_msec: %lld",
			     (long long)(buffer_duration_usec / 1000));
		apply_encoder_bitrate(dbr);
	}
}

struct packet_queue_listener dynamic_bitrate_listener(struct dynamic_bitrate *dbr)
{
	struct packet_queue_listener listener = {
		.video_arriving = on_video_arriving,
		.queued_video = on_queued_video,
		.data = dbr,
	};
	return listener;
}
