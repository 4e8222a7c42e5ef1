// One streaming run on a prepared rig: starts the output, waits for the
// stream to start, shows progress, takes reconnects, interrupts and the
// end of a piped input, stops, and fills the report's stream fields.
#pragma once

#include "console.h"
#include "elapsed.h"
#include "failure_cause.h"
#include "interrupts.h"
#include "log_route.h"
#include "options.h"
#include "reconnect_events.h"
#include "report.h"
#include "stream_media.h"

#include "host/output_totals.h"
#include "host/stream_rig.h"

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarn::stream {

// libobs's video pipeline: the frames it skipped because an encoder had
// not taken the one before (encoder lag).
struct VideoCounters {
	int64_t skipped = 0;
};

// Stopping the output may block: it waits for a pending connection attempt
// (which the output bounds by --connect-timeout per wait). So the stop calls
// run on threads of their own while this loop keeps taking interrupts and
// time-outs; an output that does not end even after a forced stop leaves
// the run "stuck", and the caller then ends the process without tearing
// libobs down (which would wait as well).
class StreamSession {
public:
	// `media` is what the stream shows: its video and its input's end.
	StreamSession(const StreamOptions &options, Console &console, LogRoute &log,
		      Interrupts &interrupts, StreamReport &report, const std::string &url,
		      const StreamMedia &media);
	~StreamSession();
	StreamSession(const StreamSession &) = delete;
	StreamSession &operator=(const StreamSession &) = delete;

	void stream(quarn::host::StreamRig &rig);
	bool stuck() const { return m_stuck; }

private:
	bool fail(const std::string &why)
	{
		if (m_report.failure.empty())
			m_report.failure = why;
		return false;
	}
	void take_interrupts(quarn::host::StreamRig &rig);
	void request_stop(quarn::host::StreamRig &rig);
	void force_stop(quarn::host::StreamRig &rig, const std::string &why);
	bool wait_for_start(quarn::host::StreamRig &rig);
	void begin_session(obs_output_t *output);
	void stream_until_stop(quarn::host::StreamRig &rig);
	void wait_for_end(quarn::host::StreamRig &rig);
	void sample(obs_output_t *output, bool final_sample);
	void take_reconnects();
	void check_input(quarn::host::StreamRig &rig);
	void note_speed(double speed, double window_s);
	int64_t frames_taken(obs_output_t *output);
	Cause cause_since(Clock::time_point since, std::optional<int> code,
			  const std::string &last_error);
	void finish(quarn::host::StreamRig &rig);

	const StreamOptions &m_o;
	Console &m_console;
	LogRoute &m_log;
	Interrupts &m_interrupts;
	StreamReport &m_report;
	const StreamMedia &m_media;
	ReconnectEvents *m_events;
	std::string m_host;
	int m_port = 0;
	bool m_tls = false;

	std::vector<std::thread> m_stoppers;
	bool m_stuck = false;
	int m_interrupts_seen = 0;
	bool m_stop_requested = false;
	bool m_start_timed_out = false;
	bool m_force_requested = false;
	Clock::time_point m_attempt_began, m_started, m_stop_time, m_force_time, m_end;
	Clock::time_point m_last_line;

	quarn::host::OutputTotals m_totals;
	// The output's totals and libobs's frame count when the current
	// session began: what the session took and accounted for since.
	quarn::host::OutputTotals m_session_base;
	int64_t m_session_taken_base = 0;
	VideoCounters m_video_at_start, m_video_at_stop;
	uint64_t m_bytes_at_line = 0;
	// Frames the encoder handed the output: at the last progress line, and
	// once a second into the stream (where the encoder's start-up delay
	// no longer counts) for the run's speed.
	int64_t m_taken_at_line = 0;
	std::optional<std::pair<Clock::time_point, int64_t>> m_speed_from;
	bool m_slow_said = false;
	int m_ffmpeg_nvenc_before = 0;
};

} // namespace quarn::stream
