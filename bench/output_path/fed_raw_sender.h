// Raw loopback TCP fed as the output is fed: one thread writes every message
// into a fresh libobs-style buffer (bmalloc of a reference count and the
// bytes, one copy) and queues it under a lock with a semaphore post; a
// sending thread of its own waits on the semaphore, takes the message,
// sends it whole with one send and frees it. Beside the raw anchor that
// sends one cache-hot buffer, this shows what the feed alone costs any
// sender.
#pragma once

#include <util/threading.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::bench {

class FedRawSender {
public:
	// Sends on `fd` (connected, owned by the caller) until destroyed or a
	// send fails.
	explicit FedRawSender(int fd);
	~FedRawSender();

	FedRawSender(const FedRawSender &) = delete;
	FedRawSender &operator=(const FedRawSender &) = delete;

	// Feeds `count` copies of `message`, keeping at most `depth` queued as
	// the output's benchmark keeps its queue (looking every 0.2 ms while
	// full), and waits until the last one is sent. False once a send
	// failed.
	bool feed(int64_t count, const std::vector<char> &message, size_t depth);

private:
	struct Message {
		long *buffer; // the reference count, then the bytes
		size_t size;
	};

	size_t queued();
	void send_loop();
	void release_queued();

	int m_fd;
	os_sem_t *m_semaphore = nullptr;
	std::mutex m_mutex;
	std::deque<Message> m_queue;
	std::atomic<int64_t> m_sent{0};
	std::atomic<bool> m_failed{false};
	std::atomic<bool> m_stop{false};
	int64_t m_fed = 0;
	std::thread m_thread;
};

} // namespace quarn::bench
