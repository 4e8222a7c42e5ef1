// The client of quarn-peer-broker (tests/support/peer_broker): the servers a
// test needs, started on the Linux side on request and stopped when the test
// lets go of its broker connection. Written on the socket layer, so it
// builds for Windows (the tests under Wine) and Linux alike. The broker's
// address comes from QUARN_PEER_BROKER ("127.0.0.1:PORT"), which
// tools/run-wine-tests.sh sets.
#pragma once

#include "socket_compat.h"
#include "tests/support/tcp_pair.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn::test {

class PeerBroker {
public:
	struct Server {
		int id = 0;
		int port = 0;
		int tls_port = 0; // nginx with a TLS front
	};
	struct Check {
		bool ok = false;
		int video_frames = 0;
		int decoded = 0;
		int decode_errors = 0;
		std::string problem;
	};

	// Where the broker is, or "" (and why) when the environment names none.
	static std::string address(std::string *why = nullptr)
	{
		const char *value = std::getenv("QUARN_PEER_BROKER");
		if (!value || !*value) {
			if (why)
				*why = "QUARN_PEER_BROKER is not set (tools/run-wine-tests.sh "
				       "starts the broker and sets it)";
			return "";
		}
		return value;
	}

	PeerBroker()
	{
		std::string why;
		std::string where = address(&why);
		if (where.empty())
			throw std::runtime_error(why);
		size_t colon = where.rfind(':');
		int port = std::atoi(where.c_str() + colon + 1);
		m_socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
		sockaddr_in addr;
		std::memset(&addr, 0, sizeof(addr));
		addr.sin_family = AF_INET;
		addr.sin_port = htons((uint16_t)port);
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (m_socket == INVALID_SOCKET ||
		    ws_connect(m_socket, (sockaddr *)&addr, (int)sizeof(addr)) != 0)
			throw std::runtime_error("cannot reach the peer broker at " + where);
		// Making a file or starting nginx takes seconds, not minutes.
		uint32_t timeout_ms = 120000;
		ws_setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout_ms, (int)sizeof(timeout_ms));
	}
	~PeerBroker()
	{
		if (m_socket != INVALID_SOCKET)
			closesocket(m_socket);
	}
	PeerBroker(const PeerBroker &) = delete;
	PeerBroker &operator=(const PeerBroker &) = delete;

	// One request: the answer after "ok" (its words); throws with the
	// broker's reason when it answers "error".
	std::vector<std::string> request(const std::string &line)
	{
		std::string out = line + "\n";
		for (size_t sent = 0; sent < out.size();) {
			int n = ws_send(m_socket, out.data() + sent, (int)(out.size() - sent), 0);
			if (n <= 0)
				throw std::runtime_error("the peer broker went away");
			sent += (size_t)n;
		}
		std::string answer = read_line();
		if (answer.rfind("ok", 0) != 0)
			throw std::runtime_error("peer broker: " + line + ": " + answer);
		std::istringstream in(answer.substr(2));
		std::vector<std::string> words;
		for (std::string w; in >> w;)
			words.push_back(w);
		return words;
	}

	Server nginx(bool tls = false)
	{
		auto w = request(tls ? "nginx tls" : "nginx");
		return Server{std::stoi(w.at(0)), std::stoi(w.at(1)), std::stoi(w.at(2))};
	}
	// The Python RTMP test server; "tls" among the flags serves TLS with a
	// certificate for localhost that the CA of ca() signed.
	Server rtmp_server(const std::string &flags = "")
	{
		auto w = request("rtmp-server " + flags);
		return Server{std::stoi(w.at(0)), std::stoi(w.at(1)), 0};
	}
	Server proxy(int upstream_port, int socket_buffer = 0)
	{
		auto w = request("proxy " + std::to_string(upstream_port) + " " +
				 std::to_string(socket_buffer));
		return Server{std::stoi(w.at(0)), std::stoi(w.at(1)), 0};
	}
	void rate(int proxy_id, uint64_t bytes_per_second)
	{
		request("rate " + std::to_string(proxy_id) + " " + std::to_string(bytes_per_second));
	}
	void stall(int proxy_id, int ms)
	{
		request("stall " + std::to_string(proxy_id) + " " + std::to_string(ms));
	}
	// Bytes the proxy forwarded to the server.
	uint64_t forwarded(int proxy_id)
	{
		return std::stoull(request("stats " + std::to_string(proxy_id)).at(0));
	}
	void stop(int id) { request("stop " + std::to_string(id)); }
	// The CA the TLS servers' certificates chain to; with `untrusted` the
	// second CA, that of "tls-untrusted" servers.
	std::string ca(bool untrusted = false)
	{
		return request(untrusted ? "ca untrusted" : "ca").at(0);
	}
	std::string flv(double seconds, int kbps, bool enhanced)
	{
		std::ostringstream line;
		line << "flv " << seconds << " " << kbps << " " << (enhanced ? "enhanced" : "codec12");
		return request(line.str()).at(0);
	}
	// The recording of `name` on server `id`, checked from its sequence
	// header on by the independent reader and libavcodec's HEVC decoder.
	Check check(int id, const std::string &name, bool enhanced)
	{
		auto w = request("check " + std::to_string(id) + " " + name + " " +
				 (enhanced ? "enhanced" : "codec12"));
		Check c;
		c.ok = w.at(0) == "1";
		c.video_frames = std::stoi(w.at(1));
		c.decoded = std::stoi(w.at(2));
		c.decode_errors = std::stoi(w.at(3));
		for (size_t i = 4; i < w.size(); i++)
			c.problem += (c.problem.empty() ? "" : " ") + w[i];
		return c;
	}

private:
	std::string read_line()
	{
		for (;;) {
			size_t end = m_buffer.find('\n');
			if (end != std::string::npos) {
				std::string line = m_buffer.substr(0, end);
				m_buffer.erase(0, end + 1);
				return line;
			}
			char chunk[4096];
			int n = ws_recv(m_socket, chunk, (int)sizeof(chunk), 0);
			if (n <= 0)
				throw std::runtime_error("no answer from the peer broker");
			m_buffer.append(chunk, (size_t)n);
		}
	}

	SOCKET m_socket = INVALID_SOCKET;
	std::string m_buffer;
};

// A file of the Linux side as this program names it: under Wine, the Linux
// root is drive Z:.
inline std::string host_path(const std::string &linux_path)
{
#ifdef _WIN32
	std::string path = "Z:" + linux_path;
	for (char &c : path)
		if (c == '/')
			c = '\\';
	return path;
#else
	return linux_path;
#endif
}

} // namespace quarn::test
