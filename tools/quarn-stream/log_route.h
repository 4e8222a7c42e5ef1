// Where the lines of the libraries in the process go: libobs's log (our
// modules, the output's RTMP client, libobs itself) and what libraries print
// to the standard streams (see stdio_capture.h). They go to the --log file,
// and to the terminal only with --verbose; the streamer keeps them in
// memory too, to name the cause of a failure from the output's own lines.
#pragma once

#include "console.h"
#include "options.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace quarn::stream {

struct LogLine {
	std::chrono::steady_clock::time_point time;
	int level;    // libobs's levels (LOG_ERROR ...); LOG_INFO for printed lines
	bool printed; // a library wrote it to a standard stream
	std::string text;
};

class LogRoute {
public:
	// Installs itself as libobs's log handler until destroyed.
	LogRoute(Console &console, const StreamOptions &options);
	~LogRoute();
	LogRoute(const LogRoute &) = delete;
	LogRoute &operator=(const LogRoute &) = delete;

	bool file_failed() const { return m_file_failed; }
	// A line a library printed to a standard stream.
	void printed_line(const std::string &line);

	// The kept lines (debug lines are not kept), oldest first.
	std::vector<LogLine> lines() const;

private:
	static void handle(int level, const char *format, va_list args, void *param);
	void route(int level, bool printed, const std::string &text);

	Console &m_console;
	bool m_verbose;
	std::FILE *m_file = nullptr;
	bool m_file_failed = false;
	mutable std::mutex m_mutex;
	std::vector<LogLine> m_lines;
};

} // namespace quarn::stream
