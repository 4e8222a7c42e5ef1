// The process's standard output and error, taken from the libraries in it.
// Some write their diagnostics straight to them (the Media SDK sample code
// and plug-in loader of the QSV module, libx265, libavcodec); the terminal
// stays the streamer's own: it keeps copies of descriptors 1 and 2 for what
// it prints, and points 1 and 2 at a pipe whose lines it hands to a sink
// (the log file, or the terminal with --verbose).
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn::stream {

class StdioCapture {
public:
	using Sink = std::function<void(const std::string &line)>;

	StdioCapture() = default;
	~StdioCapture() { stop(); }
	StdioCapture(const StdioCapture &) = delete;
	StdioCapture &operator=(const StdioCapture &) = delete;

	// Takes descriptors 1 and 2 over; false with `error` when it cannot
	// (the streamer then prints to them as they are).
	bool start(std::string *error);

	// The terminal's standard output and error (the originals while not
	// started).
	std::FILE *out() const { return m_out ? m_out : stdout; }
	std::FILE *err() const { return m_err ? m_err : stderr; }
	bool out_is_terminal() const;

	// Where captured lines go; lines that came before are handed over
	// now. Called from the reading thread later on.
	void set_sink(Sink sink);

	// Hands what the libraries wrote so far to the sink and gives 1 and 2
	// back. Never waits for a writer: children may hold the pipe open.
	void stop();

private:
	void read_loop();
	void deliver(const std::string &line);

	std::FILE *m_out = nullptr, *m_err = nullptr;
	int m_saved_out = -1, m_saved_err = -1;
	int m_read_fd = -1, m_stop_fd = -1;
	std::thread m_reader;

	std::mutex m_mutex;
	Sink m_sink;
	std::vector<std::string> m_early; // lines before a sink was set
};

} // namespace quarn::stream
