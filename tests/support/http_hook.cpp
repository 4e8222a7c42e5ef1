/*
 * Runs a small HTTP server on a thread of its own, which takes one connection at a time, reads one
 * request, asks the current rule for a status, records the call and replies. Test threads share
 * the rule and the list of calls with that thread under one mutex, and a condition variable wakes
 * those waiting for calls. An eventfd ends the thread: the destructor signals it, joins, and only
 * then closes the descriptors.
 */
#include "tests/support/http_hook.h"

#include "tools/support/ports.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quarn::support {

namespace {

// A request larger than this is refused: nginx's notifications are small.
constexpr size_t kMaxRequestBytes = 64 * 1024;
// Limits each wait for more data, not the request as a whole.
constexpr int kIoTimeoutMs = 5000;

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

std::string url_decode(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); ++i) {
		if (s[i] == '+') {
			out += ' ';
		} else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
			   hex_value(s[i + 2]) >= 0) {
			// "%2F" gives 2 * 16 + 15 = 47, a slash. A percent sign without two hex digits after
			// it is kept as it stands.
			out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
			i += 2;
		} else {
			out += s[i];
		}
	}
	return out;
}

const char *reason(int status)
{
	switch (status) {
	case 200:
		return "OK";
	case 204:
		return "No Content";
	case 403:
		return "Forbidden";
	case 404:
		return "Not Found";
	default:
		return status < 400 ? "OK" : "Error";
	}
}

// Reads one request: the head up to the blank line and a body of
// Content-Length bytes. False on time-out, oversize or an incomplete head.
bool read_request(int fd, std::string &data)
{
	char buf[4096];
	for (;;) {
		size_t head_end = data.find("\r\n\r\n");
		if (head_end != std::string::npos) {
			// The body starts after the four bytes of the blank line; without a Content-Length the
			// request is complete right there.
			size_t need = head_end + 4;
			std::string head = data.substr(0, head_end);
			for (auto &ch : head)
				ch = static_cast<char>(
					std::tolower(static_cast<unsigned char>(ch)));
			// Header names are case-insensitive, hence the lowered copy. The pattern is 17
			// characters long, so the number is parsed from just past the colon.
			size_t cl = head.find("\r\ncontent-length:");
			if (cl != std::string::npos)
				need += std::strtoul(head.c_str() + cl + 17, nullptr, 10);
			if (data.size() >= need)
				return true;
		}
		// Tested before each read, so data can exceed the limit by at most one buffer before it is
		// refused.
		if (data.size() > kMaxRequestBytes)
			return false;
		pollfd p{fd, POLLIN, 0};
		if (::poll(&p, 1, kIoTimeoutMs) <= 0)
			return false;
		ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
		if (n < 0 && errno == EINTR)
			continue;
		// When the peer closes early, a finished head is enough: the call is then handled with
		// whatever part of the body arrived.
		if (n <= 0)
			return head_end != std::string::npos;
		data.append(buf, static_cast<size_t>(n));
	}
}

} // namespace

std::map<std::string, std::string> parse_form(const std::string &text)
{
	std::map<std::string, std::string> fields;
	size_t pos = 0;
	while (pos <= text.size()) {
		size_t amp = text.find('&', pos);
		if (amp == std::string::npos)
			amp = text.size();
		// Pairs are split before decoding, so an encoded %26 or %3D stays part of its key or
		// value.
		std::string pair = text.substr(pos, amp - pos);
		if (!pair.empty()) {
			size_t eq = pair.find('=');
			std::string key = url_decode(pair.substr(0, eq));
			std::string value = eq == std::string::npos
						    ? std::string()
						    : url_decode(pair.substr(eq + 1));
			// A repeated key keeps its last value; a key without "=" gets an empty one.
			fields[key] = value;
		}
		pos = amp + 1;
	}
	return fields;
}

std::string HookCall::field(const std::string &key) const
{
	auto it = fields.find(key);
	return it == fields.end() ? std::string() : it->second;
}

