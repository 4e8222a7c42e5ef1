// quarn-soak: a long stream through the streamer's pipeline (the headless
// libobs host, the QSV HEVC encoder on the software Media SDK runtime, the
// test AAC encoder, our output) to nginx behind a throttling proxy, with
// periodic link stalls, restarts of the output (stop, start under a new
// stream name, alternating the plain send path and the socket loop) and
// link resets that the host's reconnects recover from. It samples memory,
// threads, descriptors and libobs's live allocations over time, checks every
// session's recording (HEVC, decodable, frame count against what the output
// sent minus its drops), and reports.
//
//   quarn-soak [--duration S] [--session S] [--stall-every S] [--stall-ms MS]
//              [--reset-every N] [--sample-every S] [--bitrate KBPS]
//              [--samples FILE] [--report FILE] [--check]
//
// With --check it exits 1 when a session failed, a stop or reconnect took
// longer than its bound, a recording broke a rule, frames went missing
// beyond the drops, or threads, descriptors or libobs allocations grew
// between idle points.
#include <obs.h>
#include <util/bmem.h>

#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "environment.h"
#include "private_display.h"
#include "recording_check.h"
#include "host/stream_rig.h"
#include "tools/support/nginx_rtmp.h"
#include "host/host.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace support = quarn::support;

struct Options {
	double duration_s = 3600;
	double session_s = 120;
	double stall_every_s = 20;
	int stall_ms = 3000;
	int reset_every = 3; // every Nth session has its link reset midway
	double sample_every_s = 10;
	int bitrate_kbps = 800;
	std::string samples_path;
	std::string report_path;
	bool check = false;
};

bool parse(int argc, char **argv, Options &o)
{
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		auto value = [&](double &out) {
			if (i + 1 >= argc)
				return false;
			out = std::atof(argv[++i]);
			return true;
		};
		double v = 0;
		if (a == "--check") {
			o.check = true;
		} else if (a == "--samples" && i + 1 < argc) {
			o.samples_path = argv[++i];
		} else if (a == "--report" && i + 1 < argc) {
			o.report_path = argv[++i];
		} else if (a == "--duration" && value(v)) {
			o.duration_s = v;
		} else if (a == "--session" && value(v)) {
			o.session_s = v;
		} else if (a == "--stall-every" && value(v)) {
			o.stall_every_s = v;
		} else if (a == "--stall-ms" && value(v)) {
			o.stall_ms = int(v);
		} else if (a == "--reset-every" && value(v)) {
			o.reset_every = int(v);
		} else if (a == "--sample-every" && value(v)) {
			o.sample_every_s = v;
		} else if (a == "--bitrate" && value(v)) {
			o.bitrate_kbps = int(v);
		} else {
			std::fprintf(stderr, "quarn-soak: unknown or incomplete option %s\n",
				     a.c_str());
			return false;
		}
	}
	return o.duration_s > 0 && o.session_s > 1;
}

long status_kb(const char *field)
{
	std::ifstream in("/proc/self/status");
	std::string line;
	while (std::getline(in, line)) {
		if (line.rfind(field, 0) == 0)
			return std::atol(line.c_str() + std::strlen(field));
	}
	return -1;
}

// What the process's descriptors point to, one text each.
std::vector<std::string> descriptor_targets()
{
	std::vector<std::string> out;
	if (DIR *d = opendir("/proc/self/fd")) {
		while (dirent *e = readdir(d)) {
			if (e->d_name[0] == '.')
				continue;
			char target[512] = {0};
			std::string link = std::string("/proc/self/fd/") + e->d_name;
			ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
			out.push_back(std::string(e->d_name) + " -> " + (n > 0 ? target : "?"));
		}
		closedir(d);
	}
	std::sort(out.begin(), out.end());
	return out;
}

int count_entries(const char *dir)
{
	int n = 0;
	if (DIR *d = opendir(dir)) {
		while (dirent *e = readdir(d))
			n += e->d_name[0] != '.';
		closedir(d);
	}
	return n;
}

