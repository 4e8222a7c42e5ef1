/*
 * Relays TCP bytes between clients and one upstream server while other threads change how the link
 * behaves. The accept thread pairs each client with an upstream socket and starts a thread that
 * moves bytes through two bounded pipes. Controls and token buckets are shared by all connections
 * under m_mutex, and a setter changes them first, then writes to each open connection's eventfd so
 * that its poll ends and it looks again. Connection records stay in the list until destruction,
 * which keeps indexes stable and lets threads use plain pointers to them.
 */
#include "tools/throttle-proxy/throttle_proxy.h"

#include "tools/support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace quarn::support {

namespace {

using Clock = std::chrono::steady_clock;

// The accept thread itself waits for the connect, so no other client is accepted meanwhile.
constexpr int kConnectTimeoutMs = 5000;

void set_buffers(int fd, int bytes)
{
	if (bytes > 0) {
		::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
		::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
	}
}

void close_with_reset(int fd)
{
	// Lingering for zero seconds makes close drop unsent data and send RST instead of FIN.
	linger l{1, 0};
	::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
	::close(fd);
}

// The eventfd counter keeps the wake until it is read, so one written just before the other thread
// enters poll is not lost.
void wake(int fd)
{
	uint64_t one = 1;
	(void)!::write(fd, &one, sizeof(one));
}

// One read sets the counter back to zero, however many wakes came; without it poll would keep
// returning at once.
void drain(int fd)
{
	uint64_t v;
	(void)!::read(fd, &v, sizeof(v));
}

// Non-blocking connect with a time-out; the socket is left non-blocking.
int connect_upstream(const ThrottleProxyOptions &o)
{
	int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0)
		return -1;
	// Buffer sizes must be set before connect, because the TCP window scale is agreed in the
	// handshake.
	set_buffers(fd, o.socket_buffer_bytes);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(o.upstream_port));
	if (::inet_pton(AF_INET, o.upstream_host.c_str(), &a.sin_addr) != 1) {
		::close(fd);
		return -1;
	}
	if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
		if (errno != EINPROGRESS) {
			::close(fd);
			return -1;
		}
		// The socket turns writable when the attempt ends, whether it worked or not, so SO_ERROR
		// has to tell which. A time-out counts as failure.
		pollfd p{fd, POLLOUT, 0};
		int err = 0;
		socklen_t len = sizeof(err);
		if (::poll(&p, 1, kConnectTimeoutMs) != 1 ||
		    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
			::close(fd);
			return -1;
		}
	}
	int one = 1;
	::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	return fd;
}

// Bytes waiting in the proxy for one direction; injected bytes are kept
// apart so that they are not counted as forwarded.
struct Pipe {
	struct Chunk {
		std::vector<uint8_t> bytes;
		size_t sent = 0;
		bool injected = false;
	};
	std::deque<Chunk> chunks;
	size_t size = 0; // unsent bytes
	bool source_eof = false;
	bool shut = false; // the destination got our FIN

	// Appends in arrival order and starts a new chunk when the kind changes, so server, injected,
	// server bytes make three chunks. A chunk is freed when fully sent; starting a new one after
	// 256 KiB lets sent bytes be freed during a steady flow.
	void append(const uint8_t *p, size_t n, bool injected)
	{
		if (chunks.empty() || chunks.back().injected != injected ||
		    chunks.back().bytes.size() > 256 * 1024)
			chunks.push_back(Chunk{{}, 0, injected});
		chunks.back().bytes.insert(chunks.back().bytes.end(), p, p + n);
		size += n;
	}
};

} // namespace

// State shared between one serving thread and the callers. The serving thread closes both sockets
// itself; other threads leave a request in action or inject and write to wake_fd, which stays open
// until the destructor has joined the thread.
struct ThrottleProxy::Connection {
	int client_fd = -1;
	int server_fd = -1;
	int wake_fd = -1;
	std::thread thread;
	std::atomic<bool> done{false};
	std::atomic<int> action{0}; // 1 close, 2 reset

	std::mutex mutex; // guards inject and the captures
	std::vector<uint8_t> inject;
	std::vector<uint8_t> capture[2];
};

ThrottleProxy::ThrottleProxy(int upstream_port)
    : ThrottleProxy([upstream_port] {
	      ThrottleProxyOptions o;
	      o.upstream_port = upstream_port;
	      return o;
      }())
{
}

