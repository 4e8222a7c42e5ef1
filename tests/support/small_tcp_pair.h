// A connected loopback TCP pair with small, fixed buffers, so that the
// writer's side fills within a few kilobytes when nobody reads.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn::test {

// fds[0] is the connecting (writing) side, fds[1] the accepted one. The
// receive buffer is set on the listener before listening, so the accepted
// side starts with a small window that it never grows; a send_buffer of 0
// leaves the writer's buffer to the system.
inline bool small_tcp_pair(int fds[2], int receive_buffer, int send_buffer)
{
	fds[0] = fds[1] = -1;
	int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (listener < 0)
		return false;
	setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(addr);
	if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
	    listen(listener, 1) != 0 ||
	    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
		close(listener);
		return false;
	}
	fds[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (send_buffer > 0)
		setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
	if (fds[0] < 0 || connect(fds[0], reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
		close(listener);
		return false;
	}
	fds[1] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
	close(listener);
	return fds[1] >= 0;
}

} // namespace quarn::test
