// An RTMP server that accepts a publish and throws the media away: the
// simple handshake, just enough of the chunk stream and the commands to
// answer connect, createStream and publish, then plain reads into a scratch
// buffer. It runs in a child process of its own so that its CPU time is not
// counted with the sender's.
#pragma once

#include <sys/types.h>

namespace quarn::bench {

class DiscardSinkProcess {
public:
	// Forks the sink; call before any thread is started (libobs, ...).
	// Throws std::runtime_error when it cannot start.
	DiscardSinkProcess();
	~DiscardSinkProcess();

	DiscardSinkProcess(const DiscardSinkProcess &) = delete;
	DiscardSinkProcess &operator=(const DiscardSinkProcess &) = delete;

	int port() const { return m_port; }

private:
	pid_t m_pid = -1;
	int m_port = 0;
};

} // namespace quarn::bench
