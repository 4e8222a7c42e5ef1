#include "log_route.h"

#include <util/base.h>

#include <cstdarg>
#include <ctime>
#include <sys/time.h>

namespace quarn::stream {
namespace {

// Enough for hours of the output's lines; beyond it the oldest go.
constexpr size_t kMaxKeptLines = 20000;

const char *level_name(int level)
{
	return level <= LOG_ERROR     ? "error"
	       : level <= LOG_WARNING ? "warning"
	       : level <= LOG_INFO    ? "info"
				      : "debug";
}

// The local date and time to the millisecond, as each line of the log file
// begins: what happened when, to set beside a capture or a server's log.
std::string timestamp()
{
	timeval now{};
	gettimeofday(&now, nullptr);
	tm local{};
	localtime_r(&now.tv_sec, &local);
	char text[40];
	size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
	std::snprintf(text + n, sizeof(text) - n, ".%03d", static_cast<int>(now.tv_usec / 1000));
	return text;
}

} // namespace

LogRoute::LogRoute(Console &console, const StreamOptions &options)
    : m_console(console), m_verbose(options.verbose)
{
	if (!options.log_path.empty()) {
		m_file = std::fopen(options.log_path.c_str(), "w");
		m_file_failed = !m_file;
	}
	base_set_log_handler(&LogRoute::handle, this);
}

LogRoute::~LogRoute()
{
	base_set_log_handler(nullptr, nullptr);
	std::lock_guard lock(m_mutex);
	if (m_file)
		std::fclose(m_file);
	m_file = nullptr;
}

void LogRoute::handle(int level, const char *format, va_list args, void *param)
{
	char line[4096];
	// Text beyond 4095 bytes is cut off.
	std::vsnprintf(line, sizeof(line), format, args);
	static_cast<LogRoute *>(param)->route(level, false, line);
}

void LogRoute::printed_line(const std::string &line)
{
	route(LOG_INFO, true, line);
}

void LogRoute::route(int level, bool printed, const std::string &text)
{
	const std::string shown =
		std::string(printed ? "printed" : level_name(level)) + ": " + text;
	{
		std::lock_guard lock(m_mutex);
		if (m_file) {
			std::fprintf(m_file, "%s %s\n", timestamp().c_str(), shown.c_str());
			std::fflush(m_file);
		}
		if (level <= LOG_INFO) {
			if (m_lines.size() >= kMaxKeptLines)
				m_lines.erase(m_lines.begin(),
					      m_lines.begin() + kMaxKeptLines / 10);
			m_lines.push_back({std::chrono::steady_clock::now(), level, printed, text});
		}
	}
	if (m_verbose)
		m_console.error(shown);
}

std::vector<LogLine> LogRoute::lines() const
{
	std::lock_guard lock(m_mutex);
	return m_lines;
}

} // namespace quarn::stream