ThrottleProxy::ThrottleProxy(ThrottleProxyOptions options) : m_options(std::move(options))
{
	m_forwarded[0] = 0;
	m_forwarded[1] = 0;
	m_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (m_wake_fd < 0)
		throw std::runtime_error(std::string("ThrottleProxy eventfd: ") +
					 std::strerror(errno));
	try {
		m_listen_fd = listen_loopback(m_options.listen_port, &m_port, "ThrottleProxy");
	} catch (...) {
		::close(m_wake_fd);
		// The destructor does not run when a constructor throws, so the eventfd is closed here.
		throw;
	}
	set_buffers(m_listen_fd, m_options.socket_buffer_bytes); // inherited by accepted sockets
	// The segment size is announced during the handshake, before accept returns, so it has to be
	// set on the listening socket.
	if (m_options.client_mss > 0)
		::setsockopt(m_listen_fd, IPPROTO_TCP, TCP_MAXSEG, &m_options.client_mss,
			     sizeof(m_options.client_mss));
	// Started last, since the loop uses the descriptors and options set above.
	m_accept_thread = std::thread([this] { accept_loop(); });
}

// The accept thread is joined first so that no connection can be added afterwards. The serving
// threads are joined without m_mutex, because they take it in controls() and would otherwise block
// for good. Descriptors are closed once no thread can use them.
ThrottleProxy::~ThrottleProxy()
{
	m_stopping = true;
	wake(m_wake_fd);
	m_accept_thread.join();
	std::vector<std::shared_ptr<Connection>> conns;
	{
		std::lock_guard lock(m_mutex);
		conns = m_connections;
	}
	for (auto &c : conns) {
		wake(c->wake_fd);
		if (c->thread.joinable())
			c->thread.join();
		::close(c->wake_fd);
	}
	::close(m_listen_fd);
	::close(m_wake_fd);
}

void ThrottleProxy::accept_loop()
{
	while (!m_stopping) {
		pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
		if (::poll(fds, 2, -1) < 0 && errno != EINTR)
			return;
		if (m_stopping)
			return;
		if (fds[1].revents)
			drain(m_wake_fd);
		if (!(fds[0].revents & POLLIN))
			continue;
		int client = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
		if (client < 0)
			continue;
		int server = connect_upstream(m_options);
		if (server < 0) {
			close_with_reset(client); // like a refused connection
			// The failed attempt still gets a record, so it counts as accepted and takes an index
			// in captured(). It is done from the start and has no thread to join.
			std::lock_guard lock(m_mutex);
			m_connections.push_back(std::make_shared<Connection>());
			m_connections.back()->done = true;
			m_connections.back()->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
			continue;
		}
		int one = 1;
		::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
		auto c = std::make_shared<Connection>();
		c->client_fd = client;
		c->server_fd = server;
		c->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
		std::lock_guard lock(m_mutex);
		m_connections.push_back(c);
		// The raw pointer stays valid because the list holds the record until this thread is
		// joined. The new thread waits in controls() until the lock is released.
		c->thread = std::thread([this, raw = c.get()] { serve(*raw); });
	}
}

ThrottleProxy::Controls ThrottleProxy::controls() const
{
	std::lock_guard lock(m_mutex);
	return m_controls;
}

