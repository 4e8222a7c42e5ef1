// A tiny in-process HTTP/1.0 server for nginx's on_publish (and other
// notify) calls: records every call and answers with the status a rule picks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quarn::support {

struct HookCall {
	std::string method;                        // "POST" for nginx's notifications
	std::string path;                          // request path without the query
	std::string query;                         // raw query string of the request line
	std::map<std::string, std::string> fields; // decoded form body (and query) fields
	std::string body;                          // raw body
	int status = 0;                            // what we answered

	// The stream name without its arguments ("name" field), the call
	// kind ("call": publish, play, ...), and any other field or "".
	std::string name() const { return field("name"); }
	std::string call() const { return field("call"); }
	std::string field(const std::string &key) const;
};

class HttpHook {
public:
	// Answers the HTTP status for a call (2xx allows a publish).
	using Rule = std::function<int(const HookCall &)>;

	// Listens on 127.0.0.1 on a port of its own (bound at once, no race);
	// answers 200 until a rule is set.
	HttpHook();
	~HttpHook();

	HttpHook(const HttpHook &) = delete;
	HttpHook &operator=(const HttpHook &) = delete;

	int port() const { return m_port; }
	// "http://127.0.0.1:<port><path>"
	std::string url(const std::string &path = "/on_publish") const;

	void set_rule(Rule rule);
	// 403 for these stream names, 200 for every other.
	void refuse_names(std::set<std::string> names);

	std::vector<HookCall> calls() const;
	// Waits until at least `count` calls were answered.
	bool wait_for_calls(size_t count, std::chrono::milliseconds timeout) const;

private:
	void serve();
	void handle(int fd);

	int m_listen_fd = -1;
	int m_wake_fd = -1;
	int m_port = 0;
	std::thread m_thread;
	mutable std::mutex m_mutex;
	mutable std::condition_variable m_cv;
	Rule m_rule;
	std::vector<HookCall> m_calls;
};

// Decodes an application/x-www-form-urlencoded string ("a=1&b=x%20y").
std::map<std::string, std::string> parse_form(const std::string &text);

} // namespace quarn::support
