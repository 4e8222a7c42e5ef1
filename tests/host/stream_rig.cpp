/*
 * Builds a libobs streaming pipeline from a config, runs it, and turns the output's signals into
 * counters that a test can block on. create() makes the sources, encoders, service and output in
 * that order and then connects the signal handlers; start() and stop() drive the output. The
 * handlers update the counters under a mutex and wake the wait functions. release() undoes the
 * whole setup, and it also serves create(), fail() and the destructor, so it has to cope with a
 * half-built rig.
 */
#include "stream_rig.h"
#include "test_host.h"

#include <chrono>

namespace quarn::host {

bool StreamRig::fail(const std::string &message)
{
	// Stored before the teardown; release() leaves error_ alone, so error() still gives the reason
	// afterwards.
	error_ = message;
	release();
	return false;
}

bool StreamRig::create(const RigConfig &config)
{
	// A rig can be created again: the old objects and counters go first, so nothing is leaked or
	// counted twice.
	release();

	if (config.pattern_source) {
		obs_data_t *settings = obs_data_create();
		obs_data_set_bool(settings, "motion", config.pattern_motion);
		pattern_ = obs_source_create(kPatternSourceId, "test pattern", settings, nullptr);
		obs_data_release(settings);
		if (!pattern_)
			return fail("cannot create the test pattern source");
		obs_set_output_source(0, pattern_);
	}
	if (config.tone_source) {
		tone_ = obs_source_create(kToneSourceId, "test tone", nullptr, nullptr);
		if (!tone_)
			return fail("cannot create the tone source");
		// Every mixer carries the tone, so every track has sound.
		obs_source_set_audio_mixers(tone_, 0x3f);
		obs_set_output_source(1, tone_);
	}

	if (!config.video_encoder_id.empty()) {
		video_encoder_ = obs_video_encoder_create(config.video_encoder_id.c_str(),
							  "video encoder", config.video_settings,
							  nullptr);
		if (!video_encoder_)
			return fail("cannot create video encoder " + config.video_encoder_id);
		obs_encoder_set_video(video_encoder_, obs_get_video());
	}

	// The track index doubles as the mixer index: with two tracks, "track1" encodes mixer 0 and
	// "track2" mixer 1. The push order keeps that index, which the output wiring below reuses.
	for (int track = 0; track < config.audio_tracks; track++) {
		obs_data_t *settings = obs_data_create();
		obs_data_set_int(settings, "bitrate", config.audio_bitrate);
		std::string name = "track" + std::to_string(track + 1);
		obs_encoder_t *audio = obs_audio_encoder_create(kAacEncoderId, name.c_str(), settings,
								static_cast<size_t>(track), nullptr);
		obs_data_release(settings);
		if (!audio)
			return fail("cannot create the AAC encoder");
		obs_encoder_set_audio(audio, obs_get_audio());
		audio_encoders_.push_back(audio);
	}

	if (config.service) {
		obs_data_t *service_settings = obs_data_create();
		obs_data_set_string(service_settings, "server", config.url.c_str());
		obs_data_set_string(service_settings, "key", config.key.c_str());
		obs_data_set_string(service_settings, "username", config.username.c_str());
		obs_data_set_string(service_settings, "password", config.password.c_str());
		service_ = obs_service_create(kServiceId, "test service", service_settings, nullptr);
		obs_data_release(service_settings);
		if (!service_)
			return fail("cannot create the service");
	}

	output_ = obs_output_create(config.output_id.c_str(), "test stream", config.output_settings,
				    nullptr);
	if (!output_)
		return fail("cannot create output " + config.output_id);

	obs_output_set_reconnect_settings(output_, config.reconnect_retries,
					  config.reconnect_delay_sec);
	if (video_encoder_)
		obs_output_set_video_encoder(output_, video_encoder_);
	for (size_t i = 0; i < audio_encoders_.size(); i++)
		obs_output_set_audio_encoder(output_, audio_encoders_[i], i);
	if (service_)
		obs_output_set_service(output_, service_);

	// Connected before create() returns, so no signal of a later start() can be missed.
	signal_handler_t *handler = obs_output_get_signal_handler(output_);
	signal_handler_connect(handler, "start", on_start, this);
	signal_handler_connect(handler, "stop", on_stop, this);
	signal_handler_connect(handler, "reconnect", on_reconnect, this);
	return true;
}

void StreamRig::on_start(void *data, calldata_t *)
{
	auto *rig = static_cast<StreamRig *>(data);
	std::lock_guard lock(rig->mutex_);
	rig->starts_++;
	rig->changed_.notify_all();
}

void StreamRig::on_stop(void *data, calldata_t *cd)
{
	auto *rig = static_cast<StreamRig *>(data);
	std::lock_guard lock(rig->mutex_);
	rig->stops_++;
	// Set under the same lock as the count, so a waiter that sees the new stop also sees its code.
	rig->last_code_ = static_cast<int>(calldata_int(cd, "code"));
	rig->changed_.notify_all();
}

void StreamRig::on_reconnect(void *data, calldata_t *)
{
	auto *rig = static_cast<StreamRig *>(data);
	std::lock_guard lock(rig->mutex_);
	rig->reconnects_++;
	rig->changed_.notify_all();
}

int StreamRig::reconnect_count()
{
	std::lock_guard lock(mutex_);
	return reconnects_;
}

bool StreamRig::start()
{
	return output_ && obs_output_start(output_);
}

void StreamRig::stop(bool force)
{
	if (!output_)
		return;
	if (force)
		obs_output_force_stop(output_);
	else
		obs_output_stop(output_);
}

bool StreamRig::wait_started(int timeout_ms)
{
	std::unique_lock lock(mutex_);
	// Only a stop that arrives during the wait cuts it short. If a connection is refused, stops_
	// goes from 0 to 1 while starts_ stays 0, and the answer is false without sitting out the
	// time-out.
	int stops_before = stops_;
	return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
				 [&] { return starts_ > 0 || stops_ > stops_before; }) &&
	       starts_ > 0;
}

