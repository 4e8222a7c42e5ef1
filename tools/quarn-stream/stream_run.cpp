#include "stream_run.h"

#include "child_guard.h"
#include "environment.h"
#include "failure_cause.h"
#include "local_server.h"
#include "media_file_source.h"
#include "run_settings.h"
#include "host/ffmpeg_nvenc_encoder.h"
#include "host/host.h"
#include "host/output_totals.h"
#include "host/stream_rig.h"

#include <obs.h>
#include <media-io/video-io.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarn::stream {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_between(Clock::time_point from, Clock::time_point to)
{
	return std::chrono::duration<double>(to - from).count();
}

double seconds_since(Clock::time_point start)
{
	return seconds_between(start, Clock::now());
}

// Owned libobs settings objects.
struct DataRef {
	obs_data_t *data = obs_data_create();
	~DataRef() { obs_data_release(data); }
};

// libobs's video pipeline: the frames it skipped because an encoder had
// not taken the one before (encoder lag).
struct VideoCounters {
	int64_t skipped = 0;
};

VideoCounters video_counters()
{
	video_t *video = obs_get_video();
	if (!video)
		return {};
	return {video_output_get_skipped_frames(video)};
}

// The server's host and port as a URL names them, for messages.
void split_server(const std::string &url, std::string *host, int *port, bool *tls)
{
	size_t sep = url.find("://");
	std::string scheme = sep == std::string::npos ? "rtmp" : url.substr(0, sep);
	std::transform(scheme.begin(), scheme.end(), scheme.begin(),
		       [](unsigned char c) { return std::tolower(c); });
	std::string rest = sep == std::string::npos ? url : url.substr(sep + 3);
	std::string authority = rest.substr(0, rest.find('/'));
	*tls = scheme == "rtmps" || scheme == "rtmpts";
	*port = scheme == "rtmpt" || scheme == "rtmpte" ? 80 : *tls ? 443 : 1935;
	size_t colon = authority.rfind(':');
	size_t bracket = authority.rfind(']');
	if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
		*port = std::atoi(authority.c_str() + colon + 1);
		authority = authority.substr(0, colon);
	}
	*host = authority;
}

// What no message may show: the stream key of a server of the user's (the
// local server's is none) and the password.
std::vector<std::string> secrets_of(const StreamOptions &o)
{
	if (o.url.empty())
		return {o.password};
	return {o.key, o.password};
}

// Text with every secret replaced, for the terminal.
std::string shown(const std::string &text, const StreamOptions &o)
{
	return without_secrets(text, secrets_of(o));
}

// libobs's reconnect signals, taken on its threads and handed to the run's
// loop. Allocated apart from the run: a run whose output got stuck leaves
// the output (and its handlers) behind.
class ReconnectEvents {
public:
	struct Event {
		bool success;
		int delay_s;
		Clock::time_point time;
	};

	void connect(obs_output_t *output)
	{
		signal_handler_t *handler = obs_output_get_signal_handler(output);
		signal_handler_connect(handler, "reconnect", on_reconnect, this);
		signal_handler_connect(handler, "reconnect_success", on_success, this);
		m_output = output;
	}
	void disconnect()
	{
		if (!m_output)
			return;
		signal_handler_t *handler = obs_output_get_signal_handler(m_output);
		signal_handler_disconnect(handler, "reconnect", on_reconnect, this);
		signal_handler_disconnect(handler, "reconnect_success", on_success, this);
		m_output = nullptr;
	}
	std::vector<Event> take()
	{
		std::lock_guard lock(m_mutex);
		return std::exchange(m_events, {});
	}

private:
	static void on_reconnect(void *data, calldata_t *cd)
	{
		auto *self = static_cast<ReconnectEvents *>(data);
		std::lock_guard lock(self->m_mutex);
		self->m_events.push_back(
			{false, static_cast<int>(calldata_int(cd, "timeout_sec")), Clock::now()});
	}
	static void on_success(void *data, calldata_t *)
	{
		auto *self = static_cast<ReconnectEvents *>(data);
		std::lock_guard lock(self->m_mutex);
		self->m_events.push_back({true, 0, Clock::now()});
	}

