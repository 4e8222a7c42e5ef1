#include "dynamic_bitrate.h"

#include "rtmp_stream_output.h"

void record_sent_frame(struct rtmp_stream_output *stream, const struct sent_frame_sample *sample)
{
	circlebuf_push_back(&stream->dbr_window, sample, sizeof(*sample));
	stream->dbr_window_bytes += sample->size;

	struct sent_frame_sample oldest;
	circlebuf_peek_front(&stream->dbr_window, &oldest, sizeof(oldest));

	uint64_t span_ms = (sample->send_end_ns - oldest.send_beg_ns) / 1000000;
	if (span_ms >= DBR_WINDOW_SPAN_MS) {
		stream->dbr_window_bytes -= oldest.size;
		circlebuf_pop_front(&stream->dbr_window, NULL, sizeof(oldest));
	}

	uint64_t rate = span_ms >= DBR_MIN_ESTIMATE_SPAN_MS
				? (uint64_t)stream->dbr_window_bytes * 1000 / span_ms
				: 0;
	int32_t estimate = (int32_t)(rate * 8 / 1000);
	if (estimate != 0) {
		estimate -= stream->audio_bitrate_kbps;
		if (estimate < DBR_MIN_KBPS)
			estimate = DBR_MIN_KBPS;
	}
	stream->dbr_estimate_kbps = estimate;
}

void dbr_try_raise(struct rtmp_stream_output *stream)
{
	uint64_t now = os_gettime_ns();
	if (stream->dbr_raise_deadline_ns == 0 || now < stream->dbr_raise_deadline_ns)
		return;

	stream->dbr_raise_deadline_ns = 0;
	stream->dbr_previous_kbps = stream->dbr_current_kbps;
	stream->dbr_current_kbps += stream->dbr_step_kbps;

	if (stream->dbr_current_kbps >= stream->dbr_configured_kbps) {
		stream->dbr_current_kbps = stream->dbr_configured_kbps;
		info("bitrate increased to: %ld, done", (long)stream->dbr_current_kbps);
	} else {
		stream->dbr_raise_deadline_ns = now + DBR_RAISE_WAIT_NS;
		info("bitrate increased to: %ld, waiting", (long)stream->dbr_current_kbps);
	}
	apply_encoder_bitrate(stream);
}

bool dbr_try_lower(struct rtmp_stream_output *stream)
{
	int32_t lowered;

	if (stream->dbr_estimate_kbps != 0 && stream->dbr_estimate_kbps < stream->dbr_current_kbps) {
		stream->dbr_window_bytes = 0;
		circlebuf_free(&stream->dbr_window);
		lowered = stream->dbr_estimate_kbps / 100 * 100;
		if (lowered < DBR_MIN_KBPS)
			lowered = DBR_MIN_KBPS;
	} else if (stream->dbr_previous_kbps != 0) {
		info("going back to prev bitrate");
		lowered = stream->dbr_previous_kbps;
	} else {
		return false;
	}

	if (lowered == stream->dbr_current_kbps)
		return false;

	stream->dbr_previous_kbps = 0;
	stream->dbr_current_kbps = lowered;
	stream->dbr_raise_deadline_ns = os_gettime_ns() + DBR_RAISE_WAIT_NS;
	info("bitrate decreased to: %ld", (long)lowered);
	return true;
}

void apply_encoder_bitrate(struct rtmp_stream_output *stream)
{
	obs_encoder_t *encoder = obs_output_get_video_encoder(stream->output);
	if (!encoder)
		return;
	obs_data_t *settings = obs_encoder_get_settings(encoder);
	obs_data_set_int(settings, "bitrate", stream->dbr_current_kbps);
	obs_encoder_update(encoder, settings);
	obs_data_release(settings);
}
