// node-media-server 4 (from npm) as an independent RTMP peer that parses
// enhanced RTMP, records what is published and relays it over HTTP-FLV; and
// an HTTP-FLV player that joins a relay and keeps what it receives.
//
// The package is looked for in $QUARN_NODE_MEDIA_SERVER (the package's own
// folder), then in the folder tools/install-packages.sh installs it to.
#pragma once

#include "tools/support/subprocess.h"
#include "tools/support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn::support {

// Where tools/install-packages.sh puts the package.
inline constexpr const char *kNodeMediaServerDefaultDir =
	"/usr/local/lib/quarn-peers/node_modules/node-media-server";

// The package folder when node and the package are both there; otherwise
// empty, and `why` says what is missing.
std::filesystem::path find_node_media_server(std::string *why);

// Starts at construction on free loopback ports (throws with its log when
// it does not come up), stops at destruction.
class NodeMediaServer {
public:
	explicit NodeMediaServer(
		const std::filesystem::path &package,
		std::chrono::milliseconds start_timeout = std::chrono::seconds(20));
	~NodeMediaServer();

	int rtmp_port() const { return m_rtmp_port; }
	int http_port() const { return m_http_port; }
	// "rtmp://127.0.0.1:<port>/live"
	std::string url() const;
	// "/live/<name>.flv", the HTTP-FLV relay of a stream.
	static std::string flv_path(const std::string &name);

	// The FLV files it recorded of a stream name (live/<name>/*.flv).
	std::vector<std::filesystem::path> recordings(const std::string &name) const;
	std::string log() const;
	void stop();

private:
	TempDir m_dir;
	int m_rtmp_port = 0;
	int m_http_port = 0;
	std::unique_ptr<Subprocess> m_process;
};

// An HTTP/1.1 GET of a live FLV relay on 127.0.0.1, read on a thread of its
// own until stop(); chunked transfer encoding is undone.
class HttpFlvPlayer {
public:
	HttpFlvPlayer(int port, const std::string &path);
	~HttpFlvPlayer();

	HttpFlvPlayer(const HttpFlvPlayer &) = delete;
	HttpFlvPlayer &operator=(const HttpFlvPlayer &) = delete;

	// Waits until at least `bytes` of FLV arrived.
	bool wait_for_bytes(size_t bytes, std::chrono::milliseconds timeout);
	void stop();

	int status() const { return m_status; } // the HTTP status, 0 before the answer
	std::vector<uint8_t> body() const;      // the FLV bytes so far
	std::string error() const;

private:
	void run(int port, std::string path);
	void take_body(const uint8_t *data, size_t size);

	std::atomic<bool> m_stop{false};
	std::atomic<int> m_status{0};
	mutable std::mutex m_mutex;
	std::vector<uint8_t> m_body;
	std::string m_error;
	// Chunked decoding: the size line, the data, the CRLF after it.
	enum class Chunk {
		size_line,
		data,
		data_end
	};
	bool m_chunked = false;
	Chunk m_chunk = Chunk::size_line;
	size_t m_chunk_left = 0;
	std::string m_chunk_line;
	std::thread m_thread;
};

} // namespace quarn::support