// The throttling proxy as a process of its own (tools/throttle-proxy), so
// that its threads and descriptors are not counted with ours. Commands go
// to its standard input.
class ProxyProcess {
public:
	ProxyProcess(const std::string &program, int upstream_port)
	{
		int in[2], out[2];
		if (pipe(in) != 0 || pipe(out) != 0)
			throw std::runtime_error("no pipes for the proxy");
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, in[0], 0);
		posix_spawn_file_actions_adddup2(&actions, out[1], 1);
		posix_spawn_file_actions_addclose(&actions, in[1]);
		posix_spawn_file_actions_addclose(&actions, out[0]);
		std::string upstream = "127.0.0.1:" + std::to_string(upstream_port);
		// Small socket buffers: a stall backs up into the output at once.
		char *args[] = {
			const_cast<char *>(program.c_str()),  const_cast<char *>("--upstream"),
			const_cast<char *>(upstream.c_str()), const_cast<char *>("--buffer"),
			const_cast<char *>("16384"),          nullptr};
		int failed = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, args, environ);
		posix_spawn_file_actions_destroy(&actions);
		close(in[0]);
		close(out[1]);
		m_commands = fdopen(in[1], "w");
		m_replies = fdopen(out[0], "r");
		if (failed || !m_commands || !m_replies)
			throw std::runtime_error("cannot start " + program);
		// "listening on 127.0.0.1:PORT, forwarding to ..."
		char line[256];
		if (!std::fgets(line, sizeof(line), m_replies) ||
		    std::sscanf(line, "listening on 127.0.0.1:%d", &m_port) != 1)
			throw std::runtime_error("the proxy did not say where it listens");
	}

	~ProxyProcess()
	{
		command("quit");
		std::fclose(m_commands);
		int status = 0;
		for (int i = 0; i < 50 && waitpid(m_pid, &status, WNOHANG) == 0; i++)
			std::this_thread::sleep_for(100ms);
		if (waitpid(m_pid, &status, WNOHANG) == 0) {
			kill(m_pid, SIGKILL);
			waitpid(m_pid, &status, 0);
		}
		std::fclose(m_replies);
	}

	int port() const { return m_port; }
	void command(const std::string &line)
	{
		std::fprintf(m_commands, "%s\n", line.c_str());
		std::fflush(m_commands);
	}

private:
	pid_t m_pid = -1;
	int m_port = 0;
	FILE *m_commands = nullptr;
	FILE *m_replies = nullptr;
};

struct Sample {
	double t = 0;
	long rss_kb = 0;
	long heap_kb = 0; // what malloc has handed out and not had back
	int threads = 0;
	int fds = 0;
	long allocs = 0;
	uint64_t bytes = 0;
	int frames = 0;
	int dropped = 0;
	bool active = false;
	int session = 0;
};

struct Session {
	int index = 0;
	std::string key;
	bool socket_loop = false;
	bool reset = false;
	bool started = false;
	bool reconnected = true; // after a reset
	double start_s = 0, reconnect_s = 0, stop_s = 0;
	int stop_code = -100;
	int frames_total = 0; // video frames the host gave the output
	int frames_dropped = 0;
	quarn::stream::StreamRecordingCheck recording;
	int missing() const { return frames_total - frames_dropped - recording.video_frames; }
};

class Soak {
public:
	explicit Soak(Options o) : m_o(std::move(o)) {}

	int run();

private:
	double now_s() const
	{
		return std::chrono::duration<double>(Clock::now() - m_begin).count();
	}
	Sample sample(int session);
	void sampler();
	void set_key(const std::string &key, bool socket_loop);
	bool wait_active(std::chrono::milliseconds limit, int stops_before);
	int wait_stop(int stops_before, std::chrono::milliseconds limit);
	void run_session(Session &s, ProxyProcess &proxy, double until_s);
	std::string report(bool ok, const std::vector<std::string> &problems) const;

	Options m_o;
	Clock::time_point m_begin = Clock::now();
	quarn::host::StreamRig m_rig;
	std::vector<Session> m_sessions;
	std::vector<Sample> m_samples;          // periodic
	std::vector<Sample> m_idle;             // right after each stop, before the next start
	std::vector<std::string> m_descriptors; // at the last idle point
	std::mutex m_mutex;
	std::condition_variable m_wake;
	bool m_done = false;
	std::atomic<int> m_session{0};
	FILE *m_samples_file = nullptr;
};

