// Dynamic bitrate reads the connection's link sample (acknowledged bytes,
// delivery rate) after every packet, on the send thread, while the socket
// loop's thread may close the socket at any moment because the connection
// was lost. A stress of both: the peer closes connection after connection,
// the socket thread aborts each one, and the freed descriptor is taken at
// once by another socket whose counts are known; the reads must never
// return that socket's counts. Under ThreadSanitizer an unlocked read of
// the socket handle is reported as a race whether or not a reuse was hit.
#include <gtest/gtest.h>

#include <obs.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/host_environment.h"
#include "tests/support/small_tcp_pair.h"
#include "dynamic_bitrate.h"
#include "link_estimate.h"
#include "rtmp_client.h"
#include "rtmp_stream_output.h"
#include "send_path.h"
#include "socket_loop.h"
#include "host/stream_rig.h"
#include "bare_rig_config.h"

namespace {

auto *env = quarn::test::install_host_environment({});

constexpr int kRounds = 150;
constexpr size_t kDecoyBytes = 7777;

// A connected socket whose peer has taken exactly kDecoyBytes: its
// acknowledged count is kDecoyBytes + 1 (the SYN).
struct Decoy {
	int fds[2] = {-1, -1};

	bool open()
	{
		if (!quarn::test::small_tcp_pair(fds, 65536, 65536))
			return false;
		std::vector<char> bytes(kDecoyBytes, 'd');
		if (send(fds[0], bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
		    static_cast<ssize_t>(bytes.size()))
			return false;
		size_t got = 0;
		while (got < kDecoyBytes) {
			ssize_t n = recv(fds[1], bytes.data(), bytes.size(), 0);
			if (n <= 0)
				return false;
			got += static_cast<size_t>(n);
		}
		// Until the acknowledgement is in, the count is not yet known.
		for (int i = 0; i < 1000; i++) {
			net_link_sample s{};
			if (net_query_link_sample(fds[0], &s) == 0 && s.bytes_acked == kDecoyBytes + 1)
				return true;
			usleep(1000);
		}
		return false;
	}

	~Decoy()
	{
		for (int fd : fds)
			if (fd >= 0)
				close(fd);
	}
};

class LinkSampleRace : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(m_rig.create(bare_rig_config()));
		m_stream = static_cast<rtmp_stream_output *>(
			rtmp_stream_create(nullptr, m_rig.output()));
		ASSERT_NE(m_stream, nullptr);
		m_stream->new_socket_loop_enabled = true;
		choose_send_path(m_stream);
	}

	void TearDown() override { rtmp_stream_destroy(m_stream); }

	// As the connect thread hands a new connection over before the loop
	// starts (the send thread may still read through a reconnect).
	void set_socket(SOCKET s)
	{
		pthread_mutex_lock(&m_stream->write_buffer_mutex);
		m_stream->session.sock_buf.socket = s;
		pthread_mutex_unlock(&m_stream->write_buffer_mutex);
	}

	bool socket_open()
	{
		pthread_mutex_lock(&m_stream->write_buffer_mutex);
		bool open = RTMP_SocketOpen(&m_stream->session);
		pthread_mutex_unlock(&m_stream->write_buffer_mutex);
		return open;
	}

	quarn::host::StreamRig m_rig;
	rtmp_stream_output *m_stream = nullptr;
};

TEST_F(LinkSampleRace, ReadsNeverMeetAClosedDescriptorTakenByAnotherSocket)
{
	Decoy decoy;
	ASSERT_TRUE(decoy.open());

	// The reads pause while this thread hands the next connection over (a
	// reconnect happens with no send thread running): what races with
	// them is the socket thread alone.
	std::mutex handing_over;
	std::atomic<bool> reading{true};
	std::atomic<int> decoy_seen{0}, known{0};
	std::thread reader([&] {
		while (reading.load()) {
			{
				std::lock_guard lock(handing_over);
				sent_frame_sample sample{};
				if (link_read_sample(m_stream, &sample))
					known++;
				if (sample.acked_bytes == kDecoyBytes + 1)
					decoy_seen++;
			}
			std::this_thread::yield();
		}
	});
	auto hand_over = [&](SOCKET s) {
		std::lock_guard lock(handing_over);
		set_socket(s);
	};

	std::vector<uint8_t> bytes(2000, 0x42);
	int aborted = 0;
	for (int round = 0; round < kRounds; round++) {
		int fds[2];
		ASSERT_TRUE(quarn::test::small_tcp_pair(fds, 4096, 4096));
		unsigned long nonblocking = 1;
		ASSERT_EQ(ioctlsocket(fds[0], FIONBIO, &nonblocking), 0);
		hand_over(fds[0]);
		ASSERT_TRUE(start_socket_thread(m_stream, 131072));
		ASSERT_EQ(write_buffer_append(m_stream, reinterpret_cast<const char *>(bytes.data()),
					      static_cast<int>(bytes.size())),
			  static_cast<int>(bytes.size()));

		// The server goes away: the socket thread aborts and closes.
		close(fds[1]);
		auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (socket_open() && std::chrono::steady_clock::now() < give_up)
			std::this_thread::yield();
		if (!socket_open()) {
			aborted++;
			// Another socket takes the number at once.
			ASSERT_EQ(dup2(decoy.fds[0], fds[0]), fds[0]);
			std::this_thread::sleep_for(std::chrono::microseconds(200));
			close(fds[0]);
		}
		join_socket_thread(m_stream);
		hand_over(INVALID_SOCKET);
	}
	reading = false;
	reader.join();

	EXPECT_EQ(aborted, kRounds) << "every lost connection closed the socket";
	EXPECT_GT(known.load(), 0) << "the reads saw the live connections";
	EXPECT_EQ(decoy_seen.load(), 0) << "a read took another socket's counts";
}

} // namespace