HttpHook::HttpHook()
{
	m_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (m_wake_fd < 0)
		throw std::runtime_error(std::string("HttpHook eventfd: ") + std::strerror(errno));
	try {
		// Listening starts before the thread does, so the port is known and connections can queue
		// once the constructor returns.
		m_listen_fd = listen_loopback(0, &m_port, "HttpHook");
	} catch (...) {
		::close(m_wake_fd);
		// The destructor does not run for a constructor that throws, so the eventfd is closed
		// here.
		throw;
	}
	m_thread = std::thread([this] { serve(); });
}

HttpHook::~HttpHook()
{
	// The thread never reads the eventfd, so the signal stays pending even if it is sent while a
	// request is being handled.
	uint64_t one = 1;
	(void)!::write(m_wake_fd, &one, sizeof(one));
	if (m_thread.joinable())
		m_thread.join();
	::close(m_listen_fd);
	::close(m_wake_fd);
}

std::string HttpHook::url(const std::string &path) const
{
	return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void HttpHook::set_rule(Rule rule)
{
	std::lock_guard lock(m_mutex);
	m_rule = std::move(rule);
}

void HttpHook::refuse_names(std::set<std::string> names)
{
	set_rule([names = std::move(names)](const HookCall &call) {
		return names.count(call.name()) ? 403 : 200;
	});
}

std::vector<HookCall> HttpHook::calls() const
{
	std::lock_guard lock(m_mutex);
	return m_calls;
}

bool HttpHook::wait_for_calls(size_t count, std::chrono::milliseconds timeout) const
{
	std::unique_lock lock(m_mutex);
	// Counts all calls recorded since construction, not since this wait began. A call counts from
	// its recording, just before its reply is sent.
	return m_cv.wait_for(lock, timeout, [&] { return m_calls.size() >= count; });
}

void HttpHook::serve()
{
	for (;;) {
		pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
		if (::poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		// Checked before the listener, so stopping wins over connections still in the queue.
		if (fds[1].revents)
			return;
		if (fds[0].revents & POLLIN) {
			int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd >= 0) {
				handle(fd);
				::close(fd);
			}
		}
	}
}

void HttpHook::handle(int fd)
{
	std::string data;
	const bool complete = read_request(fd, data);
	HookCall call;
	// Stays 400 for an incomplete request or a request line without two spaces; such a request has
	// no method and is not recorded.
	int status = 400;
	size_t head_end = data.find("\r\n\r\n");
	size_t line_end = data.find("\r\n");
	if (complete && head_end != std::string::npos) {
		std::string line = data.substr(0, line_end);
		size_t sp1 = line.find(' ');
		size_t sp2 = line.find(' ', sp1 + 1);
		if (sp1 != std::string::npos && sp2 != std::string::npos) {
			call.method = line.substr(0, sp1);
			std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
			size_t q = target.find('?');
			call.path = target.substr(0, q);
			if (q != std::string::npos)
				call.query = target.substr(q + 1);
			call.body = data.substr(head_end + 4);
			call.fields = parse_form(call.query);
			// Body fields are applied last and win: query "name=a" with body "name=b" gives "b".
			for (auto &[k, v] : parse_form(call.body))
				call.fields[k] = v;
			Rule rule;
			{
				// The rule is copied and then run without the lock, so it may itself call calls()
				// or set_rule(). State a rule captures by value is copied afresh for each call and
				// does not carry over.
				std::lock_guard lock(m_mutex);
				rule = m_rule;
			}
			status = rule ? rule(call) : 200;
		}
	}
	call.status = status;
	// Recorded before answering, so a test that sees nginx act on the
	// answer also sees the call.
	if (!call.method.empty()) {
		std::lock_guard lock(m_mutex);
		m_calls.push_back(call);
	}
	m_cv.notify_all();
	std::string reply = "HTTP/1.0 " + std::to_string(status) + " " + reason(status) +
			    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
	size_t off = 0;
	while (off < reply.size()) {
		// MSG_NOSIGNAL turns a client that has hung up into an error here instead of a SIGPIPE
		// that would end the test program.
		ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
		if (n <= 0)
			break;
		off += static_cast<size_t>(n);
	}
}

} // namespace quarn::support
