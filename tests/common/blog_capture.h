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
		std::lock_guard lock(mutex_);
		captures_.push_back(capture);
	}

	void leave(BlogCapture *capture)
	{
		std::lock_guard lock(mutex_);
		captures_.erase(std::remove(captures_.begin(), captures_.end(), capture), captures_.end());
	}

private:
	BlogHub()
	{
		base_get_log_handler(&previous_, &previous_param_);
		base_set_log_handler(handler, this);
	}

	static void handler(int level, const char *format, va_list args, void *param);

	log_handler_t previous_ = nullptr;
	void *previous_param_ = nullptr;
	std::mutex mutex_;
	std::vector<BlogCapture *> captures_;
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
		std::lock_guard lock(mutex_);
		int n = 0;
		for (const Line &line : lines_)
			n += line.text.find(needle) != std::string::npos;
		return n;
	}

	std::vector<Line> lines() const
	{
		std::lock_guard lock(mutex_);
		return lines_;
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
		std::lock_guard lock(mutex_);
		lines_.clear();
	}

private:
	friend class BlogHub;

	void add(int level, const char *text)
	{
		std::lock_guard lock(mutex_);
		lines_.push_back({level, text});
	}

	mutable std::mutex mutex_;
	std::vector<Line> lines_;
};

inline void BlogHub::handler(int level, const char *format, va_list args, void *param)
{
	auto *self = static_cast<BlogHub *>(param);
	va_list copy;
	va_copy(copy, args);
	char text[8192];
	vsnprintf(text, sizeof(text), format, copy);
	va_end(copy);
	std::lock_guard lock(self->mutex_);
	for (BlogCapture *capture : self->captures_)
		capture->add(level, text);
	if (self->previous_)
		self->previous_(level, format, args, self->previous_param_);
}

} // namespace quarn::test
