// Sends every byte, retrying short sends; false once the peer is gone (no
// SIGPIPE). Shared by the sink's replies and the raw anchor rows.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace quarn::bench {

inline bool send_all(int fd, const void *data, size_t size)
{
	const char *p = static_cast<const char *>(data);
	while (size > 0) {
		ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
		if (n <= 0)
			return false;
		p += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

} // namespace quarn::bench
