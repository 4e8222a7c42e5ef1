// quarn-peer-broker: the Linux side's servers for tests that run where they
// cannot start Linux programs themselves (the Windows tests under Wine). A
// test connects to the broker on loopback and asks, one line at a time, for
// what it needs: an nginx RTMP server (with a TLS front), the Python RTMP
// test server (TLS, RTMPE, RTMPT, authentication), a throttling proxy and
// its controls, FLV files to publish, and the check of a recording. Every
// server runs on a free loopback port, belongs to the connection that asked
// for it and is stopped when that connection ends, so a test that ends or
// dies takes its servers with it.
//
//   quarn-peer-broker [--port-file FILE]     (prints "port N" when ready)
//
// Requests and answers (one line each; answers "ok ..." or "error TEXT"):
//   nginx [tls]                     ok ID PORT TLS_PORT (0 without tls)
//   rtmp-server [tls|tls-untrusted] [FLAG...]  ok ID PORT  (flags of the script;
//                                   tls-untrusted: a certificate of a second CA)
//   proxy UPSTREAM_PORT [BUFFER]    ok ID PORT
//   rate ID BYTES_PER_S | stall ID MS | pause ID 0|1 | reset ID | close ID
//   stats ID                        ok TO_SERVER TO_CLIENT ACCEPTED OPEN
//   stop ID                         ok   (a graceful stop: recordings complete)
//   ca [untrusted]                  ok PATH  (the CA the TLS servers chain to,
//                                   or the second one)
//   flv SECONDS KBPS codec12|enhanced     ok PATH
//   recording ID NAME               ok PATH
//   check ID NAME codec12|enhanced  ok OK VIDEO_FRAMES DECODED ERRORS [PROBLEM]
#include "recording_check.h"
#include "tests/support/test_flv.h"
#include "tests/support/test_pki.h"
#include "tools/support/nginx_rtmp.h"
#include "tools/support/rtmp_test_server.h"
#include "tools/support/temp_dir.h"
#include "tools/throttle-proxy/throttle_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace quarn::support;

namespace {

struct Server {
	std::unique_ptr<NginxRtmp> nginx;
	std::unique_ptr<RtmpTestServer> rtmp;
	std::unique_ptr<ThrottleProxy> proxy;
};

class Session {
public:
	std::string handle(const std::string &line);

private:
	Server &server(const std::string &id);
	ThrottleProxy &proxy(const std::string &id);
	const TestPki &pki();
	std::filesystem::path recording(const std::string &id, const std::string &name);

