/*
 * Builds a streaming setup from a RigConfig, follows it through the output's signals and takes it
 * down again. create makes the sources, encoders and service first, then the output that ties them
 * together, and connects the signals last. The signal handlers count events under m_mutex and wake
 * the wait calls, so a caller runs create, start, wait_started, stop and wait_stopped in that
 * order. release undoes it all, and create, fail and the destructor all go through it.
 */
#include "host/stream_rig.h"
#include "host/host.h"

#include <chrono>

namespace quarn::host {

// Drops whatever create had made before the failing step. The message survives release, so error()
// can still be read afterwards.
bool StreamRig::fail(const std::string &message)
{
	m_error = message;
	release();
	return false;
}

bool StreamRig::create(const RigConfig &config)
{
	// Lets a rig be used again: the earlier objects go before new ones take their places.
	release();

	if (config.pattern_source) {
		obs_data_t *settings = obs_data_create();
		obs_data_set_bool(settings, "motion", config.pattern_motion);
		m_pattern = obs_source_create(kPatternSourceId, "test pattern", settings, nullptr);
		// The source holds its own reference to the settings, so ours is given up whether or not
		// creation worked.
		obs_data_release(settings);
		if (!m_pattern)
			return fail("cannot create the test pattern source");
		obs_set_output_source(0, m_pattern);
	}
	if (config.tone_source) {
		m_tone = obs_source_create(kToneSourceId, "test tone", nullptr, nullptr);
		if (!m_tone)
			return fail("cannot create the tone source");
		// Every mixer carries the tone, so every track has sound.
		obs_source_set_audio_mixers(m_tone, 0x3f);
		obs_set_output_source(1, m_tone);
	}

	if (!config.video_encoder_id.empty()) {
		m_video_encoder =
			obs_video_encoder_create(config.video_encoder_id.c_str(), "video encoder",
						 config.video_settings, nullptr);
		if (!m_video_encoder)
			return fail("cannot create video encoder " + config.video_encoder_id);
		obs_encoder_set_video(m_video_encoder,
				      config.video ? config.video : obs_get_video());
	}

	for (int track = 0; track < config.audio_tracks; track++) {
		obs_data_t *settings = obs_data_create();
		obs_data_set_int(settings, "bitrate", config.audio_bitrate);
		// Names count from 1 while mixers count from 0: track 0 is "track1" and encodes mixer 0.
		std::string name = "track" + std::to_string(track + 1);
		obs_encoder_t *audio = obs_audio_encoder_create(
			kAacEncoderId, name.c_str(), settings, static_cast<size_t>(track), nullptr);
		obs_data_release(settings);
		if (!audio)
			return fail("cannot create the AAC encoder");
		obs_encoder_set_audio(audio, obs_get_audio());
		// Stored at once, so that a failure on a later track releases this encoder too. Its
		// position in the vector is its track number, which the output is given below.
		m_audio_encoders.push_back(audio);
	}

	if (config.service) {
		obs_data_t *service_settings = obs_data_create();
		obs_data_set_string(service_settings, "server", config.url.c_str());
		obs_data_set_string(service_settings, "key", config.key.c_str());
		obs_data_set_string(service_settings, "username", config.username.c_str());
		obs_data_set_string(service_settings, "password", config.password.c_str());
		m_service =
			obs_service_create(kServiceId, "test service", service_settings, nullptr);
		obs_data_release(service_settings);
		if (!m_service)
			return fail("cannot create the service");
	}

	m_output = obs_output_create(config.output_id.c_str(), "test stream",
				     config.output_settings, nullptr);
	if (!m_output)
		return fail("cannot create output " + config.output_id);

	if (config.video)
		obs_output_set_media(m_output, config.video, obs_get_audio());
	obs_output_set_reconnect_settings(m_output, config.reconnect_retries,
					  config.reconnect_delay_sec);
	if (m_video_encoder)
		obs_output_set_video_encoder(m_output, m_video_encoder);
	for (size_t i = 0; i < m_audio_encoders.size(); i++)
		obs_output_set_audio_encoder(m_output, m_audio_encoders[i], i);
	if (m_service)
		obs_output_set_service(m_output, m_service);

	signal_handler_t *handler = obs_output_get_signal_handler(m_output);
	// The handlers receive this rig's address, so the rig must stay where it is until release
	// disconnects them; that is why it cannot be copied.
	signal_handler_connect(handler, "start", on_start, this);
	signal_handler_connect(handler, "stop", on_stop, this);
	signal_handler_connect(handler, "reconnect", on_reconnect, this);
	return true;
}

void StreamRig::on_start(void *data, calldata_t *)
{
	auto *rig = static_cast<StreamRig *>(data);
	// Signals can arrive on a libobs thread, so the counters are touched only under the mutex.
	std::lock_guard lock(rig->m_mutex);
	rig->m_starts++;
	rig->m_changed.notify_all();
}

void StreamRig::on_stop(void *data, calldata_t *cd)
{
	auto *rig = static_cast<StreamRig *>(data);
	std::lock_guard lock(rig->m_mutex);
	rig->m_stops++;
	rig->m_last_code = static_cast<int>(calldata_int(cd, "code"));
	// Read inside the signal and before the wake-up, so a caller returning from wait_stopped finds
	// the totals already stored.
	rig->m_totals_at_stop = read_output_totals(rig->m_output);
	rig->m_changed.notify_all();
}

void StreamRig::on_reconnect(void *data, calldata_t *)
{
	auto *rig = static_cast<StreamRig *>(data);
	std::lock_guard lock(rig->m_mutex);
	rig->m_reconnects++;
	rig->m_changed.notify_all();
}

int StreamRig::reconnect_count()
{
	std::lock_guard lock(m_mutex);
	return m_reconnects;
}

bool StreamRig::start()
{
	return m_output && obs_output_start(m_output);
}

void StreamRig::stop(bool force)
{
	if (!m_output)
		return;
	if (force)
		obs_output_force_stop(m_output);
	else
		obs_output_stop(m_output);
}

bool StreamRig::wait_started(int timeout_ms)
{
	std::unique_lock lock(m_mutex);
	// Only a stop that arrives after this point ends the wait early. With 0 starts and 1 stop on
	// entry, it goes on until a start, a second stop or the time-out. If a start was counted
	// already, it returns true at once.
	int stops_before = m_stops;
	return m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
		return m_starts > 0 || m_stops > stops_before;
	}) && m_starts > 0;
}

