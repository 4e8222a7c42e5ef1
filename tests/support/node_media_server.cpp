/*
 * Runs the server as a child process in a temporary folder that holds its configuration, log and
 * recordings, and plays its relay through a small HTTP client. The server object picks ports,
 * writes the configuration and waits for both listeners before it counts as started. The player's
 * thread splits the answer into headers and body, and callers read the growing body under a mutex.
 */
#include "tests/support/node_media_server.h"

#include "tools/support/files.h"
#include "tools/support/ports.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace quarn::support {

std::filesystem::path find_node_media_server(std::string *why)
{
	if (run_command({"node", "--version"}, std::chrono::seconds(10)).status != 0) {
		*why = "node is not installed (tools/install-packages.sh installs it)";
		return {};
	}
	const char *env = std::getenv("QUARN_NODE_MEDIA_SERVER");
	// An empty variable counts as unset.
	std::filesystem::path dir = env && *env ? env : kNodeMediaServerDefaultDir;
	std::error_code ec;
	// The error_code overload makes an unreadable folder count as a missing package instead of
	// throwing.
	if (!std::filesystem::exists(dir / "bin" / "app.js", ec)) {
		*why = "node-media-server is not installed in " + dir.string() +
		       " (tools/install-packages.sh installs it; QUARN_NODE_MEDIA_SERVER names "
		       "another folder)";
		return {};
	}
	return dir;
}

NodeMediaServer::NodeMediaServer(const std::filesystem::path &package,
				 std::chrono::milliseconds start_timeout)
    : m_dir("node-media-server")
{
	// A port found free can be taken by another program before node binds it, so each of up to
	// three attempts picks new ports and rewrites the configuration.
	for (int attempt = 0; attempt < 3 && !m_process; attempt++) {
		m_rtmp_port = free_loopback_port();
		m_http_port = free_loopback_port();
		// Only plain RTMP and HTTP: no TLS listeners, no admin console.
		write_file(m_dir / "config.json",
			   "{\n"
			   "  \"bind\": \"127.0.0.1\",\n"
			   "  \"notify\": {\"url\": \"\"},\n"
			   "  \"store\": {\"path\": \"" +
				   (m_dir / "data").string() +
				   "\", \"maxHistory\": 100},\n"
				   "  \"auth\": {\"play\": false, \"publish\": false, \"secret\": "
				   "\"\"},\n"
				   "  \"rtmp\": {\"port\": " +
				   std::to_string(m_rtmp_port) +
				   "},\n"
				   "  \"http\": {\"port\": " +
				   std::to_string(m_http_port) +
				   "},\n"
				   "  \"webadmin\": {\"enable\": false},\n"
				   "  \"record\": {\"auto\": true, \"path\": \"" +
				   (m_dir / "record").string() + "\"}\n}\n");
		auto process = std::make_unique<Subprocess>(
			SubprocessOptions{.argv = {"node", (package / "bin" / "app.js").string(),
						   "-c", (m_dir / "config.json").string()},
					  .stdout_path = m_dir / "log.txt",
					  .stderr_path = m_dir / "log.txt",
					  .cwd = m_dir.path()});
		// The running check matters because another program could be the one answering on these
		// ports after our process has exited.
		if (wait_for_tcp_port(m_rtmp_port, start_timeout) &&
		    wait_for_tcp_port(m_http_port, std::chrono::seconds(5)) && process->running())
			m_process = std::move(process);
	}
	// The log goes into the message now, because m_dir is destroyed along with the object whose
	// constructor throws.
	if (!m_process)
		throw std::runtime_error("node-media-server did not start:\n" + log());
}

NodeMediaServer::~NodeMediaServer()
{
	stop();
}

std::string NodeMediaServer::url() const
{
	return "rtmp://127.0.0.1:" + std::to_string(m_rtmp_port) + "/live";
}

std::string NodeMediaServer::flv_path(const std::string &name)
{
	return "/live/" + name + ".flv";
}

std::vector<std::filesystem::path> NodeMediaServer::recordings(const std::string &name) const
{
	std::vector<std::filesystem::path> out;
	std::error_code ec;
	// With the error code, a stream that was never recorded gives an empty list rather than an
	// exception.
	for (const auto &entry :
	     std::filesystem::directory_iterator(m_dir / "record" / "live" / name, ec)) {
		if (entry.path().extension() == ".flv")
			out.push_back(entry.path());
	}
	// Directory order is unspecified; sorting makes the result repeatable.
	std::sort(out.begin(), out.end());
	return out;
}

std::string NodeMediaServer::log() const
{
	return read_text_file(m_dir / "log.txt");
}

void NodeMediaServer::stop()
{
	if (!m_process)
		return;
	// SIGINT lets it close its recordings.
	m_process->signal(SIGINT);
	// Killing is the fallback when the process has not ended within five seconds. The reset
	// afterwards makes a second stop, such as the destructor's, do nothing.
	if (!m_process->wait_for(std::chrono::seconds(5)))
		m_process->kill();
	m_process.reset();
}

