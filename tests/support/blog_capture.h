// Captures the host's log (blog) while an instance is alive, still passing
// every line on to the handler that was installed before.
//
// One handler serves the whole program: it is installed during static
// initialisation, before any thread exists, and hands each line to the
// captures alive at that moment. Captures join and leave under its lock,
// so a capture made or destroyed while the output's threads log never
// races with them (libobs publishes its handler without synchronisation,
// and a handler swapped per capture could be called after its capture
// ended).
#pragma once

#include <util/base.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace quarn::test {

class BlogCapture;

class BlogHub {
public:
	static BlogHub &instance()
	{
		static BlogHub hub;
		return hub;
	}

	void join(BlogCapture *capture)
	{
		std::lock_guard lock(m_mutex);
		m_captures.push_back(capture);
	}

	void leave(BlogCapture *capture)
	{
		std::lock_guard lock(m_mutex);
		m_captures.erase(std::remove(m_captures.begin(), m_captures.end(), capture),
				 m_captures.end());
	}

private:
	BlogHub()
	{
		base_get_log_handler(&m_previous, &m_previous_param);
		base_set_log_handler(handler, this);
	}

	static void handler(int level, const char *format, va_list args, void *param);

	log_handler_t m_previous = nullptr;
	void *m_previous_param = nullptr;
	std::mutex m_mutex;
	std::vector<BlogCapture *> m_captures;
};

inline BlogHub &blog_hub_installed = BlogHub::instance();

class BlogCapture {
public:
	struct Line {
		int level;
		std::string text;
	};

	BlogCapture() { BlogHub::instance().join(this); }

	~BlogCapture() { BlogHub::instance().leave(this); }

	BlogCapture(const BlogCapture &) = delete;
	BlogCapture &operator=(const BlogCapture &) = delete;

	bool contains(const std::string &needle) const { return count(needle) > 0; }

	int count(const std::string &needle) const
	{
		std::lock_guard lock(m_mutex);
		int n = 0;
		for (const Line &line : m_lines)
			n += line.text.find(needle) != std::string::npos;
		return n;
	}

	std::vector<Line> lines() const
	{
		std::lock_guard lock(m_mutex);
		return m_lines;
	}

	std::string all() const
	{
		std::string out;
		for (const Line &line : lines())
			out += std::to_string(line.level) + ": " + line.text + "\n";
		return out;
	}

	void clear()
	{
		std::lock_guard lock(m_mutex);
		m_lines.clear();
	}

private:
	friend class BlogHub;

	void add(int level, const char *text)
	{
		std::lock_guard lock(m_mutex);
		m_lines.push_back({level, text});
	}

	mutable std::mutex m_mutex;
	std::vector<Line> m_lines;
};

inline void BlogHub::handler(int level, const char *format, va_list args, void *param)
{
	auto *self = static_cast<BlogHub *>(param);
	va_list copy;
	va_copy(copy, args);
	char text[8192];
	vsnprintf(text, sizeof(text), format, copy);
	va_end(copy);
	std::lock_guard lock(self->m_mutex);
	for (BlogCapture *capture : self->m_captures)
		capture->add(level, text);
	if (self->m_previous)
		self->m_previous(level, format, args, self->m_previous_param);
}

} // namespace quarn::test
