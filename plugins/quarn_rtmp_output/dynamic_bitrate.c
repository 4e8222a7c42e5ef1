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
	link_rate_reset(&dbr->link_rate);
	dbr->estimate_kbps = 0;
	dbr->estimate_from_sizes = false;
	dbr->backlog_bytes = 0;
	dbr->queued_usec = 0;
	dbr->drained_kbps = 0;
	dbr->lowered_at_ns = 0;
	pthread_mutex_unlock(&dbr->mutex);

	dbr->audio_bitrate_kbps = audio_bitrate_kbps;
	dbr->configured_kbps = configured_kbps;
	dbr->current_kbps = configured_kbps;
	dbr->step_kbps = configured_kbps / 10;
	dbr->raise_deadline_ns = 0;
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

/* Bytes per second over the window, up to `newest`, where the system
 * measures no delivery rate. What the server acknowledged is taken over the
 * last second only: the link's rate is what it carries now. Where an end
 * does not know, the sizes written over the whole window make it. */
static uint64_t window_rate(const struct dynamic_bitrate *dbr,
			    const struct sent_frame_sample *reference,
			    const struct sent_frame_sample *newest, uint64_t span_ms,
			    bool *from_sizes)
{
	*from_sizes = !(reference->acked_bytes != 0 &&
			newest->acked_bytes > reference->acked_bytes &&
			newest->send_end_ns > reference->send_end_ns);
	if (!*from_sizes)
		return (newest->acked_bytes - reference->acked_bytes) * 1000000000ULL /
		       (newest->send_end_ns - reference->send_end_ns);
	return (uint64_t)dbr->window_bytes * 1000 / span_ms;
}

/* kbit/s of a rate in bytes per second, less the audio, at least the floor;
 * 0 stays 0 (no estimate). */
static int32_t video_estimate(const struct dynamic_bitrate *dbr, uint64_t bytes_per_second)
{
	int64_t estimate = (int64_t)(bytes_per_second * 8 / 1000);
	if (estimate > INT32_MAX)
		estimate = INT32_MAX;
	if (estimate == 0)
		return 0;
	estimate -= dbr->audio_bitrate_kbps;
	return estimate < DBR_MIN_KBPS ? DBR_MIN_KBPS : (int32_t)estimate;
}

void record_sent_frame(struct dynamic_bitrate *dbr, const struct sent_frame_sample *sample)
{
	pthread_mutex_lock(&dbr->mutex);
	circlebuf_push_back(&dbr->window, sample, sizeof(*sample));
	dbr->window_bytes += sample->size;
	/* A sample without the link's state: another thread reads it
	 * (dynamic_bitrate_note_link). */
	if (sample->acked_bytes || sample->delivery_rate) {
		dbr->backlog_bytes = sample->backlog_bytes;
		link_rate_add(&dbr->link_rate, sample->send_end_ns, sample->delivery_rate,
			      sample->acked_bytes, sample->rate_of_link, sample->recovering);
	}

	struct sent_frame_sample oldest;
	circlebuf_peek_front(&dbr->window, &oldest, sizeof(oldest));

	uint64_t span_ms = (sample->send_end_ns - oldest.send_beg_ns) / 1000000;
	if (span_ms >= DBR_WINDOW_SPAN_MS) {
		dbr->window_bytes -= oldest.size;
		circlebuf_pop_front(&dbr->window, NULL, sizeof(oldest));
	}

	uint64_t rate = 0;
	bool from_sizes = false;
	if (dbr->link_rate.supported) {
		/* Only a rate measured within the window: a link that went
		 * quiet (the stream sends less than it carries) has no rate
		 * to lower to. */
		rate = link_rate_since(&dbr->link_rate, sample->send_end_ns,
				       DBR_WINDOW_SPAN_MS * 1000000ULL);
	} else if (span_ms >= DBR_MIN_ESTIMATE_SPAN_MS) {
		struct sent_frame_sample reference = ack_reference(dbr, sample, &oldest);
		rate = window_rate(dbr, &reference, sample, span_ms, &from_sizes);
	}
	dbr->estimate_kbps = video_estimate(dbr, rate);
	dbr->estimate_from_sizes = from_sizes;
	pthread_mutex_unlock(&dbr->mutex);
}