// The thread starts while the members are being initialised. m_thread is declared last so that
// everything run() uses already exists.
HttpFlvPlayer::HttpFlvPlayer(int port, const std::string &path)
    : m_thread(&HttpFlvPlayer::run, this, port, path)
{
}

HttpFlvPlayer::~HttpFlvPlayer()
{
	stop();
}

// run() checks the flag between polls of at most 50 ms, so the join is short once it is reading.
// The joinable check allows repeated calls.
void HttpFlvPlayer::stop()
{
	m_stop = true;
	if (m_thread.joinable())
		m_thread.join();
}

bool HttpFlvPlayer::wait_for_bytes(size_t bytes, std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	// Checks every 20 ms, releasing the lock before it sleeps so the reader can append. If the
	// connection fails or ends early, this still waits out the whole timeout.
	while (std::chrono::steady_clock::now() < deadline) {
		{
			std::lock_guard lock(m_mutex);
			if (m_body.size() >= bytes)
				return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
}

std::vector<uint8_t> HttpFlvPlayer::body() const
{
	std::lock_guard lock(m_mutex);
	return m_body;
}

std::string HttpFlvPlayer::error() const
{
	std::lock_guard lock(m_mutex);
	return m_error;
}

// Appends body bytes, removing chunk framing where it is used. A receive can end anywhere, even
// inside a size line, so the decoder's position lives in members between calls. For
// "4\r\nabcd\r\n" it reads size 4, copies four bytes, skips two and expects the next size line.
void HttpFlvPlayer::take_body(const uint8_t *data, size_t size)
{
	std::lock_guard lock(m_mutex);
	if (!m_chunked) {
		m_body.insert(m_body.end(), data, data + size);
		return;
	}
	size_t i = 0;
	while (i < size) {
		switch (m_chunk) {
		case Chunk::size_line:
			m_chunk_line.push_back(static_cast<char>(data[i++]));
			if (m_chunk_line.size() >= 2 && m_chunk_line.ends_with("\r\n")) {
				// Parsing stops at the first character that is not a hex digit, so a chunk
				// extension after the size is ignored.
				m_chunk_left = std::strtoul(m_chunk_line.c_str(), nullptr, 16);
				m_chunk_line.clear();
				m_chunk = m_chunk_left ? Chunk::data : Chunk::data_end;
				// A zero-size chunk has no data, so only the two bytes of its closing CRLF remain
				// to be skipped.
				if (!m_chunk_left)
					m_chunk_left = 2;
			}
			break;
		case Chunk::data: {
			size_t n = std::min(m_chunk_left, size - i);
			m_body.insert(m_body.end(), data + i, data + i + n);
			i += n;
			m_chunk_left -= n;
			if (!m_chunk_left) {
				m_chunk = Chunk::data_end;
				m_chunk_left = 2;
			}
			break;
		}
		case Chunk::data_end:
			i++;
			if (m_chunk_left <= 1) {
				m_chunk = Chunk::size_line;
				m_chunk_left = 0;
			} else {
				m_chunk_left--;
			}
			break;
		}
	}
}

void HttpFlvPlayer::run(int port, std::string path)
{
	int fd = connect_loopback(port);
	if (fd < 0) {
		std::lock_guard lock(m_mutex);
		m_error = "cannot connect to port " + std::to_string(port);
		return;
	}
	std::string request = "GET " + path +
			      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
			      "\r\nConnection: close\r\n\r\n";
	// MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE that would
	// end the test program.
	if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
	    static_cast<ssize_t>(request.size())) {
		std::lock_guard lock(m_mutex);
		m_error = "cannot send the request";
		close(fd);
		return;
	}

	std::string head;
	bool in_body = false;
	uint8_t buf[65536];
	while (!m_stop) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, 50) <= 0)
			continue;
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0)
			break;
		if (in_body) {
			take_body(buf, static_cast<size_t>(n));
			continue;
		}
		head.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
		size_t end = head.find("\r\n\r\n");
		if (end == std::string::npos)
			continue;
		in_body = true;
		std::string headers = head.substr(0, end);
		// The status code starts at offset 9, after "HTTP/1.1 ": "HTTP/1.1 200 OK" gives 200.
		if (headers.rfind("HTTP/1.", 0) == 0 && headers.size() > 12)
			m_status = std::atoi(headers.c_str() + 9);
		// Header names are case-insensitive, so the search runs on a lowercase copy.
		std::string lower = headers;
		std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
		m_chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
		// The receive that completes the headers may already carry body bytes. They must be passed
		// on after m_chunked is set, or their framing would be stored as FLV data.
		std::string rest = head.substr(end + 4);
		take_body(reinterpret_cast<const uint8_t *>(rest.data()), rest.size());
	}
	close(fd);
}

} // namespace quarn::support
