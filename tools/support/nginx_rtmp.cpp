/*
 * Runs a private nginx on loopback ports and gives access to its config, error log and FLV
 * recordings. The constructor calls start_once up to five times; each round picks new ports,
 * writes nginx.conf from them and polls until nginx accepts connections or is given up.
 * make_config reads m_port and m_tls_ports, so the ports must be chosen before it runs. m_process
 * is set only while an nginx is held: stop and terminate reset it, but the directory stays, so
 * recordings can still be read afterwards.
 */
#include "tools/support/nginx_rtmp.h"

#include "tools/support/files.h"
#include "tools/support/ports.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quarn::support {

namespace {

constexpr const char *kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
constexpr const char *kStreamModule = "/usr/lib/nginx/modules/ngx_stream_module.so";
constexpr int kStartAttempts = 5;

// A pid file that exists but is still empty does not count as written; at least one digit must be
// in it.
bool pid_file_written(const std::filesystem::path &path)
{
	std::string text = read_text_file(path);
	return text.find_first_of("0123456789") != std::string::npos;
}

} // namespace

std::string nginx_binary()
{
	// An NGINX variable that is set but empty counts as unset.
	const char *env = std::getenv("NGINX");
	return env && *env ? env : "nginx";
}

NginxRtmp::NginxRtmp(NginxRtmpOptions options) : m_options(std::move(options)), m_dir("quarn-nginx")
{
	// The directory must exist before nginx starts, because record_path points into it.
	std::filesystem::create_directories(record_dir());
	if (::geteuid() != 0) {
		// Without root nginx keeps our uid, but be safe if it drops to another.
		std::filesystem::permissions(record_dir(), std::filesystem::perms::all);
	}

	std::string why;
	for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
		switch (start_once(why)) {
		case StartResult::ok:
			return;
		case StartResult::port_taken:
			continue; // another process took a port between pick and bind
		case StartResult::failed:
			// The break leaves only the switch, so the counter is pushed to its limit to end the
			// loop as well: the increment makes it 6, and 6 < 5 is false. Only a lost port is
			// worth another try.
			attempt = kStartAttempts;
			break;
		}
	}
	// Both texts come from the last attempt, since start_once rewrites the config and removes the
	// old log each time.
	throw std::runtime_error("nginx did not start: " + why + "\n--- nginx.conf ---\n" +
				 config_text() + "\n--- error.log ---\n" + error_log());
}

NginxRtmp::~NginxRtmp()
{
	stop();
}

std::string NginxRtmp::make_config() const
{
	const std::string dir = m_dir.path().string();
	std::ostringstream c;
	// nginx rejects load_module once a block such as events has been read, so these lines come
	// first.
	c << "load_module " << kRtmpModule << ";\n";
	c << "load_module " << kStreamModule << ";\n";
	if (::geteuid() == 0)
		c << "user root;\n"; // the worker must write the record path
	c << "worker_processes 1;\n"
	  << "pid " << dir << "/nginx.pid;\n"
	  << "error_log " << dir << "/error.log info;\n"
	  << "events { worker_connections 256; }\n";
	c << "rtmp {\n  server {\n"
	  << "    listen 127.0.0.1:" << m_port << ";\n";
	if (m_options.chunk_size)
		c << "    chunk_size " << *m_options.chunk_size << ";\n";
	c << "    application " << m_options.application << " {\n"
	  << "      live on;\n";
	// With record_unique off the file is named after the stream alone, which recording_path and
	// recording_names rely on.
	if (m_options.record)
		c << "      record all;\n"
		  << "      record_path " << record_dir().string() << ";\n"
		  << "      record_unique off;\n";
	if (!m_options.on_publish_url.empty())
		c << "      on_publish " << m_options.on_publish_url << ";\n";
	// The extra texts are pasted in as they are, so they must be whole directives with their own
	// semicolons.
	c << m_options.extra_application_config << "\n"
	  << "    }\n"
	  << m_options.extra_server_config << "\n"
	  << "  }\n}\n";
	if (!m_options.tls_fronts.empty()) {
		c << "stream {\n";
		// Port i belongs to front i; start_once fills m_tls_ports with the same count and order.
		// TLS ends in this block and plain RTMP goes on to m_port.
		for (size_t i = 0; i < m_options.tls_fronts.size(); ++i) {
			const TlsFront &front = m_options.tls_fronts[i];
			c << "  server {\n"
			  << "    listen 127.0.0.1:" << m_tls_ports[i] << " ssl;\n"
			  << "    ssl_certificate " << front.cert_file.string() << ";\n"
			  << "    ssl_certificate_key " << front.key_file.string() << ";\n"
			  << "    proxy_pass 127.0.0.1:" << m_port << ";\n"
			  << "  }\n";
		}
		c << "}\n";
	}
	c << m_options.extra_main_config << "\n";
	return c.str();
}

