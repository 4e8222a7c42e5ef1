// A TCP proxy on loopback between a client and a server that makes a bad
// network on demand: a bandwidth limit per direction (token bucket), stalls,
// a client whose bytes are no longer read, resets, closes and injected bytes.
// Every control takes effect at once on open connections and applies to new
// ones. One thread accepts, one thread serves each connection; all are
// joined by the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn::support {

enum class Direction {
	to_server = 0, // bytes the client sends
	to_client = 1, // bytes the server sends
};

struct ThrottleProxyOptions {
	std::string upstream_host = "127.0.0.1"; // IPv4 address
	int upstream_port = 0;
	int listen_port = 0; // on 127.0.0.1; 0: any free port
	// SO_SNDBUF and SO_RCVBUF of the proxy's sockets (0: kernel default).
	// Small buffers make a throttled client feel back-pressure sooner.
	int socket_buffer_bytes = 0;
	// The segment size the proxy advertises to clients (0: loopback's own,
	// about 64 KiB). With a network's 1460 a client's kernel sizes its
	// send buffer as it would on a real link, not in megabytes.
	int client_mss = 0;
	// Bytes the proxy holds per direction beyond the kernel buffers.
	size_t pipe_bytes = 64 * 1024;
	// Keep a copy of the bytes forwarded on each connection, in both
	// directions, up to capture_limit bytes per direction and connection.
	bool capture = false;
	size_t capture_limit = 64 * 1024 * 1024;
};

class ThrottleProxy {
public:
	explicit ThrottleProxy(int upstream_port);
	explicit ThrottleProxy(ThrottleProxyOptions options);
	~ThrottleProxy();

	ThrottleProxy(const ThrottleProxy &) = delete;
	ThrottleProxy &operator=(const ThrottleProxy &) = delete;

	// The port clients connect to (127.0.0.1, bound at construction).
	int port() const { return m_port; }

	// Bytes per second in one direction, shared by all connections; 0
	// lifts the limit. The bucket holds 20 ms of tokens, so the flow is
	// smooth rather than bursty.
	void set_bandwidth(Direction dir, uint64_t bytes_per_second);
	void set_bandwidth(uint64_t bytes_per_second); // both directions
	// Forward nothing (both directions, or one) until the time passes.
	// Bytes keep arriving into the proxy's pipe until it is full.
	void stall(std::chrono::milliseconds duration);
	void stall(Direction dir, std::chrono::milliseconds duration);
	void end_stall();
	// Stop (or resume) reading from clients, so their sends back up.
	void pause_client_reads(bool paused);

	// Reset both sides of every open connection (RST, SO_LINGER 0).
	void reset_all();
	// Close both sides of every open connection (FIN).
	void close_all();
	// Queue bytes toward the client of the newest open connection, after
	// the server bytes already in the pipe. False when none is open.
	bool inject_to_client(const std::vector<uint8_t> &bytes);

	uint64_t bytes_forwarded(Direction dir) const;
	size_t connections_accepted() const;
	size_t open_connections() const;
	bool wait_for_connections(size_t accepted, std::chrono::milliseconds timeout) const;
	bool wait_for_bytes(Direction dir, uint64_t bytes, std::chrono::milliseconds timeout) const;
	// Forwarded bytes of connection `index` (in accept order); needs capture.
	std::vector<uint8_t> captured(size_t index, Direction dir) const;

private:
	struct Connection; // one proxied connection
	struct Controls {
		uint64_t rate[2] = {0, 0};
		std::chrono::steady_clock::time_point stall_until[2];
		bool pause_client_reads = false;
	};

	struct Bucket {
		double tokens = 0;
		std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
	};

	static double burst_bytes(uint64_t rate);
	void refill(int dir, std::chrono::steady_clock::time_point now); // m_mutex held
	double tokens_missing(Direction dir, double want);
	size_t take_tokens(Direction dir, size_t most);
	void return_tokens(Direction dir, size_t unused);
	void accept_loop();
	void serve(Connection &c);
	Controls controls() const;
	void wake_all();

	ThrottleProxyOptions m_options;
	int m_listen_fd = -1;
	int m_wake_fd = -1;
	int m_port = 0;
	std::atomic<bool> m_stopping{false};
	std::atomic<uint64_t> m_forwarded[2];
	std::thread m_accept_thread;

	mutable std::mutex m_mutex;
	Controls m_controls;
	Bucket m_buckets[2];
	std::vector<std::shared_ptr<Connection>> m_connections;
};

} // namespace quarn::support
