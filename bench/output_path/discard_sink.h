// An RTMP server that accepts a publish and throws the media away: the
// simple handshake, just enough of the chunk stream and the commands to
// answer connect, createStream and publish, then plain reads into a scratch
// buffer. It runs in a child process of its own so that its CPU time is not
// counted with the sender's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace quarn::bench {

struct DiscardSinkOptions {
	// Every answer of the sink (the handshake's, each command's) leaves
	// this long after its request came in: a link with that much delay,
	// to count round trips (answers to requests that came together leave
	// together).
	int answer_delay_ms = 0;
	// The sink follows the media's chunk stream and reports, per video
	// message, its arrival time (CLOCK_MONOTONIC, ns) minus the 8 bytes
	// (native order) at offset 11 of its body: the sender's stamp.
	bool report_latency = false;
	// No RTMP at all: every accepted connection is read and thrown away
	// from its first byte (the raw TCP anchor of the output path).
	bool raw = false;
};

class DiscardSinkProcess {
public:
	// Forks the sink; call before any thread is started (libobs, ...).
	// Throws std::runtime_error when it cannot start.
	explicit DiscardSinkProcess(DiscardSinkOptions options = {});
	~DiscardSinkProcess();

	// The latencies reported since the last call, in ns.
	std::vector<int64_t> take_latencies();

	DiscardSinkProcess(const DiscardSinkProcess &) = delete;
	DiscardSinkProcess &operator=(const DiscardSinkProcess &) = delete;

	int port() const { return m_port; }

private:
	pid_t m_pid = -1;
	int m_port = 0;
	int m_latency_fd = -1;
};

} // namespace quarn::bench