void dynamic_bitrate_note_link(struct dynamic_bitrate *dbr, const struct sent_frame_sample *reading)
{
	pthread_mutex_lock(&dbr->mutex);
	dbr->backlog_bytes = reading->backlog_bytes;
	link_rate_add(&dbr->link_rate, reading->send_end_ns, reading->delivery_rate,
		      reading->acked_bytes, reading->rate_of_link, reading->recovering);
	if (dbr->link_rate.supported)
		dbr->estimate_kbps = video_estimate(
			dbr, link_rate_since(&dbr->link_rate, reading->send_end_ns,
					     DBR_WINDOW_SPAN_MS * 1000000ULL));
	pthread_mutex_unlock(&dbr->mutex);
}

/* Rounded down to the lowering granularity, at least the floor. */
static int32_t lowered_kbps(int64_t kbps)
{
	kbps = kbps / DBR_LOWER_GRANULARITY_KBPS * DBR_LOWER_GRANULARITY_KBPS;
	return kbps < DBR_MIN_KBPS ? DBR_MIN_KBPS : (int32_t)kbps;
}

/* The video bitrate that fills the link of an estimate, less the margin
 * that keeps the link's queue empty; the audio rides on the same link. */
static int32_t fit_kbps(const struct dynamic_bitrate *dbr, int32_t estimate_kbps)
{
	int64_t link = (int64_t)estimate_kbps + dbr->audio_bitrate_kbps;
	return lowered_kbps(link * (100 - DBR_LINK_MARGIN_PERCENT) / 100 -
			    dbr->audio_bitrate_kbps);
}

/* The bitrate that takes what waits for the link (the queued video at the
 * bitrate it was made with, and the bytes written but not yet through the
 * link) out of `fit` within the drain time, at most a share of it. */
static int32_t drain_kbps(const struct dynamic_bitrate *dbr, int32_t fit)
{
	int64_t queued = dbr->queued_usec > 0 ? dbr->queued_usec : 0;
	uint64_t bytes = (uint64_t)queued * (uint64_t)(dbr->current_kbps + dbr->audio_bitrate_kbps) /
				 8000 +
			 dbr->backlog_bytes;
	int64_t drain = (int64_t)(bytes * 8 / DBR_DRAIN_MS);
	int64_t most = (int64_t)fit * DBR_DRAIN_MAX_PERCENT / 100;
	return (int32_t)(drain < most ? drain : most);
}

/* What the link carried when it was last kept busy, recently enough to cap
 * a raise, as a video bitrate that fits it; 0 = none. */
static int32_t fresh_fit_kbps(struct dynamic_bitrate *dbr, uint64_t now)
{
	pthread_mutex_lock(&dbr->mutex);
	uint64_t rate = link_rate_busy_since(&dbr->link_rate, now, DBR_LINK_SEEN_NS);
	if (!rate)
		rate = link_rate_since(&dbr->link_rate, now, DBR_LINK_FRESH_NS);
	int32_t fit = rate ? fit_kbps(dbr, video_estimate(dbr, rate)) : 0;
	pthread_mutex_unlock(&dbr->mutex);
	return fit;
}

void dbr_try_raise(struct dynamic_bitrate *dbr)
{
	uint64_t now = dbr->clock_ns();
	if (dbr->raise_deadline_ns == 0 || now < dbr->raise_deadline_ns)
		return;

	int32_t raised = dbr->current_kbps + dbr->step_kbps;
	/* The link was seen full not long ago: the raise goes no further than
	 * what it carried then. A link that got faster shows it as soon as the
	 * stream fills it again (a keyframe's burst does), and one that the
	 * stream no longer fills keeps no rate and gets the whole step. */
	int32_t fit = fresh_fit_kbps(dbr, now);
	if (fit && raised > fit)
		raised = fit;
	if (raised <= dbr->current_kbps) {
		dbr->raise_deadline_ns = now + DBR_LINK_FRESH_NS;
		stream_debug(dbr, "bitrate not increased: the link carries no more");
		return;
	}

	dbr->raise_deadline_ns = 0;
	dbr->previous_kbps = dbr->current_kbps;
	dbr->drained_kbps = 0;
	dbr->current_kbps = raised;

	if (dbr->current_kbps >= dbr->configured_kbps) {
		dbr->current_kbps = dbr->configured_kbps;
		stream_info(dbr, "bitrate increased to: %ld, done", (long)dbr->current_kbps);
	} else {
		dbr->raise_deadline_ns = now + DBR_RAISE_WAIT_NS;
		stream_info(dbr, "bitrate increased to: %ld, waiting", (long)dbr->current_kbps);
	}
	apply_encoder_bitrate(dbr);
}

