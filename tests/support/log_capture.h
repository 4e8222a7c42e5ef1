// Captures what the RTMP client logs while an instance is alive, at every
// level, so tests can check the client's lines. Restores the default handler
// and the previous threshold afterwards.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "rtmp_log.h"

namespace quarn::test {

class LogCapture {
public:
	struct Line {
		int level;
		std::string text;
	};

	explicit LogCapture(RTMPLogLevel threshold = RTMP_LOGALL)
	    : m_previous_threshold(RTMP_LogGetThreshold())
	{
		std::lock_guard lock(mutex());
		current() = this;
		RTMP_LogSetThreshold(threshold);
		RTMP_LogSetHandler(handler);
	}

	~LogCapture()
	{
		std::lock_guard lock(mutex());
		current() = nullptr;
		RTMP_LogSetHandler(nullptr);
		RTMP_LogSetThreshold(m_previous_threshold);
	}

	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	bool contains(const std::string &needle) const
	{
		std::lock_guard lock(mutex());
		for (const Line &line : m_lines) {
			if (line.text.find(needle) != std::string::npos)
				return true;
		}
		return false;
	}

	// A line at the given level containing needle.
	bool contains(int level, const std::string &needle) const
	{
		std::lock_guard lock(mutex());
		for (const Line &line : m_lines) {
			if (line.level == level && line.text.find(needle) != std::string::npos)
				return true;
		}
		return false;
	}

	std::vector<Line> lines() const
	{
		std::lock_guard lock(mutex());
		return m_lines;
	}

	std::string all() const
	{
		std::string out;
		for (const Line &line : lines())
			out += std::to_string(line.level) + ": " + line.text + "\n";
		return out;
	}

private:
	static void handler(int level, const char *format, va_list args)
	{
		char text[4096];
		vsnprintf(text, sizeof(text), format, args);
		std::lock_guard lock(mutex());
		if (current())
			current()->m_lines.push_back({level, text});
	}

	static std::mutex &mutex()
	{
		static std::mutex m;
		return m;
	}

	static LogCapture *&current()
	{
		static LogCapture *c = nullptr;
		return c;
	}

	RTMPLogLevel m_previous_threshold;
	std::vector<Line> m_lines;
};

} // namespace quarn::test
