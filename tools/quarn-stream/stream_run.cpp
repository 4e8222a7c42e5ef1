#include "stream_run.h"

#include "child_guard.h"
#include "environment.h"
#include "local_server.h"
#include "media_file_source.h"
#include "stream_rig.h"
#include "test_host.h"

#include <obs.h>
#include <util/base.h>

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarn::stream {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

// libobs's log, routed to the console and an optional file.
class LogRoute {
public:
	LogRoute(Console &console, const StreamOptions &options)
		: m_console(console), m_verbose(options.verbose)
	{
		if (!options.log_path.empty())
			m_file = std::fopen(options.log_path.c_str(), "w");
		base_set_log_handler(&LogRoute::handle, this);
	}
	~LogRoute()
	{
		base_set_log_handler(nullptr, nullptr);
		if (m_file)
			std::fclose(m_file);
	}
	bool file_failed(const StreamOptions &options) const
	{
		return !options.log_path.empty() && !m_file;
	}

private:
	static bool ours(const char *line)
	{
		static const char *const prefixes[] = {"[rtmp stream:", "socket_thread_windows:", "[net if]",
						       "[quarn qsv hevc encoder:]", "[tarn-nvenc",
						       "[media file]"};
		for (const char *prefix : prefixes) {
			if (std::strncmp(line, prefix, std::strlen(prefix)) == 0)
				return true;
		}
		return false;
	}

	static void handle(int level, const char *format, va_list args, void *param)
	{
		auto *route = static_cast<LogRoute *>(param);
		char line[4096];
		std::vsnprintf(line, sizeof(line), format, args);
		const char *name = level <= LOG_ERROR ? "error" : level <= LOG_WARNING ? "warning"
							: level <= LOG_INFO ? "info" : "debug";
		{
			std::lock_guard lock(route->m_mutex);
			if (route->m_file) {
				std::fprintf(route->m_file, "%s: %s\n", name, line);
				std::fflush(route->m_file);
			}
		}
		if (route->m_verbose || level <= LOG_ERROR || (level <= LOG_WARNING && ours(line)))
			route->m_console.error(std::string(name) + ": " + line);
	}

	Console &m_console;
	bool m_verbose;
	std::FILE *m_file = nullptr;
	std::mutex m_mutex;
};

// Owned libobs settings objects.
struct DataRef {
	obs_data_t *data = obs_data_create();
	~DataRef() { obs_data_release(data); }
};

void fill_video_settings(obs_data_t *video, const StreamOptions &o)
{
	obs_data_set_string(video, "rate_control", "CBR");
	obs_data_set_int(video, "bitrate", o.bitrate_kbps);
	obs_data_set_int(video, "keyint_sec", o.keyint_sec);
	if (o.bframes)
		obs_data_set_int(video, "bf", *o.bframes);
}

void fill_output_settings(obs_data_t *output, const StreamOptions &o)
{
	obs_data_set_bool(output, "new_socket_loop_enabled", o.new_socket_loop);
	obs_data_set_bool(output, "low_latency_mode_enabled", o.low_latency);
	obs_data_set_bool(output, "dyn_bitrate", o.dyn_bitrate);
	if (!o.bind_ip.empty())
		obs_data_set_string(output, "bind_ip", o.bind_ip.c_str());
	if (o.drop_threshold_ms)
		obs_data_set_int(output, "drop_threshold_ms", *o.drop_threshold_ms);
}

struct Stats {
	uint64_t bytes = 0;
	int64_t total_frames = 0;
	int64_t dropped = 0;
	double congestion = 0;
	int connect_time_ms = 0;
};

Stats read_stats(obs_output_t *output)
{
	Stats s;
	s.bytes = obs_output_get_total_bytes(output);
	s.total_frames = obs_output_get_total_frames(output);
	s.dropped = obs_output_get_frames_dropped(output);
	s.congestion = obs_output_get_congestion(output);
	s.connect_time_ms = obs_output_get_connect_time_ms(output);
	return s;
}

// Streams on a prepared host; fills the report's stream fields.
//
// Stopping the output may block: it waits for a pending connection attempt,
// and the RTMP client waits on a silent server without a time-out. So the
// stop calls run on threads of their own while this loop keeps taking
// interrupts and time-outs; an output that does not end even after a forced
// stop leaves the run "stuck", and the caller then ends the process without
// tearing libobs down (which would wait as well).
class Run {
public:
	Run(const StreamOptions &options, Console &console, Interrupts &interrupts, StreamReport &report)
		: m_o(options), m_console(console), m_interrupts(interrupts), m_report(report)
	{
	}
	~Run()
	{
		for (std::thread &t : m_stoppers) {
			if (m_stuck)
				t.detach();
			else
				t.join();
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
	// The first interrupt stops gracefully, the second at once.
	void take_interrupts(quarn::host::StreamRig &rig);
	void request_stop(quarn::host::StreamRig &rig);
	void force_stop(quarn::host::StreamRig &rig, const std::string &why);
	bool wait_for_start(quarn::host::StreamRig &rig);
	void stream_until_stop(quarn::host::StreamRig &rig);
	void wait_for_end(quarn::host::StreamRig &rig);
	void sample(obs_output_t *output, bool final_sample);

	const StreamOptions &m_o;
	Console &m_console;
	Interrupts &m_interrupts;
	StreamReport &m_report;

	std::vector<std::thread> m_stoppers;
	bool m_stuck = false;
	int m_interrupts_seen = 0;
	bool m_stop_requested = false;
	Clock::time_point m_stop_time;
	int64_t m_frames_at_stop = -1; // delivered video packets at the stop request
	bool m_force_requested = false;
	Clock::time_point m_force_time;
	Clock::time_point m_started;
	Clock::time_point m_last_sample;
	Clock::time_point m_last_line;
	uint64_t m_last_bytes = 0;
	Stats m_stats;
};

void Run::take_interrupts(quarn::host::StreamRig &rig)
{
	int count = m_interrupts.count.load();
	if (count == m_interrupts_seen)
		return;
	m_interrupts_seen = count;
	m_report.interrupted = true;
	if (!m_stop_requested) {
		m_console.message("interrupted: stopping gracefully (interrupt again to stop at once)");
		request_stop(rig);
	}
	if (count >= 2 && !m_force_requested) {
		m_report.forced_stop = true;
		force_stop(rig, "interrupted again: stopping at once");
	}
}

void Run::request_stop(quarn::host::StreamRig &rig)
{
	if (m_stop_requested)
		return;
	m_stop_requested = true;
	m_stop_time = Clock::now();
	m_frames_at_stop = obs_output_get_total_frames(rig.output());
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
	auto begin = Clock::now();
	for (;;) {
		if (rig.wait_started(100))
			return true;
		if (rig.stop_count() > 0)
			return false;
		take_interrupts(rig);
		if (m_stop_requested)
			return false;
		if (seconds_since(begin) > m_o.connect_timeout_s) {
			char why[96];
			std::snprintf(why, sizeof(why), "the stream did not start within %.1f s",
				      m_o.connect_timeout_s);
			fail(why);
			force_stop(rig, std::string(why) + "; stopping");
			return false;
		}
	}
}

void Run::sample(obs_output_t *output, bool final_sample)
{
	Stats s = read_stats(output);
	m_stats = s;
	if (s.congestion > m_report.max_congestion)
		m_report.max_congestion = s.congestion;

	auto now = Clock::now();
	double interval = std::chrono::duration<double>(now - m_last_sample).count();
	// A terminal line is redrawn twice a second; plain lines come every 5 s,
	// and a last one at the end unless one was just printed.
	double since_line = std::chrono::duration<double>(now - m_last_line).count();
	double line_interval = m_console.live() ? 0.5 : final_sample ? 1.0 : 5.0;
	if (since_line < line_interval && !(final_sample && m_console.live()))
		return;
	ProgressSample p;
	p.elapsed_s = seconds_since(m_started);
	p.duration_s = m_o.duration_s;
	p.kbps = interval > 0 ? static_cast<double>(s.bytes - m_last_bytes) * 8.0 / interval / 1000.0 : 0;
	p.bytes = s.bytes;
	p.frames = s.total_frames - s.dropped;
	p.dropped = s.dropped;
	p.congestion = s.congestion;
	m_console.progress(format_progress(p));
	m_last_sample = now;
	m_last_line = now;
	m_last_bytes = s.bytes;
}

void Run::stream_until_stop(quarn::host::StreamRig &rig)
{
	m_started = m_last_sample = m_last_line = Clock::now();
	m_report.started = true;
	Stats first = read_stats(rig.output());
	m_console.message("streaming to " + m_report.server + " (connect " +
			  std::to_string(first.connect_time_ms) + " ms)");

	while (!m_stop_requested && rig.stop_count() == 0) {
		take_interrupts(rig);
		sample(rig.output(), false);
		if (m_o.duration_s > 0 && seconds_since(m_started) >= m_o.duration_s)
			request_stop(rig);
		else
			rig.wait_stopped(100); // ends early on its own: a failure
	}
	m_report.duration_s = seconds_since(m_started);
}

void Run::wait_for_end(quarn::host::StreamRig &rig)
{
	// A graceful stop sends what is queued for up to the output's shutdown
	// time (30 s by default); a forced one should end at once.
	const double graceful_limit = m_report.started ? 45.0 : 15.0;
	const double forced_limit = 15.0;
	int code = 0;
	while (!rig.wait_stopped(100, &code)) {
		take_interrupts(rig);
		if (m_report.started)
			sample(rig.output(), false);
		if (!m_stop_requested)
			continue;
		if (!m_force_requested && seconds_since(m_stop_time) > graceful_limit) {
			m_report.forced_stop = true;
			force_stop(rig, "the graceful stop takes too long; stopping at once");
		} else if (m_force_requested && seconds_since(m_force_time) > forced_limit) {
			m_stuck = true;
			fail("the output did not stop (a connection attempt or a send still blocks)");
			return;
		}
	}
	m_report.stop_code = code;
}

void Run::stream(quarn::host::StreamRig &rig)
{
	if (!rig.start()) {
		fail("the output refused to start (encoder or data capture failed to initialise)");
		m_report.last_error = rig.last_error();
		return;
	}
	bool started = wait_for_start(rig);
	if (started)
		stream_until_stop(rig);
	wait_for_end(rig);

	if (m_report.started)
		sample(rig.output(), true);
	m_console.end_progress();
	m_report.bytes_sent = m_stats.bytes;
	m_report.frames_dropped = m_stats.dropped;
	m_report.frames_sent = m_stats.total_frames - m_stats.dropped;
	m_report.frames_before_stop = m_frames_at_stop < 0 ? m_report.frames_sent
							    : m_frames_at_stop - m_stats.dropped;
	m_report.connect_time_ms = m_stats.connect_time_ms;
	m_report.frames_expected = std::llround(m_report.duration_s * m_o.fps);
	m_report.last_error = rig.last_error();

	if (m_report.stop_code && *m_report.stop_code != 0)
		fail(std::string(stop_code_text(*m_report.stop_code)) + " (code " +
		     std::to_string(*m_report.stop_code) + ")");
	else if (!started && m_report.failure.empty())
		fail(m_report.interrupted ? "interrupted before the stream started"
					  : "the stream did not start");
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

// Sets up the stream on a started host and runs it. False when the output
// got stuck: then nothing of libobs may be torn down any more.
bool stream_with_rig(const StreamOptions &o, Console &console, Interrupts &interrupts,
		     StreamReport &report, const quarn::host::RigConfig &rc,
		     std::vector<std::string> *stream_names)
{
	obs_source_t *file_source = nullptr;
	if (!o.input.empty()) {
		register_media_file_source();
		DataRef settings;
		obs_data_set_string(settings.data, "path", o.input.c_str());
		file_source = obs_source_create(kMediaFileSourceId, "input file", settings.data, nullptr);
		if (!file_source) {
			report.failure = "cannot create the media file source";
			return true;
		}
		obs_set_output_source(0, file_source);
	}

	auto rig = std::make_unique<quarn::host::StreamRig>();
	if (rig->create(rc)) {
		if (o.dyn_bitrate &&
		    (obs_encoder_get_caps(rig->video_encoder()) & OBS_ENCODER_CAP_DYN_BITRATE) == 0)
			console.message(std::string("note: ") + encoder_type_id(o.encoder) +
					" cannot change its bitrate while encoding; the output ignores "
					"--dyn-bitrate");
		for (int track = 1; track < o.tracks; track++)
			stream_names->push_back(obs_encoder_get_name(rig->audio_encoder(static_cast<size_t>(track))));
		Run run(o, console, interrupts, report);
		run.stream(*rig);
		if (run.stuck()) {
			report.output_stuck = true;
			(void)rig.release(); // its teardown would wait on the output too
			return false;
		}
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
void stream_on_host(const StreamOptions &o, Console &console, Interrupts &interrupts,
		    StreamReport &report, const std::string &url, const std::string &key,
		    std::vector<std::string> *stream_names)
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
	rc.pattern_source = o.input.empty();

	if (!stream_with_rig(o, console, interrupts, report, rc, stream_names)) {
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
		std::filesystem::copy_file(entry.path(), std::filesystem::path(to) / entry.path().filename(),
					   std::filesystem::copy_options::overwrite_existing, ec);
		if (ec)
			console.error("cannot keep " + entry.path().filename().string() + ": " + ec.message());
	}
}

} // namespace

StreamReport run_stream(const StreamOptions &o, Console &console, Interrupts &interrupts)
{
	StreamReport report;
	report.encoder = encoder_type_id(o.encoder);
	report.width = o.width;
	report.height = o.height;
	report.fps = o.fps;
	report.bitrate_kbps = o.bitrate_kbps;
	report.tracks = o.tracks;
	report.local_server = o.url.empty();

	LogRoute log(console, o);
	// libavcodec's own notes (the AAC encoder's statistics at close) are
	// noise unless asked for.
	av_log_set_level(o.verbose ? AV_LOG_INFO : AV_LOG_ERROR);
	if (log.file_failed(o))
		console.error("cannot write the log file " + o.log_path);
	if (o.encoder == EncoderChoice::Nvenc)
		prepare_nvenc_environment();

	std::unique_ptr<LocalServer> server;
	std::string url = o.url;
	if (report.local_server) {
		try {
			server = start_local_server(o.tracks);
		} catch (const std::exception &e) {
			report.failure = std::string("the local RTMP server did not start: ") + e.what();
			return report;
		}
		guard_process_group(server->process_group());
		url = server->url();
		report.local_server_name = server->name();
		console.message("local RTMP server (" + server->name() + ") on " + url + ", recording into " +
				server->record_dir().string());
	}
	report.server = redact_url(url);

	std::vector<std::string> names = {o.key};
	stream_on_host(o, console, interrupts, report, url, o.key, &names);

	if (server) {
		if (!server->stop())
			console.error("the local server did not stop cleanly; its recordings may be cut short");
		release_process_group(server->process_group());
		if (report.started) {
			std::vector<std::pair<std::string, std::filesystem::path>> files;
			for (const std::string &name : names)
				files.emplace_back(name, server->recording(name));
			report.recording = check_recordings(files);
			auto &video = report.recording->streams.front();
			// Everything taken before the stop request must have arrived;
			// nothing beyond what the output took may.
			if (video.found && video.video_frames < report.frames_before_stop)
				video.problems.push_back(
					"frames missing: " + std::to_string(report.frames_before_stop) +
					" sent before the stop request, " + std::to_string(video.video_frames) +
					" recorded");
			if (video.found && video.video_frames > report.frames_sent)
				video.problems.push_back("more frames recorded (" +
							 std::to_string(video.video_frames) + ") than sent (" +
							 std::to_string(report.frames_sent) + ")");
			if (!report.recording->ok() && report.failure.empty())
				report.failure = "the recording failed its check";
		}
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
	return report;
}

} // namespace quarn::stream
