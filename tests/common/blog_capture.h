// Captures the host's log (blog) while an instance is alive, still passing
// every line on to the handler that was installed before.
#pragma once

#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace quarn::test {

class BlogCapture {
public:
	struct Line {
		int level;
		std::string text;
	};

	BlogCapture()
	{
		base_get_log_handler(&previous_, &previous_param_);
		base_set_log_handler(handler, this);
	}

	~BlogCapture() { base_set_log_handler(previous_, previous_param_); }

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
	static void handler(int level, const char *format, va_list args, void *param)
	{
		auto *self = static_cast<BlogCapture *>(param);
		va_list copy;
		va_copy(copy, args);
		char text[8192];
		vsnprintf(text, sizeof(text), format, copy);
		va_end(copy);
		{
			std::lock_guard lock(self->mutex_);
			self->lines_.push_back({level, text});
		}
		if (self->previous_)
			self->previous_(level, format, args, self->previous_param_);
	}

	log_handler_t previous_ = nullptr;
	void *previous_param_ = nullptr;
	mutable std::mutex mutex_;
	std::vector<Line> lines_;
};

} // namespace quarn::test