Sample Soak::sample(int session)
{
	Sample s;
	s.t = now_s();
	s.rss_kb = status_kb("VmRSS:");
	// In use from malloc's arenas and its own mappings: RSS that grows while
	// this stays flat is the allocator's and the libraries' caches keeping
	// pages, not memory that is held on to.
	struct mallinfo2 heap = mallinfo2();
	s.heap_kb = long((heap.uordblks + heap.hblkhd) / 1024);
	s.threads = count_entries("/proc/self/task");
	s.fds = count_entries("/proc/self/fd");
	s.allocs = bnum_allocs();
	if (obs_output_t *out = m_rig.output()) {
		s.bytes = obs_output_get_total_bytes(out);
		s.frames = obs_output_get_total_frames(out);
		s.dropped = obs_output_get_frames_dropped(out);
		s.active = obs_output_active(out);
	}
	s.session = session;
	return s;
}

void Soak::sampler()
{
	std::unique_lock lock(m_mutex);
	while (!m_done) {
		lock.unlock();
		Sample s = sample(m_session.load());
		lock.lock();
		m_samples.push_back(s);
		std::printf("[%7.0f s] rss %6ld KB  heap %6ld KB  threads %3d  fds %3d  libobs "
			    "allocs %6ld  "
			    "session %3d %s frames %6d dropped %5d sent %8llu KB\n",
			    s.t, s.rss_kb, s.heap_kb, s.threads, s.fds, s.allocs, s.session,
			    s.active ? "live" : "idle", s.frames, s.dropped,
			    (unsigned long long)(s.bytes / 1024));
		std::fflush(stdout);
		if (m_samples_file) {
			std::fprintf(m_samples_file,
				     "%.1f\t%ld\t%ld\t%d\t%d\t%ld\t%d\t%d\t%llu\t%d\t%d\n", s.t,
				     s.rss_kb, s.heap_kb, s.threads, s.fds, s.allocs, s.session,
				     s.active ? 1 : 0, (unsigned long long)s.bytes, s.frames,
				     s.dropped);
			std::fflush(m_samples_file);
		}
		m_wake.wait_for(lock, std::chrono::duration<double>(m_o.sample_every_s),
				[&] { return m_done; });
	}
}

void Soak::set_key(const std::string &key, bool socket_loop)
{
	obs_data_t *service = obs_data_create();
	obs_data_set_string(service, "key", key.c_str());
	obs_service_update(m_rig.service(), service);
	obs_data_release(service);
	obs_data_t *output = obs_data_create();
	obs_data_set_bool(output, "new_socket_loop_enabled", socket_loop);
	obs_output_update(m_rig.output(), output);
	obs_data_release(output);
}

bool Soak::wait_active(std::chrono::milliseconds limit, int stops_before)
{
	auto deadline = Clock::now() + limit;
	while (Clock::now() < deadline) {
		if (obs_output_active(m_rig.output()))
			return true;
		if (m_rig.stop_count() > stops_before && m_rig.reconnect_count() == 0)
			return false;
		std::this_thread::sleep_for(50ms);
	}
	return false;
}

int Soak::wait_stop(int stops_before, std::chrono::milliseconds limit)
{
	auto deadline = Clock::now() + limit;
	while (m_rig.stop_count() <= stops_before) {
		if (Clock::now() >= deadline)
			return -100;
		std::this_thread::sleep_for(50ms);
	}
	int code = -100;
	m_rig.wait_stopped(0, &code);
	// libobs ends data capture a moment after the signal.
	for (int i = 0; i < 100 && obs_output_active(m_rig.output()); i++)
		std::this_thread::sleep_for(50ms);
	return code;
}

