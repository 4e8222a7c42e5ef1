// The socket loop on a local socket pair: the write buffer, the socket
// thread's slicing and pacing, its exit, and aborts. A SOCK_SEQPACKET pair
// keeps every send's boundary, so the reader sees each slice as sent.
#include <gtest/gtest.h>

#include <obs.h>

#include <chrono>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "blog_capture.h"
#include "host_test_environment.h"
#include "rtmp_client.h"
#include "rtmp_stream_output.h"
#include "socket_loop.h"
#include "stream_rig.h"

namespace {

auto *env = quarn::host::install_host_environment({});

using Clock = std::chrono::steady_clock;

// A connected loopback TCP pair with small, fixed buffers, so that the
// writer's side fills after a few kilobytes when nobody reads.
bool tcp_pair(int fds[2])
{
	int listener = socket(AF_INET, SOCK_STREAM, 0);
	// Set before listening, so the accepted side starts with a small
	// window that it never grows: it never reads.
	int small = 4096;
	setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(addr);
	if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
	    listen(listener, 1) != 0 ||
	    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
		return false;
	fds[0] = socket(AF_INET, SOCK_STREAM, 0);
	setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
	if (connect(fds[0], reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
		return false;
	fds[1] = accept(listener, nullptr, nullptr);
	close(listener);
	return fds[1] >= 0;
}

class SocketLoop : public ::testing::Test {
protected:
	// Slices are seen one by one on a packet socket pair; filling needs the
	// flow control of TCP.
	virtual bool make_pair(int fds[2]) { return socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0; }

	void SetUp() override
	{
		quarn::host::RigConfig config;
		config.pattern_source = false;
		config.tone_source = false;
		config.audio_tracks = 0;
		config.url = "rtmp://127.0.0.1:1/live";
		ASSERT_TRUE(rig_.create(config));
		stream_ = static_cast<rtmp_stream_output *>(rtmp_stream_create(nullptr, rig_.output()));
		ASSERT_NE(stream_, nullptr);
		ASSERT_TRUE(make_pair(fds_));
		stream_->session.sock_buf.socket = fds_[0];
		unsigned long nonblocking = 1;
		ASSERT_EQ(ioctlsocket(fds_[0], FIONBIO, &nonblocking), 0);
		stream_->new_socket_loop_enabled = true;
	}

	void TearDown() override
	{
		if (running_) {
			// A peer that never read would keep the thread writing.
			shutdown(fds_[1], SHUT_RDWR);
			finish();
		}
		if (stream_->session.sock_buf.socket != INVALID_SOCKET)
			closesocket(stream_->session.sock_buf.socket);
		stream_->session.sock_buf.socket = INVALID_SOCKET;
		close(fds_[1]);
		rtmp_stream_destroy(stream_);
	}

	void start(size_t capacity, bool low_latency)
	{
		stream_->low_latency_mode_enabled = low_latency;
		stream_->write_buffer = static_cast<uint8_t *>(bmalloc(capacity));
		stream_->write_buffer_capacity = capacity;
		stream_->write_buffer_used = 0;
		net_event_reset(stream_->socket_exit_event);
		ASSERT_TRUE(start_socket_thread(stream_));
		running_ = true;
	}

	// What the send thread does at its end.
	void finish()
	{
		net_event_signal(stream_->socket_exit_event);
		net_event_signal(stream_->data_buffer_event);
		join_socket_thread(stream_);
		running_ = false;
	}

	int append(const std::vector<uint8_t> &bytes)
	{
		return write_buffer_append(&stream_->session.sock_buf,
					   reinterpret_cast<const char *>(bytes.data()),
					   static_cast<int>(bytes.size()), stream_);
	}

	struct Received {
		size_t size;
		Clock::time_point at;
	};

	// Reads packets from the peer until `total` bytes came or time ran out.
	std::vector<Received> receive(size_t total, std::chrono::milliseconds limit)
	{
		std::vector<Received> out;
		std::vector<char> buf(1 << 20);
		size_t got = 0;
		auto end = Clock::now() + limit;
		while (got < total && Clock::now() < end) {
			pollfd p{fds_[1], POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			ssize_t n = recv(fds_[1], buf.data(), buf.size(), 0);
			if (n <= 0)
				break;
			out.push_back({static_cast<size_t>(n), Clock::now()});
			got += static_cast<size_t>(n);
		}
		return out;
	}

	quarn::host::StreamRig rig_;
	rtmp_stream_output *stream_ = nullptr;
	int fds_[2] = {-1, -1};
	bool running_ = false;
};

TEST_F(SocketLoop, LowLatencySendsSlicesOfAnEighteenthWithPauses)
{
	const size_t capacity = 340480; // 2500 + 160 kbit/s
	start(capacity, true);
	std::vector<uint8_t> data(200000, 0x5A);
	ASSERT_EQ(append(data), static_cast<int>(data.size()));

	auto packets = receive(data.size(), std::chrono::seconds(10));
	size_t total = 0;
	for (size_t i = 0; i < packets.size(); i++) {
		EXPECT_LE(packets[i].size, capacity / 18) << i;
		total += packets[i].size;
		if (i > 0) {
			EXPECT_GE(packets[i].at - packets[i - 1].at, std::chrono::milliseconds(45))
				<< "the pause after every send";
		}
	}
	EXPECT_EQ(total, data.size());
	EXPECT_EQ(packets.size(), (data.size() + capacity / 18 - 1) / (capacity / 18));
}

TEST_F(SocketLoop, WithoutLowLatencyEverythingHeldGoesInOneSend)
{
	start(131072, false);
	// Hold the thread off the buffer while it fills: nothing is writable
	// until the first write event, which comes at once, so append fast.
	std::vector<uint8_t> data(100000, 0x11);
	ASSERT_EQ(append(data), static_cast<int>(data.size()));
	auto packets = receive(data.size(), std::chrono::seconds(5));
	ASSERT_FALSE(packets.empty());
	EXPECT_EQ(packets[0].size, data.size());
}

TEST_F(SocketLoop, ExitWritesOutWhatIsBufferedFirst)
{
	quarn::test::BlogCapture log;
	start(131072, true);
	std::vector<uint8_t> data(60000, 0x22);
	ASSERT_EQ(append(data), static_cast<int>(data.size()));
	net_event_signal(stream_->socket_exit_event);
	net_event_signal(stream_->data_buffer_event);

	auto packets = receive(data.size(), std::chrono::seconds(10));
	size_t total = 0;
	for (auto &p : packets)
		total += p.size;
	EXPECT_EQ(total, data.size());
	join_socket_thread(stream_);
	running_ = false;
	EXPECT_TRUE(log.contains("socket_thread_windows: Normal exit")) << log.all();
	EXPECT_EQ(stream_->write_buffer_used, 0u);
}

class FillingSocketLoop : public SocketLoop {
protected:
	bool make_pair(int fds[2]) override { return tcp_pair(fds); }

	size_t used()
	{
		pthread_mutex_lock(&stream_->write_buffer_mutex);
		size_t n = stream_->write_buffer_used;
		pthread_mutex_unlock(&stream_->write_buffer_mutex);
		return n;
	}

	// Appends until the write buffer holds at least `level` bytes and the
	// socket thread has stopped draining it (the kernel takes nothing more;
	// the send window may still grow meanwhile, so how much that takes is
	// not known in advance).
	bool fill_to(size_t level)
	{
		std::vector<uint8_t> piece(4096, 0x77);
		size_t last = 0;
		int steady = 0;
		auto end = Clock::now() + std::chrono::seconds(15);
		while (steady < 6 && Clock::now() < end) {
			if (used() + piece.size() <= stream_->write_buffer_capacity &&
			    (used() < level || steady == 0)) {
				if (append(piece) != static_cast<int>(piece.size()))
					return false;
				continue;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			size_t now = used();
			steady = now == last && now >= level ? steady + 1 : 0;
			last = now;
		}
		return steady >= 6;
	}
};

TEST_F(FillingSocketLoop, CongestionIsTheFillLevel)
{
	// Nothing reads the peer and the buffers are small, so the buffer fills.
	start(131072, false);
	ASSERT_TRUE(fill_to(65536));
	float expected = static_cast<float>(used()) / 131072.0f;
	EXPECT_GE(expected, 0.5f);
	EXPECT_FLOAT_EQ(rtmp_stream_congestion(stream_), expected);
}

TEST_F(FillingSocketLoop, WriteWaitsForRoomAndAWriteLargerThanTheBufferFailsOnClose)
{
	start(131072, false);
	ASSERT_TRUE(fill_to(131072 - 16384));

	// 20000 more bytes do not fit until the reader drains the peer.
	std::atomic<int> result{-100};
	std::thread writer([&] { result = append(std::vector<uint8_t>(20000, 0x45)); });
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(result.load(), -100) << "the write waits for room";
	while (result.load() == -100 && !receive(65536, std::chrono::milliseconds(200)).empty()) {
	}
	writer.join();
	EXPECT_EQ(result.load(), 20000);

	// More than the whole capacity never fits: it waits until the socket
	// is lost, then fails.
	std::thread big([&] { result = append(std::vector<uint8_t>(200000, 0x46)); });
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(result.load(), 20000);
	close(fds_[1]); // the peer goes away
	fds_[1] = -1;
	big.join();
	EXPECT_EQ(result.load(), 0);
	EXPECT_FALSE(RTMP_SocketOpen(&stream_->session));
	EXPECT_FLOAT_EQ(rtmp_stream_congestion(stream_), 0.0f) << "the buffer was emptied";
	join_socket_thread(stream_);
	running_ = false;
}

TEST_F(FillingSocketLoop, PeerCloseDuringAStopLogsTheLostBytes)
{
	quarn::test::BlogCapture log;
	start(131072, false);
	ASSERT_TRUE(fill_to(50000));
	size_t lost = used();
	os_event_signal(stream_->stop_event);
	shutdown(fds_[1], SHUT_RDWR);
	join_socket_thread(stream_);
	running_ = false;
	EXPECT_TRUE(log.contains("socket_thread_windows: Aborting due to FD_CLOSE during shutdown, "))
		<< log.all();
	EXPECT_TRUE(log.contains(std::to_string(lost) + " bytes lost, error ")) << log.all();
	EXPECT_FALSE(RTMP_SocketOpen(&stream_->session));
}

// A stop past its deadline does not wait for a server that stopped reading:
// the thread gives the buffered bytes up and wakes the waiting writer.
TEST_F(FillingSocketLoop, OverdueStopAbortsAStalledBuffer)
{
	quarn::test::BlogCapture log;
	start(131072, false);
	ASSERT_TRUE(fill_to(100000));
	std::atomic<int> result{-100};
	std::thread writer([&] { result = append(std::vector<uint8_t>(60000, 0x12)); });

	stream_->shutdown_deadline_ns = os_gettime_ns();
	os_event_signal(stream_->stop_event);
	net_event_signal(stream_->socket_exit_event);
	net_event_signal(stream_->data_buffer_event);
	join_socket_thread(stream_);
	running_ = false;
	writer.join();
	EXPECT_EQ(result.load(), 0);
	EXPECT_TRUE(log.contains("socket_thread_windows: Aborting due to shutdown timeout, "))
		<< log.all();
	EXPECT_FALSE(RTMP_SocketOpen(&stream_->session));
}

TEST_F(SocketLoop, IncomingBytesAreDrainedWithoutEndingTheStream)
{
	start(131072, false);
	std::vector<char> noise(3000, 'x');
	for (int i = 0; i < 20; i++)
		ASSERT_GT(send(fds_[1], noise.data(), noise.size(), 0), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	unsigned long waiting = 1;
	ioctlsocket(fds_[0], FIONREAD, &waiting);
	EXPECT_EQ(waiting, 0u) << "read and thrown away";
	EXPECT_TRUE(RTMP_SocketOpen(&stream_->session));
	ASSERT_EQ(append(std::vector<uint8_t>(1000, 0x66)), 1000);
	auto packets = receive(1000, std::chrono::seconds(5));
	ASSERT_EQ(packets.size(), 1u);
}

} // namespace
