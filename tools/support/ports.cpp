/*
 * Picks, opens and probes IPv4 TCP sockets for test servers. free_loopback_port returns a bare
 * number and holds nothing, while listen_loopback keeps the port by returning the open socket.
 * Descriptors returned by listen_loopback and connect_loopback belong to the caller, who must
 * close them.
 */
#include "tools/support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quarn::support {

int free_loopback_port()
{
	int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = 0;
	socklen_t len = sizeof(addr);
	// Binding to port 0 makes the kernel choose; getsockname then writes the chosen port into
	// addr.
	if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
	    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
		// close may overwrite errno, so it is saved for the message.
		int err = errno;
		::close(fd);
		throw std::runtime_error(std::string("bind 127.0.0.1:0: ") + std::strerror(err));
	}
	::close(fd);
	return ntohs(addr.sin_port);
}

int listen_loopback(int port, int *bound_port, const char *who, int backlog)
{
	int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		throw std::runtime_error(std::string(who) + " socket: " + std::strerror(errno));
	// Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
	int one = 1;
	::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = htons(static_cast<uint16_t>(port));
	socklen_t len = sizeof(addr);
	if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
	    ::listen(fd, backlog) != 0 ||
	    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
		int err = errno;
		::close(fd);
		throw std::runtime_error(std::string(who) + " listen on 127.0.0.1:" +
					 std::to_string(port) + ": " + std::strerror(err));
	}
	// With port 0 this is how the caller learns the real port; null skips it.
	if (bound_port)
		*bound_port = ntohs(addr.sin_port);
	return fd;
}

int connect_loopback(int port)
{
	int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(static_cast<uint16_t>(port));
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
		::close(fd);
		return -1;
	}
	return fd;
}

bool wait_for_tcp_port(int port, std::chrono::milliseconds timeout, const std::string &host)
{
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(static_cast<uint16_t>(port));
	if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
		throw std::invalid_argument("wait_for_tcp_port: not an IPv4 address: " + host);

	const auto deadline = std::chrono::steady_clock::now() + timeout;
	for (;;) {
		// Each round needs a new socket, because the state of one whose connect failed is
		// unspecified.
		int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd < 0)
			return false;
		int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
		::close(fd);
		if (rc == 0)
			return true;
		// The deadline is checked after the attempt, so a time-out of 0 still makes exactly one
		// try.
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

} // namespace quarn::support
