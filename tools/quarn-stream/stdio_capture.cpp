#include "stdio_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// In a build with a sanitizer, its reports must reach the terminal rather
// than the log; the runtime offers to write them elsewhere.
extern "C" void __sanitizer_set_report_fd(void *fd) __attribute__((weak));

namespace quarn::stream {

bool StdioCapture::start(std::string *error)
{
	if (m_reader.joinable())
		return true;
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0) {
		*error = std::string("pipe: ") + std::strerror(errno);
		return false;
	}
	m_saved_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
	m_saved_err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
	m_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (m_saved_out < 0 || m_saved_err < 0 || m_stop_fd < 0) {
		*error = std::string("cannot keep the terminal's descriptors: ") +
			 std::strerror(errno);
		for (int fd : {fds[0], fds[1], m_saved_out, m_saved_err, m_stop_fd})
			if (fd >= 0)
				close(fd);
		m_saved_out = m_saved_err = m_stop_fd = -1;
		return false;
	}
	std::fflush(stdout);
	std::fflush(stderr);
	// Descriptors 1 and 2 (not close-on-exec) are the pipe's write end now;
	// the stdio streams on them go to the pipe as well.
	dup2(fds[1], STDOUT_FILENO);
	dup2(fds[1], STDERR_FILENO);
	close(fds[1]);
	m_read_fd = fds[0];
	if (__sanitizer_set_report_fd)
		__sanitizer_set_report_fd(
			reinterpret_cast<void *>(static_cast<intptr_t>(m_saved_err)));
	m_out = fdopen(m_saved_out, "w");
	m_err = fdopen(m_saved_err, "w");
	if (m_err)
		setvbuf(m_err, nullptr, _IOLBF, 0);
	m_reader = std::thread([this] { read_loop(); });
	return true;
}

bool StdioCapture::out_is_terminal() const
{
	return isatty(m_out ? m_saved_out : STDOUT_FILENO) == 1;
}

void StdioCapture::deliver(const std::string &line)
{
	std::lock_guard lock(m_mutex);
	if (m_sink)
		m_sink(line);
	else if (m_early.size() < 1000)
		m_early.push_back(line);
}

void StdioCapture::set_sink(Sink sink)
{
	std::lock_guard lock(m_mutex);
	m_sink = std::move(sink);
	if (m_sink) {
		for (const std::string &line : m_early)
			m_sink(line);
		m_early.clear();
	}
}

void StdioCapture::read_loop()
{
	std::string partial;
	char buf[4096];
	bool stopping = false;
	for (;;) {
		struct pollfd p[2] = {{m_read_fd, POLLIN, 0}, {m_stop_fd, POLLIN, 0}};
		// Once asked to stop, whatever is still in the pipe is read
		// without waiting for more.
		int n = poll(p, stopping ? 1 : 2, stopping ? 0 : -1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		if (!stopping && (p[1].revents & POLLIN)) {
			stopping = true;
			continue;
		}
		if (!(p[0].revents & (POLLIN | POLLHUP)))
			continue;
		ssize_t got = read(m_read_fd, buf, sizeof(buf));
		if (got <= 0)
			break;
		partial.append(buf, static_cast<size_t>(got));
		for (size_t eol; (eol = partial.find('\n')) != std::string::npos;) {
			std::string line = partial.substr(0, eol);
			if (!line.empty() && line.back() == '\r')
				line.pop_back();
			partial.erase(0, eol + 1);
			deliver(line);
		}
	}
	if (!partial.empty())
		deliver(partial);
}

void StdioCapture::stop()
{
	if (!m_reader.joinable())
		return;
	std::fflush(stdout);
	std::fflush(stderr);
	// 1 and 2 go back to the terminal; what was written before is read out.
	dup2(m_saved_out, STDOUT_FILENO);
	dup2(m_saved_err, STDERR_FILENO);
	uint64_t one = 1;
	ssize_t ignored = write(m_stop_fd, &one, sizeof(one));
	(void)ignored;
	m_reader.join();
	close(m_read_fd);
	close(m_stop_fd);
	m_read_fd = m_stop_fd = -1;
	if (m_out)
		std::fflush(m_out);
	if (m_err)
		std::fflush(m_err);
}

} // namespace quarn::stream