void Soak::run_session(Session &s, ProxyProcess &proxy, double until_s)
{
	set_key(s.key, s.socket_loop);
	int stops = m_rig.stop_count();
	s.start_s = now_s();
	if (!m_rig.start() || !wait_active(30s, stops)) {
		std::printf("session %d: did not start (%s)\n", s.index,
			    m_rig.last_error().c_str());
		return;
	}
	s.started = true;

	double next_stall = now_s() + m_o.stall_every_s;
	double reset_at = s.reset ? (s.start_s + until_s) / 2 : -1;
	int reconnects = m_rig.reconnect_count();
	int frames_before_reset = 0, dropped_before_reset = 0;
	while (now_s() < until_s) {
		std::this_thread::sleep_for(100ms);
		// No stall runs into the stop: what a stalled link holds at the
		// end of the run would never reach the server.
		if (now_s() >= next_stall) {
			if (now_s() + m_o.stall_ms / 1000.0 + 3 < until_s)
				proxy.command("stall " + std::to_string(m_o.stall_ms));
			next_stall += m_o.stall_every_s;
		}
		if (reset_at > 0 && now_s() >= reset_at) {
			reset_at = -1;
			frames_before_reset = obs_output_get_total_frames(m_rig.output());
			dropped_before_reset = obs_output_get_frames_dropped(m_rig.output());
			double t = now_s();
			proxy.command("reset");
			// The host notices the lost link, waits its reconnect delay and
			// starts the output again.
			auto deadline = Clock::now() + 40s;
			while (Clock::now() < deadline && !(m_rig.reconnect_count() > reconnects &&
							    obs_output_active(m_rig.output())))
				std::this_thread::sleep_for(50ms);
			s.reconnected = m_rig.reconnect_count() > reconnects &&
					obs_output_active(m_rig.output());
			s.reconnect_s = now_s() - t;
			std::printf("session %d: link reset, %s after %.1f s\n", s.index,
				    s.reconnected ? "reconnected" : "NOT reconnected",
				    s.reconnect_s);
		}
	}
	// libobs counts frames per start of the output: a reconnect starts over.
	int total = obs_output_get_total_frames(m_rig.output());
	int dropped = obs_output_get_frames_dropped(m_rig.output());
	bool restarted_counts = s.reset && total < frames_before_reset;
	s.frames_total = total + (restarted_counts ? frames_before_reset : 0);
	s.frames_dropped = dropped + (restarted_counts ? dropped_before_reset : 0);

	stops = m_rig.stop_count();
	double t = now_s();
	m_rig.stop();
	s.stop_code = wait_stop(stops, 40s);
	s.stop_s = now_s() - t;
	// Threads that libobs ends a stop with (its detached end-of-capture and
	// reconnect threads) may still be exiting when the output reads
	// inactive, and its threads may still hold a frame or packet of the
	// stream just stopped; a leaked thread or allocation stays, so the idle
	// point waits a moment for the counts to come back down before it is
	// taken (on a loaded machine, with two cores, that takes seconds).
	Sample idle = sample(s.index);
	int previous_threads = m_idle.empty() ? idle.threads : m_idle.back().threads;
	long previous_allocs = m_idle.empty() ? idle.allocs : m_idle.back().allocs;
	auto settling = [&] {
		return idle.threads > previous_threads || idle.allocs > previous_allocs;
	};
	for (int i = 0; i < 100 && settling(); i++) {
		std::this_thread::sleep_for(100ms);
		idle = sample(s.index);
	}
	std::lock_guard lock(m_mutex);
	m_idle.push_back(idle);
	// Descriptors that appeared since the last idle point, for the log.
	std::vector<std::string> now = descriptor_targets();
	for (const auto &d : now)
		if (std::find(m_descriptors.begin(), m_descriptors.end(), d) == m_descriptors.end())
			std::printf("session %d: new descriptor %s\n", s.index, d.c_str());
	m_descriptors = now;
}

