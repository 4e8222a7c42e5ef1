// The project's independent RTMP test server (tests/peers, Python) as a
// process for C++ tests: raw RTMP, the HTTP tunnel, TLS, the digest
// handshake and publisher authentication, with a recording per stream name.
#pragma once

#include "tools/support/subprocess.h"
#include "tools/support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quarn::support {

class RtmpTestServer {
public:
	// Starts `python3 rtmp_test_server.py --port 0 --record-dir ...` with the
	// extra flags (e.g. {"--auth", "adobe", "--users-file", path}); throws
	// when it does not come up. The script is $QUARN_RTMP_TEST_SERVER, else
	// <$QUARN_SOURCE_DIR>/tools/rtmp-test-server/rtmp_test_server.py.
	explicit RtmpTestServer(std::vector<std::string> flags = {});
	~RtmpTestServer();

	RtmpTestServer(const RtmpTestServer &) = delete;
	RtmpTestServer &operator=(const RtmpTestServer &) = delete;

	int port() const { return m_port; }
	// The server process (e.g. for a caller that must know what it started).
	pid_t pid() const { return m_process->pid(); }
	// "<scheme>://127.0.0.1:<port>/<app>"
	std::string url(const std::string &app = "live", const std::string &scheme = "rtmp") const;

	// The FLV file of a stream name (tags as the client gave them, with
	// "@setDataFrame" removed from data messages) and the JSON-lines
	// record of every media message with its exact body.
	std::filesystem::path recording(const std::string &name) const;
	std::filesystem::path messages(const std::string &name) const;
	// The event log: accepts, handshakes, commands, auth steps, tunnel
	// requests, publishes, anomalies.
	std::filesystem::path events() const;
	std::vector<std::string> event_lines() const;

	// Waits until an event line contains every one of the needles.
	bool wait_for_event(const std::vector<std::string> &needles,
			    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
	// Waits until the server has seen the stream end.
	bool wait_unpublished(const std::string &name,
			      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

	// A clean stop: the recordings are complete once it has exited.
	bool stop();
	std::string stderr_text() const;
	const std::filesystem::path &dir() const { return m_dir.path(); }

private:
	TempDir m_dir;
	std::unique_ptr<Subprocess> m_process;
	int m_port = 0;
};

} // namespace quarn::support