// Runs one connection until both directions have ended, an error occurs, or a close, reset or
// shutdown is asked for. Each pass takes a snapshot of the controls, collects requests, works out
// which sockets are worth polling, then reads and writes at most once per ready direction, apart
// from going on to further chunks.
void ThrottleProxy::serve(Connection &c)
{
	Pipe pipes[2]; // indexed by Direction: to_server reads the client
	const int source[2] = {c.client_fd, c.server_fd};
	const int dest[2] = {c.server_fd, c.client_fd};
	bool broken = false, reset_peer = false;

	auto finish = [&](bool reset) {
		if (reset) {
			close_with_reset(c.client_fd);
			close_with_reset(c.server_fd);
		} else {
			::close(c.client_fd);
			::close(c.server_fd);
		}
		// Set after the sockets are closed, so a connection no longer counted as open has released
		// them.
		c.done = true;
	};

	while (!m_stopping) {
		// A copy, so that m_mutex is not held during poll. A control changed after this point
		// leaves a wake pending, which ends the poll and brings a new snapshot.
		const Controls ctl = controls();
		const auto now = Clock::now();
		if (int act = c.action.exchange(0)) {
			finish(act == 2);
			return;
		}
		{
			std::lock_guard lock(c.mutex);
			if (!c.inject.empty()) {
				// Injected bytes ignore pipe_bytes and may push the pipe over it; reading from the
				// server then waits until it drains below the limit.
				pipes[1].append(c.inject.data(), c.inject.size(), true);
				c.inject.clear();
			}
		}
		// Errors from the last pass end the connection here and drop what is still in the pipes. A
		// reset from one side is passed on as a reset to both.
		if (broken) {
			finish(reset_peer);
			return;
		}

		pollfd fds[5]; // a read and a write per direction, and the wake event
		int nfds = 0;
		int index[2][2] = {{-1, -1}, {-1, -1}}; // [dir][0 read, 1 write]
		int timeout_ms = -1;
		// Keeps the earliest deadline of the two directions, where -1 means wait without limit.
		// Rounding up, 12.2 ms to 13, avoids waking too early, and the minimum of 1 avoids
		// spinning on a zero time-out.
		auto limit_timeout = [&](Clock::duration d) {
			int ms = static_cast<int>(
				std::ceil(std::chrono::duration<double, std::milli>(d).count()));
			ms = std::max(ms, 1);
			timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
		};

		// A socket is polled only when its event can be used. Asking for POLLOUT during a stall or
		// without tokens would return at once and burn CPU, so those cases set a time-out instead.
		for (int d = 0; d < 2; ++d) {
			Pipe &p = pipes[d];
			const uint64_t rate = ctl.rate[d];
			const double burst = burst_bytes(rate);
			const bool paused = d == 0 && ctl.pause_client_reads;
			if (!p.source_eof && !paused && p.size < m_options.pipe_bytes) {
				fds[nfds] = {source[d], POLLIN, 0};
				index[d][0] = nfds++;
			}
			if (p.size > 0) {
				if (ctl.stall_until[d] > now) {
					limit_timeout(ctl.stall_until[d] - now);
				} else {
					// Capped at a full bucket, because a longer queue could never be covered at
					// once. At 100000 bytes/s the bucket holds 2000; with 500 tokens and 65536
					// bytes queued, 1500 are missing and the wait is 15 ms.
					const double want =
						std::min(static_cast<double>(p.size), burst);
					const double missing =
						rate ? tokens_missing(static_cast<Direction>(d),
								      want)
						     : 0;
					if (missing <= 0) {
						fds[nfds] = {dest[d], POLLOUT, 0};
						index[d][1] = nfds++;
					} else {
						limit_timeout(
							std::chrono::duration_cast<Clock::duration>(
								std::chrono::duration<double>(
									missing /
									static_cast<double>(
										rate))));
					}
				}
			} else if (p.source_eof && !p.shut) {
				::shutdown(dest[d], SHUT_WR);
				// The end of input is passed on only after the pipe has emptied, so no queued byte
				// is lost, and the other direction carries on.
				p.shut = true;
			}
		}
		if (pipes[0].shut && pipes[1].shut) {
			finish(false);
			return;
		}
		fds[nfds] = {c.wake_fd, POLLIN, 0};
		const int wake_index = nfds++;

		if (::poll(fds, static_cast<nfds_t>(nfds), timeout_ms) < 0) {
			if (errno == EINTR)
				continue;
			broken = true;
			continue;
		}
		if (fds[wake_index].revents)
			drain(c.wake_fd);

		uint8_t buf[16384];
		for (int d = 0; d < 2 && !broken; ++d) {
			Pipe &p = pipes[d];
			if (index[d][0] >= 0 && fds[index[d][0]].revents) {
				// At least 1, since the read was requested only with space left in the pipe. A
				// zero-length recv would return 0 and look like the end of the stream.
				size_t room = std::min(sizeof(buf), m_options.pipe_bytes - p.size);
				ssize_t n = ::recv(source[d], buf, room, 0);
				if (n > 0) {
					p.append(buf, static_cast<size_t>(n), false);
				} else if (n == 0) {
					p.source_eof = true;
				} else if (errno != EAGAIN && errno != EINTR) {
					broken = true;
					reset_peer = errno == ECONNRESET;
				}
			}
			if (index[d][1] >= 0 && fds[index[d][1]].revents && !broken) {
				const uint64_t rate = ctl.rate[d];
				// Tokens are taken before sending so that two connections cannot spend the same
				// ones. Another connection may have emptied the bucket since the poll was set up;
				// the grant is then 0 and nothing is sent.
				const size_t granted =
					rate ? take_tokens(static_cast<Direction>(d), p.size)
					     : p.size;
				size_t allowance = granted;
				while (allowance > 0 && !p.chunks.empty()) {
					Pipe::Chunk &ch = p.chunks.front();
					size_t n = std::min(allowance, ch.bytes.size() - ch.sent);
					// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a
					// SIGPIPE that would end the process.
					ssize_t w = ::send(dest[d], ch.bytes.data() + ch.sent, n,
							   MSG_NOSIGNAL);
					if (w < 0) {
						if (errno != EAGAIN && errno != EINTR) {
							broken = true;
							reset_peer = errno == ECONNRESET;
						}
						break;
					}
					const size_t written = static_cast<size_t>(w);
					if (!ch.injected) {
						m_forwarded[d] += written;
						if (m_options.capture) {
							std::lock_guard lock(c.mutex);
							auto &cap = c.capture[d];
							// Clips the copy at the limit: with a limit of 100, 90 bytes kept and
							// 30 written, 10 are added. The inner min keeps the unsigned
							// subtraction from wrapping.
							size_t keep = std::min(
								written,
								m_options.capture_limit -
									std::min(
										m_options
											.capture_limit,
										cap.size()));
							cap.insert(cap.end(),
								   ch.bytes.data() + ch.sent,
								   ch.bytes.data() + ch.sent +
									   keep);
						}
					}
					ch.sent += written;
					p.size -= written;
					allowance -= written;
					if (ch.sent == ch.bytes.size())
						p.chunks.pop_front();
					if (written < n)
						break; // the socket is full
				}
				if (rate && allowance)
					return_tokens(static_cast<Direction>(d), allowance);
			}
		}
	}
	finish(false);
}

