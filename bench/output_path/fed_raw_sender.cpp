/*
 * Passes heap-allocated messages from the feeding thread to a sending thread through a locked
 * queue, with one semaphore post per message. The sender frees each message after its send, and
 * the destructor frees what is still queued once the thread has been joined.
 */
#include "fed_raw_sender.h"
#include "send_all.h"

#include <util/bmem.h>
#include <util/platform.h>

#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

namespace quarn::bench {

FedRawSender::FedRawSender(int fd) : m_fd(fd)
{
	if (os_sem_init(&m_semaphore, 0) != 0)
		throw std::runtime_error("no semaphore for the fed raw sender");
	m_thread = std::thread([this] { send_loop(); });
}

FedRawSender::~FedRawSender()
{
	// Must be set before the post: the woken thread would otherwise miss it and wait again, and
	// join would hang.
	m_stop = true;
	os_sem_post(m_semaphore);
	m_thread.join();
	release_queued();
	os_sem_destroy(m_semaphore);
}

size_t FedRawSender::queued()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_queue.size();
}

bool FedRawSender::feed(int64_t count, const std::vector<char> &message, size_t depth)
{
	for (int64_t i = 0; i < count && !m_failed; i++) {
		// Checks for failure too, since a sender that has quit no longer drains the queue.
		while (queued() >= depth && !m_failed)
			os_sleepto_ns(os_gettime_ns() + 200000);
		long *buffer = static_cast<long *>(bmalloc(sizeof(long) + message.size()));
		*buffer = 1;
		std::memcpy(buffer + 1, message.data(), message.size());
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_queue.push_back({buffer, message.size()});
		}
		os_sem_post(m_semaphore);
		m_fed++;
	}
	// Both counters run over the object's whole life, so repeated calls still compare correctly.
	while (m_sent.load() < m_fed && !m_failed)
		os_sleepto_ns(os_gettime_ns() + 200000);
	return !m_failed;
}

void FedRawSender::send_loop()
{
	while (os_sem_wait(m_semaphore) == 0 && !m_stop) {
		Message message;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_queue.empty())
				continue;
			message = m_queue.front();
			m_queue.pop_front();
		}
		bool sent = send_all(m_fd, message.buffer + 1, message.size);
		bfree(message.buffer);
		if (!sent) {
			m_failed = true;
			return;
		}
		m_sent++;
	}
}

void FedRawSender::release_queued()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	for (const Message &message : m_queue)
		bfree(message.buffer);
	m_queue.clear();
}

} // namespace quarn::bench
