/*
 * Bounds a teardown with a watcher thread: begin() starts its clock, and finish() and the watcher
 * compete for m_state under m_mutex. Whichever moves it out of running first wins, so the run goes
 * on either in the caller or in the overrun handler, not in both.
 */
#include "teardown_guard.h"

namespace quarn::stream {

TeardownGuard::TeardownGuard(double limit_s, std::function<void()> on_overrun)
    : m_limit_s(limit_s), m_on_overrun(std::move(on_overrun))
{
}

TeardownGuard::~TeardownGuard()
{
	if (!finish())
		park();
}

void TeardownGuard::begin()
{
	std::lock_guard lock(m_mutex);
	if (m_state != State::idle)
		return;
	m_state = State::running;
	auto deadline = std::chrono::steady_clock::now() +
			std::chrono::duration_cast<std::chrono::steady_clock::duration>(
				std::chrono::duration<double>(m_limit_s));
	m_thread = std::thread(&TeardownGuard::watch, this, deadline);
}

bool TeardownGuard::finish()
{
	{
		std::lock_guard lock(m_mutex);
		if (m_state == State::overrun)
			return false;
		if (m_state == State::running)
			m_state = State::done;
		m_changed.notify_all();
	}
	// Joined only after the lock is released, because the watcher must retake m_mutex to see done
	// and return.
	if (m_thread.joinable())
		m_thread.join();
	return true;
}

void TeardownGuard::park()
{
	// The handler ends the process; nothing here may run on meanwhile.
	for (;;)
		std::this_thread::sleep_for(std::chrono::hours(1));
}

void TeardownGuard::watch(std::chrono::steady_clock::time_point deadline)
{
	{
		std::unique_lock lock(m_mutex);
		if (m_changed.wait_until(lock, deadline, [this] { return m_state == State::done; }))
			return;
		m_state = State::overrun;
	}
	// Runs without m_mutex held, so a concurrent finish() can return false at once.
	m_on_overrun();
	// A handler that returned leaves the caller parked for good: end here.
	std::_Exit(1);
}

} // namespace quarn::stream