int Soak::run()
{
	if (!m_o.samples_path.empty()) {
		m_samples_file = std::fopen(m_o.samples_path.c_str(), "w");
		if (m_samples_file)
			std::fprintf(m_samples_file,
				     "seconds\trss_kb\theap_kb\tthreads\tfds\tlibobs_"
				     "allocs\tsession\tlive\tbytes\tframes\tdropped\n");
	}

	quarn::host::Host host;
	quarn::host::HostConfig hc;
	hc.modules = {quarn::host::Module::Output, quarn::host::Module::Qsv};
	if (!host.start(hc)) {
		std::fprintf(stderr, "quarn-soak: libobs did not start: %s\n",
			     host.error().c_str());
		return 1;
	}

	support::NginxRtmpOptions no;
	// A name published again after a reconnect goes on in the same file.
	no.extra_application_config = "record_append on;";
	auto nginx = std::make_unique<support::NginxRtmp>(no);
	auto proxy = std::make_unique<ProxyProcess>(
		quarn::host::build_dir() + "/bin/throttle-proxy", nginx->port());

	obs_data_t *video = obs_data_create();
	obs_data_set_string(video, "rate_control", "CBR");
	obs_data_set_int(video, "bitrate", m_o.bitrate_kbps);
	obs_data_set_int(video, "keyint_sec", 2);
	quarn::host::RigConfig rc;
	rc.video_encoder_id = "obs_quarn_qsv11";
	rc.video_settings = video;
	rc.audio_tracks = 1;
	rc.url = "rtmp://127.0.0.1:" + std::to_string(proxy->port()) + "/live";
	rc.key = "soak-0";
	rc.reconnect_retries = 10;
	rc.reconnect_delay_sec = 1;
	bool created = m_rig.create(rc);
	obs_data_release(video);
	if (!created) {
		std::fprintf(stderr, "quarn-soak: %s\n", m_rig.error().c_str());
		return 1;
	}

	{
		std::lock_guard lock(m_mutex);
		m_idle.push_back(sample(0)); // the baseline: everything made, nothing started
		m_descriptors = descriptor_targets();
	}
	std::thread sampler_thread([this] { sampler(); });

	double end_s = m_o.duration_s;
	for (int i = 1; now_s() + 5 < end_s; i++) {
		Session s;
		s.index = i;
		s.key = "soak-" + std::to_string(i);
		s.socket_loop = i % 2 == 0;
		s.reset = m_o.reset_every > 0 && i % m_o.reset_every == 0;
		m_session = i;
		run_session(s, *proxy, std::min(end_s, now_s() + m_o.session_s));
		std::printf(
			"session %d (%s%s): %s, stop code %d after %.1f s, %d frames, %d dropped\n",
			i, s.socket_loop ? "socket loop" : "plain", s.reset ? ", link reset" : "",
			s.started ? "streamed" : "FAILED", s.stop_code, s.stop_s, s.frames_total,
			s.frames_dropped);
		m_sessions.push_back(s);
	}
	m_session = 0;
	{
		std::lock_guard lock(m_mutex);
		m_done = true;
	}
	m_wake.notify_all();
	sampler_thread.join();

	m_rig.release();
	proxy.reset();
	nginx->stop();

	std::vector<std::string> problems;
	for (Session &s : m_sessions) {
		s.recording = quarn::stream::check_stream_recording(nginx->recording_path(s.key),
								    s.key, true);
		std::string label = "session " + std::to_string(s.index);
		if (!s.started)
			problems.push_back(label + " did not start");
		if (s.started && s.stop_code != OBS_OUTPUT_SUCCESS)
			problems.push_back(label + " stopped with code " +
					   std::to_string(s.stop_code));
		if (s.reset && !s.reconnected)
			problems.push_back(label + " did not reconnect after the link reset");
		for (const auto &p : s.recording.problems)
			problems.push_back(label + " recording: " + p);
		// A graceful stop releases what is stamped after the stop time:
		// the encoder's pipeline, a few frames. Lost links lose what was
		// in flight, so only sessions without a reset are held to it.
		if (s.started && !s.reset && std::abs(s.missing()) > 10)
			problems.push_back(label + ": " + std::to_string(s.missing()) +
					   " frames missing beyond the drops");
	}
	// Idle points (all made, nothing streaming): after the first session
	// (which makes what is made once, on first use) threads, descriptors
	// and libobs's allocations must stay where they were.
	const Sample &base = m_idle.size() > 1 ? m_idle[1] : m_idle.front();
	for (size_t i = 2; i < m_idle.size(); i++) {
		const Sample &s = m_idle[i];
		if (s.threads > base.threads)
			problems.push_back("idle after session " + std::to_string(s.session) +
					   ": " + std::to_string(s.threads) +
					   " threads (baseline " + std::to_string(base.threads) +
					   ")");
		if (s.fds > base.fds)
			problems.push_back("idle after session " + std::to_string(s.session) +
					   ": " + std::to_string(s.fds) +
					   " descriptors (baseline " + std::to_string(base.fds) +
					   ")");
	}
	// libobs's own threads keep a few allocations in flight, so the count
	// moves by one or two between idle points; a leak per session climbs.
	if (m_idle.size() > 2 && m_idle.back().allocs > base.allocs + 8)
		problems.push_back("libobs allocations at idle grew from " +
				   std::to_string(base.allocs) + " to " +
				   std::to_string(m_idle.back().allocs));

	bool ok = problems.empty();
	std::string text = report(ok, problems);
	std::fputs(text.c_str(), stdout);
	if (!m_o.report_path.empty()) {
		std::ofstream out(m_o.report_path);
		out << text;
	}
	if (m_samples_file)
		std::fclose(m_samples_file);
	long leaks = host.shutdown();
	std::printf("libobs allocations alive at shutdown: %ld\n", leaks);
	if (leaks != 0)
		ok = false;
	return m_o.check && !ok ? 1 : 0;
}

