// libobs's reconnect signals, taken on its threads and handed to the run's
// loop. Allocated apart from the run: a run whose output got stuck leaves
// the output (and its handlers) behind.
#pragma once

#include "elapsed.h"

#include <obs.h>

#include <mutex>
#include <vector>

namespace quarn::stream {

class ReconnectEvents {
public:
	struct Event {
		bool success;
		int delay_s;
		Clock::time_point time;
	};

	void connect(obs_output_t *output);
	void disconnect();
	std::vector<Event> take();

private:
	static void on_reconnect(void *data, calldata_t *cd);
	static void on_success(void *data, calldata_t *);

	obs_output_t *m_output = nullptr;
	std::mutex m_mutex;
	std::vector<Event> m_events;
};

} // namespace quarn::stream
