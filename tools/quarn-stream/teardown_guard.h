// Bounds the libobs teardown after a stream (the rig's objects, the frame
// feed, obs_shutdown), which waits on libobs's and the encoders' threads:
// a user who interrupted twice expects the streamer to end whatever they
// do. When the teardown outlasts its limit, the guard's own thread runs
// the overrun handler, which finishes the run without it (report, summary)
// and ends the process; the thread stuck in the teardown is left to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quarn::stream {

class TeardownGuard {
public:
	// `on_overrun` must not return: it ends the process.
	TeardownGuard(double limit_s, std::function<void()> on_overrun);
	~TeardownGuard();
	TeardownGuard(const TeardownGuard &) = delete;
	TeardownGuard &operator=(const TeardownGuard &) = delete;

	// The teardown begins: its clock starts.
	void begin();
	// The teardown is done. True when in time or never begun: the guard
	// stands down. False when the overrun handler has taken over: the
	// caller must not go on, and leaves the end to it (park()).
	bool finish();
	// Waits for the overrun handler to end the process.
	[[noreturn]] void park();

	double limit_s() const { return m_limit_s; }

private:
	void watch(std::chrono::steady_clock::time_point deadline);

	const double m_limit_s;
	std::function<void()> m_on_overrun;
	std::mutex m_mutex;
	std::condition_variable m_changed;
	enum class State { idle, running, done, overrun } m_state = State::idle;
	std::thread m_thread;
};

} // namespace quarn::stream