// At least one byte, because tokens are granted in whole bytes: at 10 bytes/s, 20 ms is 0.2 and
// the bucket would never hold enough to send.
double ThrottleProxy::burst_bytes(uint64_t rate)
{
	// 20 ms of the rate: smooth, yet not one byte per write.
	return std::max(1.0, static_cast<double>(rate) / 50.0);
}

// Credits the time since the last call, so no timer is needed. At 100000 bytes/s, 10 ms add 1000
// tokens, up to the cap of 2000.
void ThrottleProxy::refill(int d, Clock::time_point now)
{
	Bucket &b = m_buckets[d];
	const uint64_t rate = m_controls.rate[d];
	const double elapsed = std::chrono::duration<double>(now - b.refilled).count();
	b.tokens = std::min(burst_bytes(rate), b.tokens + elapsed * static_cast<double>(rate));
	b.refilled = now;
}

double ThrottleProxy::tokens_missing(Direction dir, double want)
{
	std::lock_guard lock(m_mutex);
	const int d = static_cast<int>(dir);
	refill(d, Clock::now());
	return want - m_buckets[d].tokens;
}

size_t ThrottleProxy::take_tokens(Direction dir, size_t most)
{
	std::lock_guard lock(m_mutex);
	const int d = static_cast<int>(dir);
	refill(d, Clock::now());
	const size_t granted =
		std::min(most, static_cast<size_t>(std::max(0.0, m_buckets[d].tokens)));
	m_buckets[d].tokens -= static_cast<double>(granted);
	return granted;
}

// Gives back what the socket did not take. The next refill applies the cap again.
void ThrottleProxy::return_tokens(Direction dir, size_t unused)
{
	std::lock_guard lock(m_mutex);
	m_buckets[static_cast<int>(dir)].tokens += static_cast<double>(unused);
}

void ThrottleProxy::wake_all()
{
	std::lock_guard lock(m_mutex);
	for (auto &c : m_connections)
		if (!c->done)
			wake(c->wake_fd);
}

void ThrottleProxy::set_bandwidth(Direction dir, uint64_t bytes_per_second)
{
	{
		std::lock_guard lock(m_mutex);
		const int d = static_cast<int>(dir);
		// Settles the elapsed time at the old rate first; otherwise it would be credited at the
		// new one.
		refill(d, Clock::now());
		m_controls.rate[d] = bytes_per_second;
		// Going from 1000000 to 50000 bytes/s cuts a full bucket from 20000 tokens to 1000, so no
		// old burst slips through.
		m_buckets[d].tokens = std::min(m_buckets[d].tokens, burst_bytes(bytes_per_second));
	}
	// Called after the lock is released, because wake_all takes the same non-recursive mutex.
	wake_all();
}

