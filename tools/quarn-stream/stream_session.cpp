/*
 * Runs one stream on a finished rig: starts the output, waits for the connection, polls in steps
 * of about 100 ms until something ends the stream, waits for the output to stop and fills the
 * report. Stops run on threads of their own, so polling goes on and a second interrupt can turn a
 * graceful stop into a forced one. The steps share m_totals and the time marks m_attempt_began,
 * m_started, m_stop_time and m_end, which finish and cause_since expect to be set by then.
 */
#include "stream_session.h"

#include "host/ffmpeg_nvenc_encoder.h"

#include <obs.h>
#include <media-io/video-io.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarn::stream {
namespace {

using namespace std::chrono_literals;

VideoCounters video_counters(video_t *video)
{
	// Without a video the count is zero, so differences taken from it stay valid.
	if (!video)
		return {};
	return {video_output_get_skipped_frames(video)};
}

// The server's host and port as a URL names them, for messages.
void split_server(const std::string &url, std::string *host, int *port, bool *tls)
{
	// A URL without a scheme counts as rtmp, so its default port is 1935; rtmps without a port
	// gives 443.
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
	// A colon starts the port only after the closing bracket, so those inside a bracketed IPv6
	// address are left alone. The host keeps its brackets.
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


} // namespace

// m_events is a plain pointer because it must outlive the session when the output is stuck; the
// destructor decides whether to delete it.
StreamSession::StreamSession(const StreamOptions &options, Console &console, LogRoute &log,
			     Interrupts &interrupts, StreamReport &report, const std::string &url,
			     const StreamMedia &media)
    : m_o(options), m_console(console), m_log(log), m_interrupts(interrupts), m_report(report),
      m_media(media), m_events(new ReconnectEvents)
{
	split_server(url, &m_host, &m_port, &m_tls);
}

StreamSession::~StreamSession()
{
	// Each stop thread holds a reference to the rig, so the session has to be destroyed before the
	// rig is. With a stuck output, join could block for good: the threads are detached, and
	// m_events stays connected and allocated because the output may still signal it.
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

void StreamSession::take_interrupts(quarn::host::StreamRig &rig)
{
	// The count is cumulative. When two interrupts arrive between two polls, one call asks for the
	// graceful stop and then forces it.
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
int64_t StreamSession::frames_taken(obs_output_t *output)
{
	const auto &b = m_session_base;
	// The four counters together are every frame the output was handed before this session. With
	// 900 sent, 10 dropped and 5 unsent at a loss, earlier is 915; if libobs has counted 300 more
	// since the session's base, the result is 1215.
	int64_t earlier = b.video_frames_sent + b.video_frames_dropped +
			  b.video_frames_discarded_at_stop + b.video_frames_unsent_at_loss;
	return earlier + obs_output_get_total_frames(output) - m_session_taken_base;
}

void StreamSession::request_stop(quarn::host::StreamRig &rig)
{
	if (m_stop_requested)
		return;
	m_stop_requested = true;
	m_stop_time = Clock::now();
	// These readings come before the stop is issued, so they show the stream as it stood at the
	// request and not during the drain. Before the stream has started there is nothing to measure.
	if (m_report.started) {
		if (auto t = quarn::host::read_output_totals(rig.output()))
			m_totals = *t;
		m_video_at_stop = video_counters(m_media.video());
		m_report.frames_before_stop = m_totals.video_frames_sent;
		// How far what was written lags behind real time: the frames due
		// by now (less those libobs skipped, which never come) that the
		// encoder has not made yet or the output still holds.
		auto now = Clock::now();
		// After 10 s at 60 fps with 12 frames skipped, 588 are due; with 558 sent, the lag is 30
		// frames or 0.5 s.
		double due =
			seconds_between(m_started, now) * m_o.fps -
			static_cast<double>(m_video_at_stop.skipped - m_video_at_start.skipped);
		m_report.lag_at_stop_s =
			std::max(0.0, due - static_cast<double>(m_totals.video_frames_sent)) /
			m_o.fps;
		int64_t taken = frames_taken(rig.output());
		// The mark in m_speed_from is set a second or more into the stream, which keeps the
		// start-up out of the figure. When it is missing or too recent, the average over the whole
		// stream is used instead.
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
	// Stopping may block while queued video drains; on its own thread it leaves the caller free to
	// notice another interrupt. The rig must outlive the thread.
	m_stoppers.emplace_back([&rig] { rig.stop(false); });
}

void StreamSession::force_stop(quarn::host::StreamRig &rig, const std::string &why)
{
	if (m_force_requested)
		return;
	m_console.message(why);
	// This also keeps request_stop from issuing a graceful stop afterwards. m_stop_time is left as
	// it is, since wait_for_end times a forced stop from m_force_time. An earlier graceful stop
	// may still be running on its thread.
	m_stop_requested = true;
	m_force_requested = true;
	m_force_time = Clock::now();
	m_stoppers.emplace_back([&rig] { rig.stop(true); });
}

bool StreamSession::wait_for_start(quarn::host::StreamRig &rig)
{
	// The output bounds its own waits by the time-out and names the cause
	// when one runs out; the run's own guard comes a little later.
	const double guard_s = m_o.connect_timeout_s + 1.5;
	// Waiting in slices of 100 ms lets a failure of the output, an interrupt or the guard end the
	// wait early. With a time-out of 10 s the guard acts after 11.5 s, while its message names the
	// 10 s the user set.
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
			// finish reads this flag and looks for a cause even if the forced stop itself ends
			// with code 0.
			m_start_timed_out = true;
			fail(why);
			force_stop(rig, std::string(why) + "; stopping");
			return false;
		}
	}
}

void StreamSession::begin_session(obs_output_t *output)
{
	if (auto t = quarn::host::read_output_totals(output))
		m_totals = *t;
	// Both bases are taken together, at the start and after a reconnection, so that frames_taken
	// counts no frame twice when libobs's own count starts over. If the totals cannot be read, the
	// last known ones serve.
	m_session_base = m_totals;
	m_session_taken_base = obs_output_get_total_frames(output);
}

void StreamSession::note_speed(double speed, double window_s)
{
	// Short windows and the first seconds of a stream vary too much to judge by. The warning is
	// given at most once per session.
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

void StreamSession::sample(obs_output_t *output, bool final_sample)
{
	if (auto t = quarn::host::read_output_totals(output))
		m_totals = *t;
	// Peaks are noted on every poll, even when no line is due.
	double congestion = obs_output_get_congestion(output);
	if (congestion > m_report.max_congestion)
		m_report.max_congestion = congestion;

	auto now = Clock::now();
	// A terminal line is redrawn twice a second; plain lines come every 5 s,
	// and a last one at the end unless one was just printed.
	double since_line = seconds_between(m_last_line, now);
	// A plain final line is dropped when the last one is less than a second old; on a live
	// terminal the final line is drawn regardless.
	double line_interval = m_console.live() ? 0.5 : final_sample ? 1.0 : 5.0;
	if (since_line < line_interval && !(final_sample && m_console.live()))
		return;
	// The speed: frames the encoder handed the output per frame of real
	// time, over a window of a second or more.
	int64_t taken = frames_taken(output);
	if (!m_speed_from && seconds_since(m_started) >= 1.0)
		m_speed_from = std::make_pair(now, taken);
	// A negative speed means there is none to show: the window is too short, or a stop was
	// requested and the output is only draining.
	double speed = -1;
	double window = seconds_between(m_last_line, now);
	if (window >= 1.0 && !m_stop_requested) {
		speed = static_cast<double>(taken - m_taken_at_line) / (window * m_o.fps);
		note_speed(speed, window);
	}

	ProgressSample p;
	p.elapsed_s = seconds_since(m_started);
	p.duration_s = m_o.duration_s;
	// Bytes since the window began, as kilobits per second: 750000 bytes in 1 s are 6000 kbps.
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
	// A window shorter than a second keeps its starting point, so the next line measures from the
	// same mark. The three marks move together, or speed and bitrate would cover different spans.
	if (window >= 1.0) {
		m_last_line = now;
		m_taken_at_line = taken;
		m_bytes_at_line = m_totals.bytes_sent;
	}
}

// Gathers the facts for classify_failure from the log lines since the given time. No code means an
// attempt that ended without a stop code of its own. m_end must be set beforehand, because the
// durations are measured up to it.
Cause StreamSession::cause_since(Clock::time_point since, std::optional<int> code,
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
		// This line counts whenever it was logged, even before the attempt in question.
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
	// finish fills these just before it asks for a cause; calls from take_reconnects come earlier
	// and do without them.
	f.answer_code = m_report.server_answer_code;
	f.answer_description = m_report.server_answer_description;
	const char *file = std::getenv("SSL_CERT_FILE");
	const char *dir = std::getenv("SSL_CERT_DIR");
	f.ssl_cert_file = file ? file : "";
	f.ssl_cert_dir = dir ? dir : "";
	return classify_failure(f);
}

void StreamSession::take_reconnects()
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
		// m_attempt_began still marks the failed attempt here, so its cause is drawn from that
		// attempt's log lines. It moves on only at the end of the loop.
		if (!attempts.empty() && !attempts.back().connected)
			attempts.back().cause = cause_since(m_attempt_began, std::nullopt, "").text;
		ReconnectAttempt attempt;
		attempt.at_s = seconds_between(m_started, event.time);
		attempt.delay_s = event.delay_s;
		attempts.push_back(attempt);
		Cause lost = cause_since(m_attempt_began, OBS_OUTPUT_DISCONNECTED, "");
		// The reason is shown when a working connection was lost: on the first attempt, or when
		// the one before had connected. Further failed attempts in a row do not repeat it.
		if (attempts.size() == 1 || attempts[attempts.size() - 2].connected)
			m_console.message(lost.text);
		m_console.message("reconnecting in " + std::to_string(event.delay_s) +
				  " s (attempt " + std::to_string(attempts.size()) + " of " +
				  std::to_string(m_o.reconnect_retries) + ")");
		// The attempt begins once the delay is over: an event at 20 s with a delay of 4 s puts it
		// at 24 s. Lines logged during the wait do not count towards its cause.
		m_attempt_began = event.time + std::chrono::seconds(event.delay_s);
	}
}

void StreamSession::check_input(quarn::host::StreamRig &rig)
{
	if (!m_media.has_input() || m_stop_requested)
		return;
	MediaInputEnd end = m_media.input_end();
	if (!end.ended)
		return;
	if (!end.error.empty()) {
		fail("the input could not be read");
		// finish looks for a cause only while this is empty, so the one given here stands.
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

void StreamSession::stream_until_stop(quarn::host::StreamRig &rig)
{
	// The first progress window opens at the start of the stream.
	m_started = m_last_line = Clock::now();
	m_report.started = true;
	m_report.attempt_s = seconds_between(m_attempt_began, m_started);
	m_video_at_start = video_counters(m_media.video());
	// The bases must be in place before frames_taken is called below.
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
				  (m_media.path() == VideoPath::Memory
					   ? " (the frames come from memory)"
				   : obs_nv12_tex_active()
					   ? std::string()
					   : " (libobs here shares no NV12 textures with encoders)"));

	size_t connected_sessions = 0;
	// request_stop, from the time limit, an interrupt or the input's end, leaves this loop through
	// m_stop_requested; an output that ends by itself leaves it through the stop count.
	while (!m_stop_requested && rig.stop_count() == 0) {
		take_interrupts(rig);
		take_reconnects();
		size_t connected = static_cast<size_t>(
			std::count_if(m_report.reconnects.begin(), m_report.reconnects.end(),
				      [](const ReconnectAttempt &a) { return a.connected; }));
		// A new successful reconnection opens a new session, whose frames are counted from fresh
		// bases.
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
	// Time spent draining after a requested stop is not part of the duration; sending_s in finish
	// includes it.
	m_report.duration_s =
		seconds_between(m_started, m_stop_requested ? m_stop_time : Clock::now());
}

void StreamSession::wait_for_end(quarn::host::StreamRig &rig)
{
	// A graceful stop sends what is queued for up to the output's shutdown
	// time (30 s by default); a forced one waits at most for a connection
	// attempt, whose every wait the output bounds by the time-out.
	const double graceful_limit = m_report.started ? 45.0 : 15.0;
	// With a time-out of 10 s a forced stop gets 30 s before the output counts as stuck.
	const double forced_limit = 2 * m_o.connect_timeout_s + 10.0;
	int code = 0;
	// This runs after a failed start as well, because the output still has to stop and give its
	// code. Interrupts are taken here too, so a user can cut a long drain short.
	while (!rig.wait_stopped(100, &code)) {
		take_interrupts(rig);
		if (m_report.started) {
			take_reconnects();
			sample(rig.output(), false);
		}
		// The limits below count from a requested stop; an output that is ending by itself is
		// waited for without one.
		if (!m_stop_requested)
			continue;
		if (!m_force_requested && seconds_since(m_stop_time) > graceful_limit) {
			m_report.forced_stop = true;
			force_stop(rig, "the graceful stop takes too long; stopping at once");
		} else if (m_force_requested && seconds_since(m_force_time) > forced_limit) {
			// No stop code exists in this case. stream then skips finish, and the owner of the rig
			// has to leave it standing.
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

void StreamSession::finish(quarn::host::StreamRig &rig)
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
	// Otherwise request_stop has already recorded the figure as it was before the drain.
	if (!m_stop_requested)
		m_report.frames_before_stop = t.video_frames_sent;
	m_report.connect_time_ms = obs_output_get_connect_time_ms(output);
	m_report.last_error = shown(rig.last_error(), m_o);

	if (m_report.started) {
		// Rounded to the nearest frame: 10.02 s at 60 fps is 601.2, so 601 are expected.
		m_report.frames_expected = std::llround(m_report.duration_s * m_o.fps);
		m_report.sending_s = seconds_between(m_started, m_end);
		m_report.drain_s = m_stop_requested ? seconds_between(m_stop_time, m_end) : 0;
		// When the output ended by itself, request_stop never worked out the speed, so it is done
		// here up to the end.
		if (!m_stop_requested && m_speed_from && m_end - m_speed_from->first > 500ms)
			m_report.speed =
				static_cast<double>(frames_taken(output) - m_speed_from->second) /
				(seconds_between(m_speed_from->first, m_end) * m_o.fps);
		// After a requested stop the count taken at that moment is used, so frames skipped during
		// the drain are not blamed on the encoder.
		VideoCounters end = m_stop_requested ? m_video_at_stop : video_counters(m_media.video());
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
	// Worked out before the calls to fail below, because it depends on whether a failure was
	// already noted.
	bool failed = (code && *code != 0) || (!m_report.started && m_report.failure.empty()) ||
		      m_start_timed_out || m_stuck;
	if (!m_report.started)
		m_report.attempt_s = seconds_between(m_attempt_began, m_end);
	if (code && *code != 0)
		fail(std::string(stop_code_text(*code)) + " (code " + std::to_string(*code) + ")");
	else if (!m_report.started && m_report.failure.empty())
		fail(m_report.interrupted ? "interrupted before the stream started"
					  : "the stream did not start");
	// An interrupted run without an error code was ended by the user, so no cause is sought for
	// it.
	if (failed && m_report.cause.empty() && !(m_report.interrupted && !code.value_or(0))) {
		Cause cause = cause_since(m_attempt_began, code, m_report.last_error);
		m_report.cause = cause.id;
		m_report.cause_text = cause.text;
		// take_reconnects explains a failed attempt when the next one begins; the last attempt has
		// no successor and gets the run's cause here.
		if (!m_report.reconnects.empty() && !m_report.reconnects.back().connected)
			m_report.reconnects.back().cause = cause.text;
	}
}

void StreamSession::stream(quarn::host::StreamRig &rig)
{
	// Connected before the start, so that no reconnect signal is missed.
	m_events->connect(rig.output());
	m_attempt_began = Clock::now();
	// The count as it was before the start; stream_until_stop compares against it to see whether
	// the encoding was handed over.
	m_ffmpeg_nvenc_before = quarn::host::ffmpeg_nvenc_instances_created();
	if (!rig.start()) {
		fail("the output refused to start (encoder or data capture failed to initialise)");
		m_report.last_error = rig.last_error();
		m_report.cause = "setup_failed";
		m_report.cause_text = "the output or an encoder could not start" +
				      (m_report.last_error.empty() ? std::string(".")
								   : ": " + m_report.last_error);
		// Nothing was started, so there is no stop to wait for and the cause is already set.
		return;
	}
	bool started = wait_for_start(rig);
	if (started)
		stream_until_stop(rig);
	wait_for_end(rig);
	// Picks up events that came between the last poll and the output's end, before finish reads
	// the list of attempts.
	take_reconnects();
	if (m_report.started && !m_stuck)
		sample(rig.output(), true);
	m_console.end_progress();
	// A stuck output is not queried again; the report keeps what the earlier steps put into it.
	if (!m_stuck)
		finish(rig);
}

} // namespace quarn::stream
