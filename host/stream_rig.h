// The objects a host wires together to stream: sources, a video encoder,
// one AAC encoder per audio track, a service and our output. Tests and the
// streamer build one of these instead of repeating the wiring.
#pragma once

#include <obs.h>

#include "host/output_totals.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quarn::host {

struct RigConfig {
	std::string output_id = "quarn_rtmp_output";
	std::string video_encoder_id;         // e.g. kScriptedEncoderId, "obs_quarn_qsv11"
	obs_data_t *video_settings = nullptr; // not owned; may be null
	int audio_tracks = 1;                 // 0 = no audio encoder
	int audio_bitrate = 128;
	bool service = true; // false: the output gets no service at all
	std::string url, key, username, password;
	obs_data_t *output_settings = nullptr; // not owned; may be null
	bool pattern_source = true;
	bool pattern_motion = true;
	bool tone_source = true;
	// The video the encoder takes its frames from and the output streams
	// (a FrameFeed's); null: libobs's main video, which libobs draws.
	video_t *video = nullptr;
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
	// The output's totals as they stood when the last "stop" signal came:
	// what a host that reads them on the signal gets.
	std::optional<OutputTotals> totals_at_stop();
	// How many "reconnect" signals (the host retrying a lost connection).
	int reconnect_count();

	std::string last_error() const;
	const std::string &error() const { return m_error; }

	obs_output_t *output() const { return m_output; }
	obs_encoder_t *video_encoder() const { return m_video_encoder; }
	obs_encoder_t *audio_encoder(size_t track) const
	{
		return track < m_audio_encoders.size() ? m_audio_encoders[track] : nullptr;
	}
	obs_service_t *service() const { return m_service; }

	// Releases every object (force-stopping an active output first).
	void release();

private:
	static void on_start(void *data, calldata_t *cd);
	static void on_stop(void *data, calldata_t *cd);
	static void on_reconnect(void *data, calldata_t *cd);
	bool fail(const std::string &message);

	std::string m_error;
	obs_source_t *m_pattern = nullptr;
	obs_source_t *m_tone = nullptr;
	obs_encoder_t *m_video_encoder = nullptr;
	std::vector<obs_encoder_t *> m_audio_encoders;
	obs_service_t *m_service = nullptr;
	obs_output_t *m_output = nullptr;

	std::mutex m_mutex;
	std::condition_variable m_changed;
	int m_starts = 0;
	int m_stops = 0;
	int m_reconnects = 0;
	int m_last_code = 0;
	std::optional<OutputTotals> m_totals_at_stop;
};

} // namespace quarn::host
