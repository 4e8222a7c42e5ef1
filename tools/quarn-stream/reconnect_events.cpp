/*
 * Queues libobs's reconnect signals, each stamped on arrival, until take() collects them. The
 * handlers share only the mutex-guarded list with the caller; m_output is read and written without
 * the lock, so connect() and disconnect() must not overlap. The handlers get this object's
 * address, so it must outlive the connection.
 */
#include "reconnect_events.h"

#include <utility>

namespace quarn::stream {

void ReconnectEvents::connect(obs_output_t *output)
{
	signal_handler_t *handler = obs_output_get_signal_handler(output);
	signal_handler_connect(handler, "reconnect", on_reconnect, this);
	signal_handler_connect(handler, "reconnect_success", on_success, this);
	m_output = output;
}

void ReconnectEvents::disconnect()
{
	// Makes a second call, or one without a connect(), do nothing.
	if (!m_output)
		return;
	signal_handler_t *handler = obs_output_get_signal_handler(m_output);
	signal_handler_disconnect(handler, "reconnect", on_reconnect, this);
	signal_handler_disconnect(handler, "reconnect_success", on_success, this);
	m_output = nullptr;
}

std::vector<ReconnectEvents::Event> ReconnectEvents::take()
{
	std::lock_guard lock(m_mutex);
	// Leaves the list empty, so each event is handed out once.
	return std::exchange(m_events, {});
}

void ReconnectEvents::on_reconnect(void *data, calldata_t *cd)
{
	auto *self = static_cast<ReconnectEvents *>(data);
	std::lock_guard lock(self->m_mutex);
	self->m_events.push_back(
		{false, static_cast<int>(calldata_int(cd, "timeout_sec")), Clock::now()});
}

void ReconnectEvents::on_success(void *data, calldata_t *)
{
	auto *self = static_cast<ReconnectEvents *>(data);
	std::lock_guard lock(self->m_mutex);
	self->m_events.push_back({true, 0, Clock::now()});
}

} // namespace quarn::stream
