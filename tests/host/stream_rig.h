// The objects a host wires together to stream: sources, a video encoder,
// one AAC encoder per audio track, a service and our output. Tests and the
// streamer build one of these instead of repeating the wiring.
#pragma once

#include <obs.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quarn::host {

struct RigConfig {
	std::string output_id = "quarn_rtmp_output";
	std::string video_encoder_id; // e.g. kScriptedEncoderId, "obs_quarn_qsv11"
	obs_data_t *video_settings = nullptr; // not owned; may be null
	int audio_tracks = 1; // 0 = no audio encoder
	int audio_bitrate = 128;
	bool service = true; // false: the output gets no service at all
	std::string url, key, username, password;
	obs_data_t *output_settings = nullptr; // not owned; may be null
	bool pattern_source = true;
	bool pattern_motion = true;
	bool tone_source = true;
	// The host's automatic reconnects after a lost connection; with 0 a
	// lost connection ends in a "stop" signal with its code.
	int reconnect_retries = 0;
	int reconnect_delay_sec = 2;
};

class StreamRig {
public:
	StreamRig() = default;
	StreamRig(const StreamRig &) = delete;
	StreamRig &operator=(const StreamRig &) = delete;
	~StreamRig();

	// Creates and wires everything; false with error() on failure.
	bool create(const RigConfig &config);

	// obs_output_start; false when the output refused to start.
	bool start();
	// obs_output_stop (graceful) or obs_output_force_stop.
	void stop(bool force = false);

	// Waits for the "start" signal (data capture began); false on time-out
	// or when the output stopped instead.
	bool wait_started(int timeout_ms);
	// Waits for the "stop" signal and answers its code; false on time-out.
	bool wait_stopped(int timeout_ms, int *code = nullptr);
	// How many "stop" signals arrived so far.
	int stop_count();
	// How many "reconnect" signals (the host retrying a lost connection).
	int reconnect_count();

	std::string last_error() const;
	const std::string &error() const { return error_; }

	obs_output_t *output() const { return output_; }
	obs_encoder_t *video_encoder() const { return video_encoder_; }
	obs_encoder_t *audio_encoder(size_t track) const
	{
		return track < audio_encoders_.size() ? audio_encoders_[track] : nullptr;
	}
	obs_service_t *service() const { return service_; }

	// Releases every object (force-stopping an active output first).
	void release();

private:
	static void on_start(void *data, calldata_t *cd);
	static void on_stop(void *data, calldata_t *cd);
	static void on_reconnect(void *data, calldata_t *cd);
	bool fail(const std::string &message);

	std::string error_;
	obs_source_t *pattern_ = nullptr;
	obs_source_t *tone_ = nullptr;
	obs_encoder_t *video_encoder_ = nullptr;
	std::vector<obs_encoder_t *> audio_encoders_;
	obs_service_t *service_ = nullptr;
	obs_output_t *output_ = nullptr;

	std::mutex mutex_;
	std::condition_variable changed_;
	int starts_ = 0;
	int stops_ = 0;
	int reconnects_ = 0;
	int last_code_ = 0;
};

} // namespace quarn::host