	std::map<int, Server> m_servers;
	int m_next_id = 1;
	std::unique_ptr<TestPki> m_pki;
	std::unique_ptr<TempDir> m_files;
	std::map<std::string, std::filesystem::path> m_flv;
};

std::vector<std::string> split(const std::string &line)
{
	std::istringstream in(line);
	std::vector<std::string> words;
	for (std::string w; in >> w;)
		words.push_back(w);
	return words;
}

// Problems go on one line: no line breaks.
std::string one_line(std::string text)
{
	for (char &c : text)
		if (c == '\n' || c == '\r')
			c = ' ';
	return text;
}

Server &Session::server(const std::string &id)
{
	auto it = m_servers.find(std::stoi(id));
	if (it == m_servers.end())
		throw std::runtime_error("no server " + id);
	return it->second;
}

ThrottleProxy &Session::proxy(const std::string &id)
{
	Server &s = server(id);
	if (!s.proxy)
		throw std::runtime_error(id + " is no proxy");
	return *s.proxy;
}

const TestPki &Session::pki()
{
	if (!m_pki)
		m_pki = std::make_unique<TestPki>();
	return *m_pki;
}

std::filesystem::path Session::recording(const std::string &id, const std::string &name)
{
	Server &s = server(id);
	if (s.nginx)
		return s.nginx->recording_path(name);
	if (s.rtmp)
		return s.rtmp->recording(name);
	throw std::runtime_error(id + " records nothing");
}

std::string Session::handle(const std::string &line)
{
	std::vector<std::string> w = split(line);
	if (w.empty())
		throw std::runtime_error("empty request");
	const std::string &cmd = w[0];
	auto need = [&](size_t n) {
		if (w.size() < n + 1)
			throw std::runtime_error(cmd + " needs " + std::to_string(n) + " arguments");
	};

	if (cmd == "nginx") {
		NginxRtmpOptions options;
		bool tls = w.size() > 1 && w[1] == "tls";
		if (tls)
			options.tls_fronts.push_back(pki().localhost().front());
		int id = m_next_id++;
		Server &s = m_servers[id];
		s.nginx = std::make_unique<NginxRtmp>(options);
		return "ok " + std::to_string(id) + " " + std::to_string(s.nginx->port()) + " " +
		       std::to_string(tls ? s.nginx->tls_port(0) : 0);
	}
	if (cmd == "rtmp-server") {
		std::vector<std::string> flags;
		for (size_t i = 1; i < w.size(); i++) {
			if (w[i] == "tls" || w[i] == "tls-untrusted") {
				const CertAndKey &cert = w[i] == "tls" ? pki().localhost()
								      : pki().untrusted_localhost();
				flags.push_back("--tls-cert");
				flags.push_back(cert.cert.string());
				flags.push_back("--tls-key");
				flags.push_back(cert.key.string());
			} else {
				flags.push_back(w[i]);
			}
		}
		int id = m_next_id++;
		Server &s = m_servers[id];
		s.rtmp = std::make_unique<RtmpTestServer>(flags);
		return "ok " + std::to_string(id) + " " + std::to_string(s.rtmp->port());
	}
	if (cmd == "proxy") {
		need(1);
		ThrottleProxyOptions options;
		options.upstream_port = std::stoi(w[1]);
		if (w.size() > 2)
			options.socket_buffer_bytes = std::stoi(w[2]);
		int id = m_next_id++;
		Server &s = m_servers[id];
		s.proxy = std::make_unique<ThrottleProxy>(options);
		return "ok " + std::to_string(id) + " " + std::to_string(s.proxy->port());
	}
	if (cmd == "rate") {
		need(2);
		proxy(w[1]).set_bandwidth(Direction::to_server, std::stoull(w[2]));
		return "ok";
	}
	if (cmd == "stall") {
		need(2);
		proxy(w[1]).stall(std::chrono::milliseconds(std::stoi(w[2])));
		return "ok";
	}
	if (cmd == "pause") {
		need(2);
		proxy(w[1]).pause_client_reads(w[2] != "0");
		return "ok";
	}
	if (cmd == "reset" || cmd == "close") {
		need(1);
		if (cmd == "reset")
			proxy(w[1]).reset_all();
		else
			proxy(w[1]).close_all();
		return "ok";
	}
	if (cmd == "stats") {
		need(1);
		ThrottleProxy &p = proxy(w[1]);
		return "ok " + std::to_string(p.bytes_forwarded(Direction::to_server)) + " " +
		       std::to_string(p.bytes_forwarded(Direction::to_client)) + " " +
		       std::to_string(p.connections_accepted()) + " " +
		       std::to_string(p.open_connections());
	}
	if (cmd == "stop") {
		need(1);
		Server &s = server(w[1]);
		bool clean = true;
		if (s.nginx)
			clean = s.nginx->stop();
		else if (s.rtmp)
			clean = s.rtmp->stop();
		else
			s.proxy.reset();
		return clean ? "ok" : "ok unclean";
	}
	if (cmd == "ca") {
		bool untrusted = w.size() > 1 && w[1] == "untrusted";
		return "ok " + (untrusted ? pki().untrusted_ca_cert() : pki().ca_cert()).string();
	}
	if (cmd == "flv") {
		need(3);
		std::string key = w[1] + " " + w[2] + " " + w[3];
		auto it = m_flv.find(key);
		if (it != m_flv.end())
			return "ok " + it->second.string();
		quarn::test::TestFlvOptions options;
		options.seconds = std::stod(w[1]);
		options.video_kbps = std::stoi(w[2]);
		options.enhanced = w[3] == "enhanced";
		if (!m_files)
			m_files = std::make_unique<TempDir>("quarn-broker");
		std::filesystem::path path =
			m_files->path() / ("test-" + std::to_string(m_flv.size()) + ".flv");
		quarn::test::write_test_flv(path, options);
		m_flv[key] = path;
		return "ok " + path.string();
	}
	if (cmd == "recording") {
		need(2);
		return "ok " + recording(w[1], w[2]).string();
	}
	if (cmd == "check") {
		need(3);
		auto packaging = quarn::stream::packaging_from_name(w[3]);
		if (!packaging)
			throw std::runtime_error("no packaging " + w[3]);
		quarn::stream::StreamRecordingCheck c = quarn::stream::check_stream_recording(
			recording(w[1], w[2]), w[2], true, *packaging);
		std::string answer = "ok " + std::string(c.ok() ? "1" : "0") + " " +
				     std::to_string(c.video_frames) + " " +
				     std::to_string(c.frames_decoded) + " " +
				     std::to_string(c.decode_errors);
		if (!c.found)
			answer += " no recording";
		else if (!c.problems.empty())
			answer += " " + one_line(c.problems.front());
		return answer;
	}
	throw std::runtime_error("unknown request " + cmd);
}

bool read_line(int fd, std::string &buffer, std::string &line)
{
	for (;;) {
		size_t end = buffer.find('\n');
		if (end != std::string::npos) {
			line = buffer.substr(0, end);
			if (!line.empty() && line.back() == '\r')
				line.pop_back();
			buffer.erase(0, end + 1);
			return true;
		}
		char chunk[4096];
		ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
		if (n <= 0)
			return false;
		buffer.append(chunk, (size_t)n);
	}
}

void serve(int fd)
{
	{
		Session session;
		std::string buffer, line;
		while (read_line(fd, buffer, line)) {
			std::string answer;
			try {
				answer = session.handle(line);
			} catch (const std::exception &e) {
				answer = "error " + one_line(e.what());
			}
			answer += "\n";
			if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0)
				break;
		}
		// The session's servers stop here, before the connection is closed:
		// the test that asked for them has ended.
	}
	shutdown(fd, SHUT_RDWR);
}

