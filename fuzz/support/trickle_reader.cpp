#include "trickle_reader.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

namespace quarn::fuzz {
namespace {

// Fewer bytes than this waiting when the peer wakes: a trickle.
constexpr int kTiny = 64;
constexpr int kTinyInARow = 3;
// Long enough for a byte-a-time writer to put down dozens of bytes, short
// next to everything else an input does.
constexpr long kPauseNs = 200 * 1000;

} // namespace

ssize_t TrickleReader::recv(int fd, void *data, size_t size)
{
	for (;;) {
		pollfd p{fd, POLLIN, 0};
		int ready = poll(&p, 1, m_wait_ms);
		if (ready <= 0) {
			if (ready == 0)
				errno = ETIMEDOUT;
			return -1;
		}
		int waiting = 0;
		if (ioctl(fd, FIONREAD, &waiting) != 0)
			waiting = kTiny;
		if (waiting >= kTiny) {
			m_tiny = 0;
		} else if (++m_tiny > kTinyInARow) {
			timespec pause{0, kPauseNs};
			nanosleep(&pause, nullptr);
		}
		ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			continue;
		return n;
	}
}

} // namespace quarn::fuzz