bool StreamRig::wait_stopped(int timeout_ms, int *code)
{
	std::unique_lock lock(m_mutex);
	// A stop that came before the call counts as well, so none is missed between stop() and here.
	// On a time-out code is left untouched.
	bool stopped = m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
					  [&] { return m_stops > 0; });
	if (stopped && code)
		*code = m_last_code;
	return stopped;
}

std::optional<OutputTotals> StreamRig::totals_at_stop()
{
	std::lock_guard lock(m_mutex);
	return m_totals_at_stop;
}

int StreamRig::stop_count()
{
	std::lock_guard lock(m_mutex);
	return m_stops;
}

std::string StreamRig::last_error() const
{
	const char *text = m_output ? obs_output_get_last_error(m_output) : nullptr;
	return text ? text : "";
}

void StreamRig::release()
{
	// The output goes first because it uses the encoders and the service. It is stopped while the
	// handlers are still connected, then they are disconnected with the same arguments create
	// used.
	if (m_output) {
		if (obs_output_active(m_output))
			obs_output_force_stop(m_output);
		signal_handler_t *handler = obs_output_get_signal_handler(m_output);
		signal_handler_disconnect(handler, "start", on_start, this);
		signal_handler_disconnect(handler, "stop", on_stop, this);
		signal_handler_disconnect(handler, "reconnect", on_reconnect, this);
		obs_output_release(m_output);
		m_output = nullptr;
	}
	// libobs's release calls accept null, so a half-built rig needs no checks here.
	obs_service_release(m_service);
	m_service = nullptr;
	for (obs_encoder_t *audio : m_audio_encoders)
		obs_encoder_release(audio);
	m_audio_encoders.clear();
	obs_encoder_release(m_video_encoder);
	m_video_encoder = nullptr;
	if (m_pattern) {
		// The channel holds a reference of its own, so it is cleared as well or the source would
		// live on.
		obs_set_output_source(0, nullptr);
		obs_source_release(m_pattern);
		m_pattern = nullptr;
	}
	if (m_tone) {
		obs_set_output_source(1, nullptr);
		obs_source_release(m_tone);
		m_tone = nullptr;
	}
	// Locked only now: a handler running during the forced stop above needs this mutex. The
	// counters return to 0 so that the waits after a new create do not see old signals.
	std::lock_guard lock(m_mutex);
	m_starts = m_stops = m_reconnects = m_last_code = 0;
}

StreamRig::~StreamRig()
{
	release();
}

} // namespace quarn::host
