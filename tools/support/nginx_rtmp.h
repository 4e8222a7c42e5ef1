// A real RTMP server for tests: nginx with its RTMP module, recording every
// published stream, optionally behind TLS fronts made with its stream module.
#pragma once

#include "tools/support/subprocess.h"
#include "tools/support/temp_dir.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn::support {

// A TLS listener (nginx stream module) that forwards to the RTMP port.
struct TlsFront {
	std::filesystem::path cert_file; // PEM, leaf first (may hold the chain)
	std::filesystem::path key_file;  // PEM private key
};

struct NginxRtmpOptions {
	std::string application = "live";
	std::optional<int> chunk_size;        // nginx default 4096
	std::string on_publish_url;           // e.g. HttpHook::url(); empty: none
	std::string extra_application_config; // inside application { }
	std::string extra_server_config;      // inside rtmp { server { } }
	std::string extra_main_config;        // top level of nginx.conf
	std::vector<TlsFront> tls_fronts;     // one TLS port each, in order
	bool record = true;                   // record all, one <name>.flv per stream name
	std::chrono::milliseconds start_timeout{15000};
};

// Starts at construction (throws std::runtime_error with the error log when
// nginx does not come up) and stops at destruction. Each instance has its own
// temp dir, ports, config, logs and recordings, so tests may run many at once.
class NginxRtmp {
public:
	explicit NginxRtmp(NginxRtmpOptions options = {});
	~NginxRtmp();

	NginxRtmp(const NginxRtmp &) = delete;
	NginxRtmp &operator=(const NginxRtmp &) = delete;

	int port() const { return m_port; }
	int tls_port(size_t front = 0) const { return m_tls_ports.at(front); }

	// "rtmp://127.0.0.1:<port>/<application>"
	std::string url() const;
	// "rtmps://<host>:<tls port>/<application>"
	std::string tls_url(size_t front = 0, const std::string &host = "localhost") const;

	// Graceful stop (SIGQUIT: nginx reads open connections to their end
	// and closes the recordings), then SIGTERM and SIGKILL if it does not
	// end within `timeout`. nginx waits for every open connection to close,
	// so with a client still connected this takes the whole time-out: use
	// terminate() to end a live stream. True when it ended gracefully.
	// Safe to call twice; the destructor calls it.
	bool stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
	// Fast stop (SIGTERM): open connections are dropped at once; what
	// nginx had received is in the recordings.
	void terminate();
	bool running();

	// Stream names with a recording (<name>.flv), sorted.
	std::vector<std::string> recording_names() const;
	std::filesystem::path recording_path(const std::string &name) const;
	// The recording's bytes; empty when there is none.
	std::vector<uint8_t> read_recording(const std::string &name) const;

	const std::filesystem::path &dir() const { return m_dir.path(); }
	std::filesystem::path record_dir() const { return m_dir / "rec"; }
	std::string config_text() const;
	std::string error_log() const;

private:
	enum class StartResult {
		ok,
		port_taken,
		failed
	};
	StartResult start_once(std::string &why);
	std::string make_config() const;

	NginxRtmpOptions m_options;
	TempDir m_dir;
	int m_port = 0;
	std::vector<int> m_tls_ports;
	std::unique_ptr<Subprocess> m_process;
};

// Absolute path of the nginx binary (NGINX env var, else "nginx" in PATH).
std::string nginx_binary();

} // namespace quarn::support