// The sessions being served: on SIGTERM or SIGINT each is ended (its
// socket shut down, so that its servers stop) before the broker exits.
std::mutex sessions_mutex;
std::map<int, std::thread> sessions;
std::vector<int> finished_sessions;
int stop_pipe[2] = {-1, -1};

// Joins the sessions that ended and closes their sockets.
void reap_finished_locked()
{
	for (int fd : finished_sessions) {
		auto it = sessions.find(fd);
		if (it != sessions.end()) {
			it->second.join();
			sessions.erase(it);
		}
		close(fd);
	}
	finished_sessions.clear();
}

void on_stop(int)
{
	char byte = 1;
	[[maybe_unused]] ssize_t n = write(stop_pipe[1], &byte, 1);
}

} // namespace

int main(int argc, char **argv)
{
	std::string port_file;
	for (int i = 1; i + 1 < argc; i++)
		if (std::strcmp(argv[i], "--port-file") == 0)
			port_file = argv[++i];
	std::signal(SIGPIPE, SIG_IGN);
	if (pipe(stop_pipe) != 0)
		return 1;
	std::signal(SIGTERM, on_stop);
	std::signal(SIGINT, on_stop);

	int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int on = 1;
	setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(addr);
	if (bind(listener, (sockaddr *)&addr, sizeof(addr)) != 0 || listen(listener, 16) != 0 ||
	    getsockname(listener, (sockaddr *)&addr, &len) != 0) {
		std::perror("quarn-peer-broker");
		return 1;
	}
	int port = ntohs(addr.sin_port);
	if (!port_file.empty())
		std::ofstream(port_file) << port << "\n";
	std::printf("port %d\n", port);
	std::fflush(stdout);

	for (;;) {
		pollfd fds[2] = {{listener, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
		if (poll(fds, 2, -1) < 0)
			continue;
		if (fds[1].revents)
			break;
		int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			continue;
		std::lock_guard lock(sessions_mutex);
		reap_finished_locked();
		sessions.emplace(fd, std::thread([fd] {
			serve(fd);
			std::lock_guard done(sessions_mutex);
			finished_sessions.push_back(fd);
		}));
	}
	close(listener);
	std::unique_lock lock(sessions_mutex);
	reap_finished_locked();
	std::vector<std::thread> running;
	for (auto &[fd, thread] : sessions) {
		shutdown(fd, SHUT_RDWR);
		running.push_back(std::move(thread));
	}
	sessions.clear();
	lock.unlock();
	// Each ends its servers before it returns.
	for (std::thread &thread : running)
		thread.join();
	return 0;
}
