// Reads a socket for a peer thread, gathering bytes that trickle in.
//
// A send path that takes one byte per call (a schedule of short sends) makes
// the client write its stream a byte at a time; a peer that sleeps in poll
// is woken for every one of them, and those wake-ups, on both sides, then
// cost more than everything else an input does. Once the peer keeps waking
// to a few bytes, the reader lets a moment pass before each read so that
// they gather; it reads at once again when it wakes to more. The bytes,
// their order and the checks on them stay the same.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace quarn::fuzz {

class TrickleReader {
public:
	explicit TrickleReader(int wait_ms) : m_wait_ms(wait_ms) {}

	// As recv once the socket is readable: bytes, 0 at the end, -1 on a
	// failure (errno set; ETIMEDOUT when nothing came within the wait).
	ssize_t recv(int fd, void *data, size_t size);

private:
	int m_wait_ms;
	int m_tiny = 0; // wake-ups to a few bytes in a row
};

} // namespace quarn::fuzz