	obs_output_t *m_output = nullptr;
	std::mutex m_mutex;
	std::vector<Event> m_events;
};

// Streams on a prepared rig and fills the report's stream fields.
//
// Stopping the output may block: it waits for a pending connection attempt
// (which the output bounds by --connect-timeout per wait). So the stop calls
// run on threads of their own while this loop keeps taking interrupts and
// time-outs; an output that does not end even after a forced stop leaves
// the run "stuck", and the caller then ends the process without tearing
// libobs down (which would wait as well).
class Run {
public:
	Run(const StreamOptions &options, Console &console, LogRoute &log, Interrupts &interrupts,
	    StreamReport &report, const std::string &url)
	    : m_o(options), m_console(console), m_log(log), m_interrupts(interrupts),
	      m_report(report), m_events(new ReconnectEvents)
	{
		split_server(url, &m_host, &m_port, &m_tls);
	}
	~Run()
	{
		for (std::thread &t : m_stoppers) {
			if (m_stuck)
				t.detach();
			else
				t.join();
		}
		if (!m_stuck) {
			m_events->disconnect();
			delete m_events;
		}
	}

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

void Run::take_interrupts(quarn::host::StreamRig &rig)
{
	int count = m_interrupts.count.load();
	if (count == m_interrupts_seen)
		return;
	m_interrupts_seen = count;
	m_report.interrupted = true;
	if (!m_stop_requested) {
		m_console.message(
			"interrupted: stopping gracefully (interrupt again to stop at once)");
		request_stop(rig);
	}
	if (count >= 2 && !m_force_requested) {
		m_report.forced_stop = true;
		force_stop(rig, "interrupted again: stopping at once");
	}
}

// Over the whole run: those accounted for in earlier sessions, and those
// libobs handed the output in this one.
int64_t Run::frames_taken(obs_output_t *output)
{
	const auto &b = m_session_base;
	int64_t earlier = b.video_frames_sent + b.video_frames_dropped +
			  b.video_frames_discarded_at_stop + b.video_frames_unsent_at_loss;
	return earlier + obs_output_get_total_frames(output) - m_session_taken_base;
}

void Run::request_stop(quarn::host::StreamRig &rig)
{
	if (m_stop_requested)
		return;
	m_stop_requested = true;
	m_stop_time = Clock::now();
	if (m_report.started) {
		if (auto t = quarn::host::read_output_totals(rig.output()))
			m_totals = *t;
		m_video_at_stop = video_counters();
		m_report.frames_before_stop = m_totals.video_frames_sent;
		// How far what was written lags behind real time: the frames due
		// by now (less those libobs skipped, which never come) that the
		// encoder has not made yet or the output still holds.
		auto now = Clock::now();
		double due =
			seconds_between(m_started, now) * m_o.fps -
			static_cast<double>(m_video_at_stop.skipped - m_video_at_start.skipped);
		m_report.lag_at_stop_s =
			std::max(0.0, due - static_cast<double>(m_totals.video_frames_sent)) /
			m_o.fps;
		int64_t taken = frames_taken(rig.output());
		if (m_speed_from && now - m_speed_from->first > std::chrono::milliseconds(500))
			m_report.speed = static_cast<double>(taken - m_speed_from->second) /
					 (seconds_between(m_speed_from->first, now) * m_o.fps);
		else if (due > 0)
			m_report.speed = static_cast<double>(taken) / due;
		if (m_report.lag_at_stop_s > kLongDrainSeconds) {
			char text[96];
			std::snprintf(text, sizeof(text),
				      "stopping: draining %.1f s of queued video",
				      m_report.lag_at_stop_s);
			m_console.message(text);
		}
	}
	m_stoppers.emplace_back([&rig] { rig.stop(false); });
}

void Run::force_stop(quarn::host::StreamRig &rig, const std::string &why)
{
	if (m_force_requested)
		return;
	m_console.message(why);
	m_stop_requested = true;
	m_force_requested = true;
	m_force_time = Clock::now();
	m_stoppers.emplace_back([&rig] { rig.stop(true); });
}

bool Run::wait_for_start(quarn::host::StreamRig &rig)
{
	// The output bounds its own waits by the time-out and names the cause
	// when one runs out; the run's own guard comes a little later.
	const double guard_s = m_o.connect_timeout_s + 1.5;
	for (;;) {
		if (rig.wait_started(100))
			return true;
		if (rig.stop_count() > 0)
			return false;
		take_interrupts(rig);
		if (m_stop_requested)
			return false;
		if (seconds_since(m_attempt_began) > guard_s) {
			char why[96];
			std::snprintf(why, sizeof(why), "the stream did not start within %.1f s",
				      m_o.connect_timeout_s);
			m_start_timed_out = true;
			fail(why);
			force_stop(rig, std::string(why) + "; stopping");
			return false;
		}
	}
}

void Run::begin_session(obs_output_t *output)
{
	if (auto t = quarn::host::read_output_totals(output))
		m_totals = *t;
	m_session_base = m_totals;
	m_session_taken_base = obs_output_get_total_frames(output);
}

void Run::note_speed(double speed, double window_s)
{
	if (window_s < 1.5 || seconds_since(m_started) < 3.0)
		return;
	if (speed < kSlowSpeed && !m_slow_said) {
		char text[200];
		std::snprintf(text, sizeof(text),
			      "warning: encoding falls behind real time (%.2fx): libobs skips "
			      "frames; a smaller --size, a lower --fps or a faster --preset helps",
			      speed);
		m_console.message(text);
		m_slow_said = true;
	}
}

void Run::sample(obs_output_t *output, bool final_sample)
{
	if (auto t = quarn::host::read_output_totals(output))
		m_totals = *t;
	double congestion = obs_output_get_congestion(output);
	if (congestion > m_report.max_congestion)
		m_report.max_congestion = congestion;

	auto now = Clock::now();
	// A terminal line is redrawn twice a second; plain lines come every 5 s,
	// and a last one at the end unless one was just printed.
	double since_line = seconds_between(m_last_line, now);
	double line_interval = m_console.live() ? 0.5 : final_sample ? 1.0 : 5.0;
	if (since_line < line_interval && !(final_sample && m_console.live()))
		return;
	// The speed: frames the encoder handed the output per frame of real
	// time, over a window of a second or more.
	int64_t taken = frames_taken(output);
	if (!m_speed_from && seconds_since(m_started) >= 1.0)
		m_speed_from = std::make_pair(now, taken);
	double speed = -1;
	double window = seconds_between(m_last_line, now);
	if (window >= 1.0 && !m_stop_requested) {
		speed = static_cast<double>(taken - m_taken_at_line) / (window * m_o.fps);
		note_speed(speed, window);
	}

	ProgressSample p;
	p.elapsed_s = seconds_since(m_started);
	p.duration_s = m_o.duration_s;
	p.kbps = since_line > 0 ? static_cast<double>(m_totals.bytes_sent - m_bytes_at_line) * 8.0 /
					  since_line / 1000.0
				: 0;
	p.bytes = m_totals.bytes_sent;
	p.frames = m_totals.video_frames_sent;
	p.dropped = m_totals.video_frames_dropped;
	p.congestion = congestion;
	p.speed = speed;
	p.draining = m_stop_requested && !final_sample;
	m_console.progress(format_progress(p));
	if (window >= 1.0) {
		m_last_line = now;
		m_taken_at_line = taken;
		m_bytes_at_line = m_totals.bytes_sent;
	}
}

Cause Run::cause_since(Clock::time_point since, std::optional<int> code,
		       const std::string &last_error)
{
	FailureFacts f;
	f.stop_code = code;
	f.last_error = shown(last_error, m_o);
	// The lines carry the server's own texts, which may echo a secret.
	for (const LogLine &line : m_log.lines()) {
		if (line.printed)
			continue;
		if (line.time >= since)
			f.lines.push_back(shown(line.text, m_o));
		if (line.text.find("RTMP_TLS_LoadCerts: Failed to load root certificate") !=
		    std::string::npos)
			f.no_trusted_roots = true;
	}
	f.started = m_report.started;
	f.streamed_s = m_report.started ? seconds_between(m_started, m_end) : 0;
	f.attempt_s = seconds_between(since, m_end);
	f.connect_timeout_s = m_o.connect_timeout_s;
	f.start_timed_out = m_start_timed_out;
	f.host = m_host;
	f.port = m_port;
	f.tls = m_tls;
	f.answer_code = m_report.server_answer_code;
	f.answer_description = m_report.server_answer_description;
	const char *file = std::getenv("SSL_CERT_FILE");
	const char *dir = std::getenv("SSL_CERT_DIR");
	f.ssl_cert_file = file ? file : "";
	f.ssl_cert_dir = dir ? dir : "";
	return classify_failure(f);
}

void Run::take_reconnects()
{
	for (const auto &event : m_events->take()) {
		auto &attempts = m_report.reconnects;
		if (event.success) {
			if (!attempts.empty())
				attempts.back().connected = true;
			m_console.message("reconnected");
			continue;
		}
		// A new attempt after one that did not connect: that one failed.
		m_end = event.time;
		if (!attempts.empty() && !attempts.back().connected)
			attempts.back().cause = cause_since(m_attempt_began, std::nullopt, "").text;
		ReconnectAttempt attempt;
		attempt.at_s = seconds_between(m_started, event.time);
		attempt.delay_s = event.delay_s;
		attempts.push_back(attempt);
		Cause lost = cause_since(m_attempt_began, OBS_OUTPUT_DISCONNECTED, "");
		if (attempts.size() == 1 || attempts[attempts.size() - 2].connected)
			m_console.message(lost.text);
		m_console.message("reconnecting in " + std::to_string(event.delay_s) +
				  " s (attempt " + std::to_string(attempts.size()) + " of " +
				  std::to_string(m_o.reconnect_retries) + ")");
		m_attempt_began = event.time + std::chrono::seconds(event.delay_s);
	}
}

void Run::check_input(quarn::host::StreamRig &rig)
{
	if (m_o.input.empty() || m_stop_requested)
		return;
	MediaInputEnd end = media_input_end();
	if (!end.ended)
		return;
	if (!end.error.empty()) {
		fail("the input could not be read");
		m_report.cause = "input_failed";
		m_report.cause_text =
			"the input " + m_o.input + " could not be read: " + end.error + ".";
		m_console.error(m_report.cause_text);
	} else {
		char text[96];
		std::snprintf(text, sizeof(text), "the input ended after %.1f s; stopping",
			      end.media_time_s);
		m_console.message(text);
	}
	request_stop(rig);
}

void Run::stream_until_stop(quarn::host::StreamRig &rig)
{
	m_started = m_last_line = Clock::now();
	m_report.started = true;
	m_report.attempt_s = seconds_between(m_attempt_began, m_started);
	m_video_at_start = video_counters();
	begin_session(rig.output());
	m_taken_at_line = frames_taken(rig.output());
	m_console.message("streaming to " + m_report.server + " (connect " +
			  std::to_string(obs_output_get_connect_time_ms(rig.output())) + " ms)");
	// libobs keeps the type id a hand-over began with (obs_encoder_get_id
	// answers it); the host's ffmpeg_nvenc, the one encoder the NVENC
	// module hands over to, counts the instances it made instead.
	const char *active = obs_encoder_get_id(rig.video_encoder());
	m_report.encoder_active = active ? active : "";
	if (quarn::host::ffmpeg_nvenc_instances_created() > m_ffmpeg_nvenc_before)
		m_report.encoder_active = quarn::host::kFfmpegNvencEncoderId;
	if (m_report.encoder_active != m_report.encoder)
		m_console.message("note: " + m_report.encoder + " handed the encoding over to " +
				  m_report.encoder_active +
				  (obs_nv12_tex_active()
					   ? std::string()
					   : " (libobs here shares no NV12 textures with encoders)"));

	size_t connected_sessions = 0;
	while (!m_stop_requested && rig.stop_count() == 0) {
		take_interrupts(rig);
		take_reconnects();
		size_t connected = static_cast<size_t>(
			std::count_if(m_report.reconnects.begin(), m_report.reconnects.end(),
				      [](const ReconnectAttempt &a) { return a.connected; }));
		if (connected != connected_sessions) {
			connected_sessions = connected;
			begin_session(rig.output());
		}
		check_input(rig);
		sample(rig.output(), false);
		if (m_o.duration_s > 0 && seconds_since(m_started) >= m_o.duration_s)
			request_stop(rig);
		else
			rig.wait_stopped(100); // ends early on its own: a failure
	}
	m_report.duration_s =
		seconds_between(m_started, m_stop_requested ? m_stop_time : Clock::now());
}

void Run::wait_for_end(quarn::host::StreamRig &rig)
{
	// A graceful stop sends what is queued for up to the output's shutdown
	// time (30 s by default); a forced one waits at most for a connection
	// attempt, whose every wait the output bounds by the time-out.
	const double graceful_limit = m_report.started ? 45.0 : 15.0;
	const double forced_limit = 2 * m_o.connect_timeout_s + 10.0;
	int code = 0;
	while (!rig.wait_stopped(100, &code)) {
		take_interrupts(rig);
		if (m_report.started) {
			take_reconnects();
			sample(rig.output(), false);
		}
		if (!m_stop_requested)
			continue;
		if (!m_force_requested && seconds_since(m_stop_time) > graceful_limit) {
			m_report.forced_stop = true;
			force_stop(rig, "the graceful stop takes too long; stopping at once");
		} else if (m_force_requested && seconds_since(m_force_time) > forced_limit) {
			m_stuck = true;
			fail("the output did not stop (a connection attempt or a send still "
			     "blocks)");
			m_end = Clock::now();
			return;
		}
	}
	m_end = Clock::now();
	m_report.stop_code = code;
}

void Run::finish(quarn::host::StreamRig &rig)
{
	obs_output_t *output = rig.output();
	if (auto t = quarn::host::read_output_totals(output))
		m_totals = *t;
	if (auto answer = quarn::host::read_server_answer(output)) {
		m_report.server_answer_code = answer->code;
		m_report.server_answer_level = answer->level;
		m_report.server_answer_description = shown(answer->description, m_o);
	}
	if (auto n = quarn::host::read_negotiation(output)) {
		m_report.negotiated_packaging = n->video_packaging;
		m_report.negotiated_audio_tracks = n->audio_tracks_mode;
		m_report.server_caps = n->server_caps;
	}
	const auto &t = m_totals;
	m_report.bytes_sent = t.bytes_sent;
	m_report.frames_sent = t.video_frames_sent;
	m_report.dropped_congestion = t.video_frames_dropped;
	m_report.discarded_at_stop = t.video_frames_discarded_at_stop;
	m_report.unsent_at_loss = t.video_frames_unsent_at_loss;
	m_report.frames_taken = t.video_frames_sent + t.video_frames_dropped +
				t.video_frames_discarded_at_stop + t.video_frames_unsent_at_loss;
	if (!m_stop_requested)
		m_report.frames_before_stop = t.video_frames_sent;
	m_report.connect_time_ms = obs_output_get_connect_time_ms(output);
	m_report.last_error = shown(rig.last_error(), m_o);

	if (m_report.started) {
		m_report.frames_expected = std::llround(m_report.duration_s * m_o.fps);
		m_report.sending_s = seconds_between(m_started, m_end);
		m_report.drain_s = m_stop_requested ? seconds_between(m_stop_time, m_end) : 0;
		if (!m_stop_requested && m_speed_from && m_end - m_speed_from->first > 500ms)
			m_report.speed =
				static_cast<double>(frames_taken(output) - m_speed_from->second) /
				(seconds_between(m_speed_from->first, m_end) * m_o.fps);
		VideoCounters end = m_stop_requested ? m_video_at_stop : video_counters();
		m_report.encoder_lag_frames = end.skipped - m_video_at_start.skipped;
		char text[240];
		if (m_report.speed > 0 && m_report.speed < kSlowSpeed && m_report.duration_s >= 2) {
			std::snprintf(
				text, sizeof(text),
				"encoding kept %.2fx of real time (the stream fell %.1f s behind "
				"by the stop; libobs skipped %lld frames for encoder lag)",
				m_report.speed, m_report.lag_at_stop_s,
				static_cast<long long>(m_report.encoder_lag_frames));
			m_report.warnings.push_back(text);
		}
		if (m_report.drain_s > kLongDrainSeconds) {
			std::snprintf(
				text, sizeof(text),
				"the stop drained %.1f s of queued video (%.1f s queued when it "
				"came)",
				m_report.drain_s, m_report.lag_at_stop_s);
			m_report.warnings.push_back(text);
		}
	}

	std::optional<int> code = m_report.stop_code;
	bool failed = (code && *code != 0) || (!m_report.started && m_report.failure.empty()) ||
		      m_start_timed_out || m_stuck;
	if (!m_report.started)
		m_report.attempt_s = seconds_between(m_attempt_began, m_end);
	if (code && *code != 0)
		fail(std::string(stop_code_text(*code)) + " (code " + std::to_string(*code) + ")");
	else if (!m_report.started && m_report.failure.empty())
		fail(m_report.interrupted ? "interrupted before the stream started"
					  : "the stream did not start");
	if (failed && m_report.cause.empty() && !(m_report.interrupted && !code.value_or(0))) {
		Cause cause = cause_since(m_attempt_began, code, m_report.last_error);
		m_report.cause = cause.id;
		m_report.cause_text = cause.text;
		if (!m_report.reconnects.empty() && !m_report.reconnects.back().connected)
			m_report.reconnects.back().cause = cause.text;
	}
}

void Run::stream(quarn::host::StreamRig &rig)
{
	m_events->connect(rig.output());
	m_attempt_began = Clock::now();
	m_ffmpeg_nvenc_before = quarn::host::ffmpeg_nvenc_instances_created();
	if (!rig.start()) {
		fail("the output refused to start (encoder or data capture failed to initialise)");
		m_report.last_error = rig.last_error();
		m_report.cause = "setup_failed";
		m_report.cause_text = "the output or an encoder could not start" +
				      (m_report.last_error.empty() ? std::string(".")
								   : ": " + m_report.last_error);
		return;
	}
	bool started = wait_for_start(rig);
	if (started)
		stream_until_stop(rig);
	wait_for_end(rig);
	take_reconnects();
	if (m_report.started && !m_stuck)
		sample(rig.output(), true);
	m_console.end_progress();
	if (!m_stuck)
		finish(rig);
}

bool encoder_registered(const char *id)
{
	const char *type = nullptr;
	for (size_t i = 0; obs_enum_encoder_types(i, &type); i++) {
		if (std::strcmp(type, id) == 0)
			return true;
	}
	return false;
}

std::string missing_encoder_text(EncoderChoice choice)
{
	if (choice == EncoderChoice::Qsv)
		return std::string("the QSV encoder (") + encoder_type_id(choice) +
		       ") did not register: no Quick Sync device and no Media SDK runtime in " +
		       platform_lib_dir() + " on the library search path";
	return std::string("the NVENC encoder (") + encoder_type_id(choice) +
	       ") did not register: no usable NVIDIA adapter";
}

// The settings of the run's objects as they are in effect, for the report.
void note_settings(StreamReport &report, quarn::host::StreamRig &rig, const StreamOptions &o)
{
	const std::vector<std::string> secrets = {o.key, o.password};
	obs_data_t *s = obs_output_get_settings(rig.output());
	report.output_settings = settings_in_effect(s, secrets);
	obs_data_release(s);
	s = obs_encoder_get_settings(rig.video_encoder());
	report.video_settings = settings_in_effect(s, secrets);
	obs_data_release(s);
	s = obs_encoder_get_settings(rig.audio_encoder(0));
	report.audio_settings = settings_in_effect(s, secrets);
	obs_data_release(s);
}

// Sets up the stream on a started host and runs it. False when the output
// got stuck: then nothing of libobs may be torn down any more.
bool stream_with_rig(const StreamOptions &o, Console &console, LogRoute &log,
		     Interrupts &interrupts, StreamReport &report, const quarn::host::RigConfig &rc,
		     std::unique_ptr<MediaInput> input, std::vector<std::string> *stream_names)
{
	obs_source_t *file_source = nullptr;
	if (input) {
		register_media_file_source();
		DataRef settings;
		obs_data_set_string(settings.data, "path", o.input.c_str());
		provide_media_input(std::move(input));
		file_source =
			obs_source_create(kMediaFileSourceId, "input", settings.data, nullptr);
		if (!file_source) {
			report.failure = "cannot create the media input source";
			return true;
		}
		obs_set_output_source(0, file_source);
	}

	auto rig = std::make_unique<quarn::host::StreamRig>();
	if (rig->create(rc)) {
		if (o.dyn_bitrate &&
		    (obs_encoder_get_caps(rig->video_encoder()) & OBS_ENCODER_CAP_DYN_BITRATE) == 0)
			console.message(
				std::string("note: ") + encoder_type_id(o.encoder) +
				" cannot change its bitrate while encoding; the output ignores "
				"--dyn-bitrate");
		for (int track = 1; track < o.tracks; track++)
			stream_names->push_back(obs_encoder_get_name(
				rig->audio_encoder(static_cast<size_t>(track))));
		Run run(o, console, log, interrupts, report, rc.url);
		run.stream(*rig);
		if (run.stuck()) {
			report.output_stuck = true;
			(void)rig.release(); // its teardown would wait on the output too
			return false;
		}
		note_settings(report, *rig, o);
	} else {
		report.failure = "cannot set up the stream: " + rig->error();
	}
	rig.reset();
	if (file_source) {
		obs_set_output_source(0, nullptr);
		obs_source_release(file_source);
	}
	return true;
}

// Streams with libobs up and the server known; fills the report.
void stream_on_host(const StreamOptions &o, Console &console, LogRoute &log, Interrupts &interrupts,
		    StreamReport &report, const std::string &url, const std::string &key,
		    std::unique_ptr<MediaInput> input, std::vector<std::string> *stream_names)
{
	auto host = std::make_unique<quarn::host::Host>();
	quarn::host::HostConfig config;
	config.width = o.width;
	config.height = o.height;
	config.fps_num = o.fps;
	config.fps_den = 1;
	config.modules = {quarn::host::Module::Output, o.encoder == EncoderChoice::Qsv
							       ? quarn::host::Module::Qsv
							       : quarn::host::Module::Nvenc};
	if (!host->start(config)) {
		report.failure = "libobs did not start: " + host->error();
		return;
	}

	const char *encoder_id = encoder_type_id(o.encoder);
	if (!encoder_registered(encoder_id)) {
		report.failure = missing_encoder_text(o.encoder);
		host->shutdown();
		return;
	}

	DataRef video, output;
	fill_video_settings(video.data, o);
	fill_output_settings(output.data, o);

	quarn::host::RigConfig rc;
	rc.video_encoder_id = encoder_id;
	rc.video_settings = video.data;
	rc.output_settings = output.data;
	rc.audio_tracks = o.tracks;
	rc.audio_bitrate = o.audio_bitrate_kbps;
	rc.url = url;
	rc.key = key;
	rc.username = o.user;
	rc.password = o.password;
	rc.pattern_source = !input;
	rc.tone_source = !input || !input->has_audio();
	rc.reconnect_retries = o.reconnect_retries;
	rc.reconnect_delay_sec = o.reconnect_delay_s;

	if (!stream_with_rig(o, console, log, interrupts, report, rc, std::move(input),
			     stream_names)) {
		(void)host.release(); // libobs stays up until the process ends
		return;
	}
	long leaks = host->shutdown();
	if (leaks > 0 && o.verbose)
		console.message("libobs counted " + std::to_string(leaks) +
				" allocations still alive at shutdown");
}

void copy_recordings(const std::filesystem::path &from, const std::string &to, Console &console)
{
	std::error_code ec;
	std::filesystem::create_directories(to, ec);
	for (const auto &entry : std::filesystem::directory_iterator(from, ec)) {
		std::filesystem::copy_file(entry.path(),
					   std::filesystem::path(to) / entry.path().filename(),
					   std::filesystem::copy_options::overwrite_existing, ec);
		if (ec)
			console.error("cannot keep " + entry.path().filename().string() + ": " +
				      ec.message());
	}
}

// The local server's recording against what the output counted: every
// frame written to the connection, and nothing else.
void check_local_recording(StreamReport &report, LocalServer &server, VideoPackaging asked,
			   std::vector<std::string> names)
{
	// What the connection settled on decides what the server holds: the
	// packaging "auto" picked, and with multitrack every track in the
	// key's stream.
	VideoPackaging packaging = asked;
	if (!report.negotiated_packaging.empty())
		packaging = report.negotiated_packaging == "enhanced" ? VideoPackaging::enhanced
								       : VideoPackaging::codec12;
	bool multitrack = report.negotiated_audio_tracks == "multitrack";
	if (multitrack)
		names.resize(1);
	std::vector<std::pair<std::string, std::filesystem::path>> files;
	for (const std::string &name : names)
		files.emplace_back(name, server.recording(name));
	report.recording = check_recordings(files, packaging);
	auto &video = report.recording->streams.front();
	if (multitrack && video.found && video.audio_track_count != report.tracks)
		video.problems.push_back(std::to_string(report.tracks) +
					 " audio tracks streamed in one stream, " +
					 std::to_string(video.audio_track_count) + " recorded");
	if (video.found && video.video_frames != report.frames_sent)
		video.problems.push_back(std::to_string(report.frames_sent) +
					 " video frames written to the connection, " +
					 std::to_string(video.video_frames) + " recorded");
	if (!report.recording->ok() && report.failure.empty()) {
		report.failure = "the recording failed its check";
		report.cause = "recording_check";
		report.cause_text = "the local server's recording failed its check (see "
				    "the problems below).";
	}
}

} // namespace