// Least-squares slope of a memory figure over time, in KB per hour, over the
// samples after the first session's first minute (warm-up: encoder pools,
// caches).
template <typename Field> double growth_kb_per_hour(const std::vector<Sample> &samples, Field field)
{
	std::vector<const Sample *> use;
	for (const auto &s : samples)
		if (s.t >= 60)
			use.push_back(&s);
	if (use.size() < 3)
		return 0;
	double n = double(use.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
	for (const Sample *s : use) {
		double y = double(field(*s));
		sx += s->t;
		sy += y;
		sxx += s->t * s->t;
		sxy += s->t * y;
	}
	double d = n * sxx - sx * sx;
	return d == 0 ? 0 : (n * sxy - sx * sy) / d * 3600.0;
}

std::string Soak::report(bool ok, const std::vector<std::string> &problems) const
{
	std::ostringstream out;
	auto max_of = [&](auto field) {
		long m = 0;
		for (const auto &s : m_samples)
			m = std::max<long>(m, field(s));
		return m;
	};
	int restarts = 0, restarts_ok = 0, resets = 0, resets_ok = 0, missing = 0, recorded = 0,
	    dropped = 0, decode_errors = 0;
	for (const Session &s : m_sessions) {
		restarts++;
		restarts_ok += s.started && s.stop_code == OBS_OUTPUT_SUCCESS;
		resets += s.reset;
		resets_ok += s.reset && s.reconnected;
		if (!s.reset)
			missing += std::max(0, s.missing());
		recorded += s.recording.video_frames;
		dropped += s.frames_dropped;
		decode_errors += s.recording.decode_errors;
	}
	const Sample *first = nullptr;
	for (const auto &s : m_samples)
		if (!first && s.t >= 60)
			first = &s;
	const Sample &last = m_samples.empty() ? Sample{} : m_samples.back();
	out << "soak: " << (ok ? "ok" : "FAILED") << "\n";
	out << "  duration             " << int(now_s()) << " s, " << m_sessions.size()
	    << " sessions\n";
	out << "  restarts (stop/start) " << restarts_ok << " of " << restarts << " clean\n";
	out << "  link resets          " << resets_ok << " of " << resets
	    << " reconnected by the host\n";
	out << "  video frames         " << recorded << " recorded, " << dropped
	    << " dropped by the output, " << missing
	    << " missing beyond drops (sessions without a reset)\n";
	out << "  decode errors        " << decode_errors << "\n";
	if (first)
		out << "  rss                  " << first->rss_kb << " KB at " << int(first->t)
		    << " s, " << last.rss_kb << " KB at " << int(last.t) << " s, max "
		    << max_of([](const Sample &s) { return s.rss_kb; }) << " KB, trend "
		    << long(growth_kb_per_hour(m_samples, [](const Sample &s) { return s.rss_kb; }))
		    << " KB/hour\n";
	if (first)
		out << "  malloc in use        " << first->heap_kb << " KB at " << int(first->t)
		    << " s, " << last.heap_kb << " KB at " << int(last.t) << " s, trend "
		    << long(growth_kb_per_hour(m_samples,
					       [](const Sample &s) { return s.heap_kb; }))
		    << " KB/hour\n";
	out << "  threads              max "
	    << max_of([](const Sample &s) { return long(s.threads); }) << "; idle";
	for (const Sample &s : m_idle)
		out << " " << s.threads;
	out << "\n  descriptors at idle ";
	for (const Sample &s : m_idle)
		out << " " << s.fds;
	out << "\n  libobs allocs at idle";
	for (const Sample &s : m_idle)
		out << " " << s.allocs;
	out << "\n";
	for (const auto &p : problems)
		out << "  problem: " << p << "\n";
	return out.str();
}

} // namespace

int main(int argc, char **argv)
{
	Options o;
	if (!parse(argc, argv, o)) {
		std::fprintf(
			stderr,
			"usage: quarn-soak [--duration S] [--session S] [--stall-every S] "
			"[--stall-ms MS] [--reset-every N] [--sample-every S] [--bitrate KBPS] "
			"[--samples FILE] [--report FILE] [--check]\n");
		return 2;
	}
	std::string error;
	quarn::stream::reexec_with_platform_libs(argv, &error);
	if (!error.empty())
		std::fprintf(stderr, "quarn-soak: warning: %s\n", error.c_str());
	if (!quarn::stream::ensure_private_display(&error)) {
		std::fprintf(stderr, "quarn-soak: %s\n", error.c_str());
		return 1;
	}
	return Soak(o).run();
}
