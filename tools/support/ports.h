// Loopback TCP ports for test servers.
#pragma once

#include <chrono>
#include <string>

namespace quarn::support {

// A TCP port on 127.0.0.1 that was free a moment ago: the kernel picks it for
// a socket bound to port 0, which is then closed. Another process may take it
// before the caller binds it; servers that start from such a port retry with a
// new one when their bind fails (NginxRtmp does).
int free_loopback_port();

// A listening TCP socket (close-on-exec, SO_REUSEADDR) on 127.0.0.1:port,
// port 0 for any free one; the port it got in *bound_port. Throws
// std::runtime_error naming `who` when it cannot listen.
int listen_loopback(int port, int *bound_port, const char *who, int backlog = 16);

// A socket connected to 127.0.0.1:port (blocking, close-on-exec), or -1.
int connect_loopback(int port);

// Connects to host:port again and again until a connection is accepted or the
// time-out passes. The probe connection is closed at once.
bool wait_for_tcp_port(int port, std::chrono::milliseconds timeout,
		       const std::string &host = "127.0.0.1");

} // namespace quarn::support