bool StreamRig::wait_stopped(int timeout_ms, int *code)
{
	std::unique_lock lock(mutex_);
	bool stopped = changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
					 [&] { return stops_ > 0; });
	// On a time-out the caller's variable keeps its old value.
	if (stopped && code)
		*code = last_code_;
	return stopped;
}

int StreamRig::stop_count()
{
	std::lock_guard lock(mutex_);
	return stops_;
}

std::string StreamRig::last_error() const
{
	// The text belongs to the output, so it must be read before release(); without an output the
	// answer is an empty string.
	const char *text = output_ ? obs_output_get_last_error(output_) : nullptr;
	return text ? text : "";
}

void StreamRig::release()
{
	if (output_) {
		// mutex_ is not held here, because on_stop takes it and could otherwise block against this
		// thread.
		if (obs_output_active(output_))
			obs_output_force_stop(output_);
		signal_handler_t *handler = obs_output_get_signal_handler(output_);
		signal_handler_disconnect(handler, "start", on_start, this);
		signal_handler_disconnect(handler, "stop", on_stop, this);
		signal_handler_disconnect(handler, "reconnect", on_reconnect, this);
		obs_output_release(output_);
		output_ = nullptr;
	}
	obs_service_release(service_);
	service_ = nullptr;
	for (obs_encoder_t *audio : audio_encoders_)
		obs_encoder_release(audio);
	audio_encoders_.clear();
	obs_encoder_release(video_encoder_);
	video_encoder_ = nullptr;
	if (pattern_) {
		// The channel holds its own reference to the source, so it is emptied as well as releasing
		// ours.
		obs_set_output_source(0, nullptr);
		obs_source_release(pattern_);
		pattern_ = nullptr;
	}
	if (tone_) {
		obs_set_output_source(1, nullptr);
		obs_source_release(tone_);
		tone_ = nullptr;
	}
	// Reset only after the handlers are disconnected, so the stop forced above does not count
	// towards the next create().
	std::lock_guard lock(mutex_);
	starts_ = stops_ = reconnects_ = last_code_ = 0;
}

StreamRig::~StreamRig()
{
	release();
}

} // namespace quarn::host
