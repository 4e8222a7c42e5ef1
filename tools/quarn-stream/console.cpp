/*
 * Formats progress samples and prints them along with messages and errors, one caller at a time
 * under a mutex. On a live terminal the last progress text is kept, so that a line printed in
 * between can erase it and draw it again below. Otherwise each text becomes a line of its own.
 */
#include "console.h"

namespace quarn::stream {

std::string format_progress(const ProgressSample &s)
{
	char line[200];
	char elapsed[48];
	if (s.duration_s > 0)
		std::snprintf(elapsed, sizeof(elapsed), "%5.1f/%.0f s", s.elapsed_s, s.duration_s);
	else
		std::snprintf(elapsed, sizeof(elapsed), "%5.1f s", s.elapsed_s);
	std::snprintf(line, sizeof(line),
		      "%s  %6.0f kbit/s  %6lld frames  %4lld dropped  congestion %.2f", elapsed,
		      s.kbps, static_cast<long long>(s.frames), static_cast<long long>(s.dropped),
		      s.congestion);
	std::string text = line;
	if (s.speed >= 0) {
		std::snprintf(line, sizeof(line), "  speed %.2fx", s.speed);
		text += line;
	}
	if (s.draining)
		text += "  draining";
	return text;
}

// Callers must hold m_mutex, since m_progress is read here and the writes have to stay together.
void Console::print(std::FILE *to, const std::string &text)
{
	if (m_live && !m_progress.empty()) {
		// Clear the progress line, print, and draw it again below.
		std::fputs("\r\033[K", m_out);
		// Flushed before the text goes out, because the text may use another stream on the same
		// terminal.
		std::fflush(m_out);
	}
	std::fputs(text.c_str(), to);
	std::fputc('\n', to);
	std::fflush(to);
	if (m_live && !m_progress.empty()) {
		std::fputs(m_progress.c_str(), m_out);
		std::fflush(m_out);
	}
}

void Console::progress(const std::string &text)
{
	if (m_quiet)
		return;
	std::lock_guard lock(m_mutex);
	if (m_live) {
		m_progress = text;
		std::fputs("\r\033[K", m_out);
		std::fputs(text.c_str(), m_out);
		std::fflush(m_out);
	} else {
		std::fputs(text.c_str(), m_out);
		std::fputc('\n', m_out);
		std::fflush(m_out);
	}
}

void Console::message(const std::string &text)
{
	if (m_quiet)
		return;
	std::lock_guard lock(m_mutex);
	print(m_out, text);
}

void Console::error(const std::string &text)
{
	// Errors are printed even when m_quiet is set.
	std::lock_guard lock(m_mutex);
	print(m_err, text);
}

void Console::end_progress()
{
	std::lock_guard lock(m_mutex);
	if (m_live && !m_progress.empty()) {
		std::fputc('\n', m_out);
		std::fflush(m_out);
	}
	m_progress.clear();
}

} // namespace quarn::stream
