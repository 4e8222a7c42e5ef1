/*
 * Runs the Python RTMP server as a child process and reads what it leaves in a temporary
 * directory. The child reports its port through a file that the constructor polls, and recordings,
 * message records and events are found as files under the same directory. The wait methods search
 * the event log again and again until a line matches.
 */
#include "tools/support/rtmp_test_server.h"

#include "tools/support/files.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quarn::support {
namespace {

std::string script_path()
{
	// A variable that is set but empty falls through to the path under the source directory.
	if (const char *script = std::getenv("QUARN_RTMP_TEST_SERVER"); script && *script)
		return script;
	const char *source = std::getenv("QUARN_SOURCE_DIR");
	return std::string(source ? source : ".") + "/tools/rtmp-test-server/rtmp_test_server.py";
}

std::vector<std::string> read_lines(const std::filesystem::path &path)
{
	std::vector<std::string> lines;
	std::ifstream in(path);
	std::string line;
	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

} // namespace

RtmpTestServer::RtmpTestServer(std::vector<std::string> flags) : m_dir("quarn-rtmp-peer")
{
	SubprocessOptions o;
	o.argv = {"python3",      script_path(),
		  "--port",       "0",
		  "--record-dir", (m_dir / "rec").string(),
		  "--port-file",  (m_dir / "port").string()};
	o.argv.insert(o.argv.end(), flags.begin(), flags.end());
	o.stderr_path = m_dir / "stderr.txt";
	o.stdout_path = m_dir / "stdout.txt";
	m_process = std::make_unique<Subprocess>(o);
	// 400 rounds of 25 ms give the server about 10 seconds. While the port file is missing or
	// empty, m_port stays 0 and the loop goes on.
	for (int i = 0; i < 400 && m_port == 0; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(25));
		std::ifstream in(m_dir / "port");
		in >> m_port;
		// A child that has exited ends the wait early; the port test below then decides whether
		// the start failed.
		if (!m_process->running())
			break;
	}
	if (m_port == 0)
		throw std::runtime_error("the RTMP test server did not start: " + stderr_text());
}

RtmpTestServer::~RtmpTestServer()
{
	// Gives the server a chance to finish its files; the Subprocess destructor then kills what is
	// left of the group.
	if (m_process && m_process->running())
		stop();
}

std::string RtmpTestServer::url(const std::string &app, const std::string &scheme) const
{
	return scheme + "://127.0.0.1:" + std::to_string(m_port) + "/" + app;
}

std::filesystem::path RtmpTestServer::recording(const std::string &name) const
{
	return m_dir / "rec" / "streams" / (name + ".flv");
}

std::filesystem::path RtmpTestServer::messages(const std::string &name) const
{
	return m_dir / "rec" / "streams" / (name + ".jsonl");
}

std::filesystem::path RtmpTestServer::events() const
{
	return m_dir / "rec" / "events.jsonl";
}

std::vector<std::string> RtmpTestServer::event_lines() const
{
	return read_lines(events());
}

bool RtmpTestServer::wait_for_event(const std::vector<std::string> &needles,
				    std::chrono::milliseconds timeout) const
{
	auto end = std::chrono::steady_clock::now() + timeout;
	// The log is searched at least once, even with a zero time-out. Each pass reads it from the
	// start, so an event logged before the call matches too.
	do {
		for (const std::string &line : event_lines()) {
			// All needles must be in the same line, in any order; an empty list matches the first
			// line there is.
			bool all = true;
			for (const std::string &needle : needles)
				all = all && line.find(needle) != std::string::npos;
			if (all)
				return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(25));
	} while (std::chrono::steady_clock::now() < end);
	return false;
}

bool RtmpTestServer::wait_unpublished(const std::string &name,
				      std::chrono::milliseconds timeout) const
{
	// The needles are matched as plain text, including the space after each colon. The closing
	// quote keeps the name cam from matching cam2.
	return wait_for_event({"\"event\": \"unpublish\"", "\"name\": \"" + name + "\""}, timeout);
}

bool RtmpTestServer::stop()
{
	m_process->signal(SIGTERM);
	// Only exit code 0 within 10 seconds counts; a time-out or a death by SIGTERM (128 + 15 = 143)
	// gives false.
	auto status = m_process->wait_for(std::chrono::seconds(10));
	return status && *status == 0;
}

std::string RtmpTestServer::stderr_text() const
{
	std::ifstream in(m_dir / "stderr.txt");
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

} // namespace quarn::support