bool dbr_try_lower(struct dynamic_bitrate *dbr)
{
	int32_t lowered;
	int32_t drained = 0;
	bool changed = false;
	/* The last change was a raise, and the link did not take it. */
	bool raise_undone = dbr->previous_kbps != 0;
	uint64_t now = dbr->clock_ns();

	pthread_mutex_lock(&dbr->mutex);
	if (dbr->estimate_kbps != 0 && dbr->estimate_kbps < dbr->current_kbps) {
		/* Sizes of written packets say little once the encoder sends
		 * less: the next estimate starts afresh. What the link was
		 * seen to carry does not depend on it, so that window stays
		 * and a link that gets slower still is followed at once. */
		if (dbr->estimate_from_sizes) {
			dbr->window_bytes = 0;
			circlebuf_free(&dbr->window);
		}
		int32_t fit = fit_kbps(dbr, dbr->estimate_kbps);
		int32_t drain = drain_kbps(dbr, fit);
		lowered = lowered_kbps((int64_t)fit - drain);
		if (lowered < fit)
			drained = fit;
	} else if (dbr->previous_kbps != 0) {
		stream_info(dbr, "going back to prev bitrate");
		lowered = dbr->previous_kbps;
	} else {
		goto done;
	}

	if (lowered == dbr->current_kbps)
		goto done;

	dbr->previous_kbps = 0;
	dbr->current_kbps = lowered;
	dbr->drained_kbps = drained;
	dbr->lowered_at_ns = now;
	dbr->raise_deadline_ns = now + (raise_undone ? 2 * DBR_RAISE_WAIT_NS : DBR_RAISE_WAIT_NS);
	stream_info(dbr, "bitrate decreased to: %ld", (long)lowered);
	changed = true;
done:
	pthread_mutex_unlock(&dbr->mutex);
	return changed;
}

bool dbr_check_drained(struct dynamic_bitrate *dbr)
{
	bool changed = false;
	uint64_t now = dbr->clock_ns();
	pthread_mutex_lock(&dbr->mutex);
	int32_t target = dbr->drained_kbps;
	/* While the queue drained the link was kept full: what it carried
	 * then says more than the estimate the lowering had, which may have
	 * come from a connection still finding its pace. */
	uint64_t rate = target ? link_rate_busy_since(&dbr->link_rate, now,
						      now - dbr->lowered_at_ns)
			       : 0;
	if (rate)
		target = fit_kbps(dbr, video_estimate(dbr, rate));
	if (target > dbr->configured_kbps)
		target = dbr->configured_kbps;
	/* The bytes still on their way, as time of the link the lowering
	 * measured. */
	uint64_t link_bytes_per_ms = (uint64_t)(target + dbr->audio_bitrate_kbps) / 8;
	bool drained = dbr->queued_usec < DBR_DRAINED_USEC &&
		       dbr->backlog_bytes <= link_bytes_per_ms * DBR_DRAINED_BACKLOG_MS;
	if (target != 0 && drained) {
		dbr->drained_kbps = 0;
		if (target > dbr->current_kbps) {
			dbr->current_kbps = target;
			stream_info(dbr, "bitrate revised to: %ld", (long)target);
			changed = true;
		}
	}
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
	if (!dbr->enabled)
		return;
	pthread_mutex_lock(&dbr->mutex);
	dbr->queued_usec = buffer_duration_usec;
	pthread_mutex_unlock(&dbr->mutex);
	if ((uint64_t)buffer_duration_usec >= DBR_TRIGGER_USEC) {
		if (dbr_try_lower(dbr)) {
			stream_debug(dbr, "buffer_duration_msec: %lld",
				     (long long)(buffer_duration_usec / 1000));
			apply_encoder_bitrate(dbr);
		}
	} else if (dbr_check_drained(dbr)) {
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