void ThrottleProxy::set_bandwidth(uint64_t bytes_per_second)
{
	set_bandwidth(Direction::to_server, bytes_per_second);
	set_bandwidth(Direction::to_client, bytes_per_second);
}

void ThrottleProxy::stall(std::chrono::milliseconds duration)
{
	stall(Direction::to_server, duration);
	stall(Direction::to_client, duration);
}

void ThrottleProxy::stall(Direction dir, std::chrono::milliseconds duration)
{
	{
		std::lock_guard lock(m_mutex);
		// Replaces an earlier end time instead of adding to it, so a shorter stall can cut a
		// longer one.
		m_controls.stall_until[static_cast<int>(dir)] = Clock::now() + duration;
	}
	wake_all();
}

void ThrottleProxy::end_stall()
{
	{
		std::lock_guard lock(m_mutex);
		// The clock's epoch is not later than now, so it reads as no stall.
		m_controls.stall_until[0] = m_controls.stall_until[1] = Clock::time_point();
	}
	wake_all();
}

// Bytes already in the pipe still go on to the server.
void ThrottleProxy::pause_client_reads(bool paused)
{
	{
		std::lock_guard lock(m_mutex);
		m_controls.pause_client_reads = paused;
	}
	wake_all();
}

// Only leaves the request; each serving thread closes its own sockets, so they may still be open
// when this returns.
void ThrottleProxy::reset_all()
{
	std::lock_guard lock(m_mutex);
	for (auto &c : m_connections)
		if (!c->done) {
			c->action = 2;
			wake(c->wake_fd);
		}
}

void ThrottleProxy::close_all()
{
	std::lock_guard lock(m_mutex);
	for (auto &c : m_connections)
		if (!c->done) {
			c->action = 1;
			wake(c->wake_fd);
		}
}

// True means queued, not yet sent. Locks are taken in the order m_mutex, then the connection's
// mutex; the serving thread never asks for m_mutex while holding its own.
bool ThrottleProxy::inject_to_client(const std::vector<uint8_t> &bytes)
{
	std::lock_guard lock(m_mutex);
	for (auto it = m_connections.rbegin(); it != m_connections.rend(); ++it) {
		Connection &c = **it;
		if (c.done)
			continue;
		{
			std::lock_guard conn_lock(c.mutex);
			c.inject.insert(c.inject.end(), bytes.begin(), bytes.end());
		}
		wake(c.wake_fd);
		return true;
	}
	return false;
}

uint64_t ThrottleProxy::bytes_forwarded(Direction dir) const
{
	return m_forwarded[static_cast<int>(dir)];
}

size_t ThrottleProxy::connections_accepted() const
{
	std::lock_guard lock(m_mutex);
	return m_connections.size();
}

size_t ThrottleProxy::open_connections() const
{
	std::lock_guard lock(m_mutex);
	return static_cast<size_t>(std::count_if(m_connections.begin(), m_connections.end(),
						 [](const auto &c) { return !c->done; }));
}

namespace {

// Tests the condition before the deadline, so a zero time-out still checks once.
template <typename Pred> bool poll_until(Pred pred, std::chrono::milliseconds timeout)
{
	const auto deadline = Clock::now() + timeout;
	while (!pred()) {
		if (Clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}

} // namespace

bool ThrottleProxy::wait_for_connections(size_t accepted, std::chrono::milliseconds timeout) const
{
	return poll_until([&] { return connections_accepted() >= accepted; }, timeout);
}

bool ThrottleProxy::wait_for_bytes(Direction dir, uint64_t bytes,
				   std::chrono::milliseconds timeout) const
{
	return poll_until([&] { return bytes_forwarded(dir) >= bytes; }, timeout);
}

// An unknown index gives an empty result. The pointer is copied first so that copying a large
// capture does not hold m_mutex and block the other connections.
std::vector<uint8_t> ThrottleProxy::captured(size_t index, Direction dir) const
{
	std::shared_ptr<Connection> c;
	{
		std::lock_guard lock(m_mutex);
		if (index >= m_connections.size())
			return {};
		c = m_connections[index];
	}
	std::lock_guard lock(c->mutex);
	return c->capture[static_cast<int>(dir)];
}

} // namespace quarn::support