// On any result but ok, m_process is empty again and `why` is set, so the constructor can simply
// call it once more.
NginxRtmp::StartResult NginxRtmp::start_once(std::string &why)
{
	m_port = free_loopback_port();
	m_tls_ports.clear();
	for (size_t i = 0; i < m_options.tls_fronts.size(); ++i) {
		int p;
		// Each picked port is released at once, so the kernel may offer the same number again. If
		// m_port is 40001 and the pick is 40001 too, the loop draws another.
		do {
			p = free_loopback_port();
		} while (p == m_port ||
			 std::find(m_tls_ports.begin(), m_tls_ports.end(), p) != m_tls_ports.end());
		m_tls_ports.push_back(p);
	}

	const auto conf = m_dir / "nginx.conf";
	const auto pid_file = m_dir / "nginx.pid";
	const auto log_file = m_dir / "error.log";
	// Leftovers of an earlier attempt would mislead the polling below: an old pid file looks like
	// readiness, and an old bind error in the log looks like a taken port.
	std::filesystem::remove(pid_file);
	std::filesystem::remove(log_file);
	write_file(conf, make_config());

	SubprocessOptions opts;
	// With "daemon off" the nginx master stays our direct child; otherwise the started process
	// would fork and exit, which the loop below takes for a failed start. The -e option sends
	// messages from before the config is read to the same log that is polled.
	opts.argv = {nginx_binary(), "-p", m_dir.path().string() + "/", "-c",
		     conf.string(),  "-e", log_file.string(),           "-g",
		     "daemon off;"};
	opts.stdout_path = m_dir / "nginx.stdout";
	opts.stderr_path = m_dir / "nginx.stderr";
	m_process = std::make_unique<Subprocess>(opts);

	// Ready when the pid file exists (written only after every listening
	// socket is bound) and every port accepts.
	const auto deadline = std::chrono::steady_clock::now() + m_options.start_timeout;
	for (;;) {
		const std::string log = error_log();
		// nginx retries a failed bind for a while before it exits, so the log is searched to give
		// up on the port sooner.
		const bool taken = log.find("Address already in use") != std::string::npos;
		if (taken || !m_process->running()) {
			m_process->kill();
			m_process.reset();
			why = taken ? "port taken" : "nginx exited";
			return taken ? StartResult::port_taken : StartResult::failed;
		}
		if (pid_file_written(pid_file)) {
			// A zero time-out makes one connection attempt per port; the outer loop does the
			// repeating.
			bool all = wait_for_tcp_port(m_port, std::chrono::milliseconds(0));
			for (int p : m_tls_ports)
				all = all && wait_for_tcp_port(p, std::chrono::milliseconds(0));
			if (all)
				return StartResult::ok;
		}
		if (std::chrono::steady_clock::now() >= deadline) {
			m_process->kill();
			m_process.reset();
			why = "time-out waiting for the ports";
			return StartResult::failed;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

std::string NginxRtmp::url() const
{
	return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/" + m_options.application;
}

std::string NginxRtmp::tls_url(size_t front, const std::string &host) const
{
	return "rtmps://" + host + ":" + std::to_string(tls_port(front)) + "/" +
	       m_options.application;
}

bool NginxRtmp::stop(std::chrono::milliseconds timeout)
{
	if (!m_process)
		return true;
	bool graceful = false;
	if (m_process->signal(SIGQUIT)) {
		graceful = m_process->wait_for(timeout).has_value();
		// A stop that needed SIGTERM still returns false. With the default time-out the two waits
		// take at most about 5000 + 3000 ms.
		if (!graceful && m_process->signal(SIGTERM))
			m_process->wait_for(std::chrono::milliseconds(3000));
	} else {
		graceful = true; // had already exited
	}
	m_process->kill(); // reaps, and ends a worker left behind
	m_process.reset();
	return graceful;
}

void NginxRtmp::terminate()
{
	if (!m_process)
		return;
	if (m_process->signal(SIGTERM))
		m_process->wait_for(std::chrono::milliseconds(5000));
	// SIGTERM went to the master alone; this reaches the rest of its process group too.
	m_process->kill();
	m_process.reset();
}

bool NginxRtmp::running()
{
	return m_process && m_process->running();
}

std::vector<std::string> NginxRtmp::recording_names() const
{
	std::vector<std::string> names;
	std::error_code ec;
	// With the error code, a directory that cannot be opened gives an empty list instead of an
	// exception.
	for (const auto &entry : std::filesystem::directory_iterator(record_dir(), ec)) {
		if (entry.is_regular_file() && entry.path().extension() == ".flv")
			names.push_back(entry.path().stem().string());
	}
	std::sort(names.begin(), names.end());
	return names;
}

std::filesystem::path NginxRtmp::recording_path(const std::string &name) const
{
	// This only builds the path; whether the recording exists is not checked.
	return record_dir() / (name + ".flv");
}

std::vector<uint8_t> NginxRtmp::read_recording(const std::string &name) const
{
	return read_binary_file(recording_path(name));
}

std::string NginxRtmp::config_text() const
{
	return read_text_file(m_dir / "nginx.conf");
}

std::string NginxRtmp::error_log() const
{
	return read_text_file(m_dir / "error.log");
}

} // namespace quarn::support