StreamReport run_stream(const StreamOptions &o, Console &console, LogRoute &log,
			Interrupts &interrupts, std::unique_ptr<MediaInput> input,
			Clock::time_point began)
{
	StreamReport report;
	report.version = version_text();
	report.encoder = encoder_type_id(o.encoder);
	report.width = o.width;
	report.height = o.height;
	report.fps = o.fps;
	report.bitrate_kbps = o.bitrate_kbps;
	report.tracks = o.tracks;
	report.packaging = packaging_name(o.packaging);
	report.audio_tracks = audio_tracks_name(o.audio_tracks);
	report.local_server = o.url.empty();
	report.input = o.input;
	report.input_format = input ? input->description() : "";
	report.audio_source = input && input->has_audio() ? "input" : "tone";

	// libavcodec's own notes (the AAC encoder's statistics at close) are
	// noise unless asked for; they would reach the log file only.
	av_log_set_level(o.verbose ? AV_LOG_INFO : AV_LOG_ERROR);
	if (o.encoder == EncoderChoice::Nvenc)
		prepare_nvenc_environment();

	std::unique_ptr<LocalServer> server;
	std::string url = o.url;
	if (report.local_server) {
		try {
			server = start_local_server(o.tracks, o.packaging, o.audio_tracks);
		} catch (const std::exception &e) {
			report.failure =
				std::string("the local RTMP server did not start: ") + e.what();
			report.wall_time_s = seconds_since(began);
			return report;
		}
		guard_process_group(server->process_group());
		url = server->url();
		report.local_server_name = server->name();
		console.message("local RTMP server (" + server->name() + ") on " + url +
				", recording into " + server->record_dir().string());
	}
	report.server = redact_url(url);
	const std::string key = report.local_server ? kLocalStreamKey : o.key;

	std::vector<std::string> names = {key};
	stream_on_host(o, console, log, interrupts, report, url, key, std::move(input), &names);

	if (server) {
		if (!server->stop())
			console.error("the local server did not stop cleanly; its recordings may "
				      "be cut short");
		release_process_group(server->process_group());
		if (report.started)
			check_local_recording(report, *server, o.packaging, names);
		if (!o.keep_recordings_dir.empty())
			copy_recordings(server->record_dir(), o.keep_recordings_dir, console);
	}

	// An open-ended stream ends with the interrupt; a graceful stop after
	// it is its regular end.
	bool ended_regularly = !report.interrupted || (o.duration_s == 0 && !report.forced_stop);
	if (!ended_regularly && report.failure.empty())
		report.failure = report.forced_stop ? "interrupted twice: stopped at once"
						    : "interrupted before the end of --duration";
	report.ok = report.failure.empty() && report.started && report.stop_code == 0 &&
		    ended_regularly;
	report.wall_time_s = seconds_since(began);
	return report;
}

} // namespace quarn::stream
