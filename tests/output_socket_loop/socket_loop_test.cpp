// The socket loop on a local socket pair: the write buffer, the socket
// thread's slicing and pacing, its exit, and aborts. A SOCK_SEQPACKET pair
// keeps every send's boundary, so the reader sees each slice as sent.
#include <gtest/gtest.h>

#include <obs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "tests/support/blog_capture.h"
#include "tests/support/encoder_packets.h"
#include "tests/support/small_tcp_pair.h"
#include "tests/support/host_environment.h"
#include "rtmp_client.h"
#include "rtmp_stream_output.h"
#include "send_path.h"
#include "socket_loop.h"
#include "host/stream_rig.h"
#include "bare_rig_config.h"

namespace {

auto *env = quarn::test::install_host_environment({});

using Clock = std::chrono::steady_clock;

bool tcp_pair(int fds[2])
{
	return quarn::test::small_tcp_pair(fds, 4096, 4096);
}

class SocketLoop : public ::testing::Test {
protected:
	// Slices are seen one by one on a packet socket pair; filling needs the
	// flow control of TCP.
	virtual bool make_pair(int fds[2])
	{
		return socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0;
	}

	void SetUp() override
	{
		ASSERT_TRUE(m_rig.create(bare_rig_config()));
		m_stream = static_cast<rtmp_stream_output *>(
			rtmp_stream_create(nullptr, m_rig.output()));
		ASSERT_NE(m_stream, nullptr);
		ASSERT_TRUE(make_pair(fds_));
		m_stream->session.sock_buf.socket = fds_[0];
		unsigned long nonblocking = 1;
		ASSERT_EQ(ioctlsocket(fds_[0], FIONBIO, &nonblocking), 0);
		m_stream->new_socket_loop_enabled = true;
		choose_send_path(m_stream);
	}

	void TearDown() override
	{
		if (m_running) {
			// A peer that never read would keep the thread writing.
			shutdown(fds_[1], SHUT_RDWR);
			finish();
		}
		if (m_stream->session.sock_buf.socket != INVALID_SOCKET)
			closesocket(m_stream->session.sock_buf.socket);
		m_stream->session.sock_buf.socket = INVALID_SOCKET;
		close(fds_[1]);
		rtmp_stream_destroy(m_stream);
	}

	void start(size_t capacity, bool low_latency)
	{
		m_stream->low_latency_mode_enabled = low_latency;
		ASSERT_TRUE(start_socket_thread(m_stream, capacity));
		m_running = true;
	}

	// What the send thread does at its end.
	void finish()
	{
		join_socket_thread(m_stream);
		m_running = false;
	}

	int append(const std::vector<uint8_t> &bytes)
	{
		return write_buffer_append(m_stream, reinterpret_cast<const char *>(bytes.data()),
					   static_cast<int>(bytes.size()));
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

	quarn::host::StreamRig m_rig;
	rtmp_stream_output *m_stream = nullptr;
	int fds_[2] = {-1, -1};
	bool m_running = false;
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
	}
	EXPECT_EQ(total, data.size());
	// Every slice arrives on its own (no two sends merged) ...
	ASSERT_EQ(packets.size(), (data.size() + capacity / 18 - 1) / (capacity / 18));
	// ... and the 50 ms pauses after each send add up. The span is measured
	// rather than each gap: a reader that wakes late shortens one gap and
	// lengthens the next, but cannot shorten their sum.
	auto span = packets.back().at - packets.front().at;
	EXPECT_GE(span, std::chrono::milliseconds(45) * static_cast<int>(packets.size() - 1))
		<< "the pause after every send";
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
	net_event_signal(m_stream->socket_exit_event);
	net_event_signal(m_stream->data_buffer_event);

	auto packets = receive(data.size(), std::chrono::seconds(10));
	size_t total = 0;
	for (auto &p : packets)
		total += p.size;
	EXPECT_EQ(total, data.size());
	join_socket_thread(m_stream);
	m_running = false;
	EXPECT_TRUE(log.contains("socket_thread_windows: Normal exit")) << log.all();
	EXPECT_EQ(m_stream->write_buffer_used, 0u);
}

class FillingSocketLoop : public SocketLoop {
protected:
	bool make_pair(int fds[2]) override { return tcp_pair(fds); }

	size_t used()
	{
		pthread_mutex_lock(&m_stream->write_buffer_mutex);
		size_t n = m_stream->write_buffer_used;
		pthread_mutex_unlock(&m_stream->write_buffer_mutex);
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
			if (used() + piece.size() <= m_stream->write_buffer_capacity &&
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

	// Appends `n` bytes of 0x77, more than the kernel takes from a peer that
	// does not read, and waits until the socket thread stopped sending:
	// what is appended next stays in the buffer until the peer reads.
	bool stall(size_t n)
	{
		if (append(std::vector<uint8_t>(n, 0x77)) != static_cast<int>(n))
			return false;
		size_t last = SIZE_MAX;
		auto end = Clock::now() + std::chrono::seconds(15);
		while (Clock::now() < end) {
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
			size_t now = used();
			if (now == last && now > 0)
				return true;
			last = now;
		}
		return false;
	}

	// Reads exactly `total` bytes from the peer (fewer when time ran out).
	std::vector<uint8_t> read_bytes(size_t total, std::chrono::milliseconds limit)
	{
		std::vector<uint8_t> out;
		std::vector<uint8_t> buf(65536);
		auto end = Clock::now() + limit;
		while (out.size() < total && Clock::now() < end) {
			pollfd p{fds_[1], POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			size_t want = std::min(buf.size(), total - out.size());
			ssize_t n = recv(fds_[1], buf.data(), want, 0);
			if (n <= 0)
				break;
			out.insert(out.end(), buf.begin(), buf.begin() + n);
		}
		return out;
	}

	// A message as the chunk writer lists it: a small header (from
	// `header`, which the caller may reuse at once), then the packet's
	// bytes in slices of 4096 behind one-byte continuation headers, with a
	// large piece of `foreign` (not the packet's) in the middle. Answers
	// the bytes the peer must receive.
	std::vector<uint8_t> write_message(encoder_packet &packet, uint8_t *header,
					   const std::vector<uint8_t> &foreign)
	{
		std::vector<RTMPIoVec> pieces;
		std::vector<uint8_t> expected;
		auto add = [&](const void *data, size_t n) {
			pieces.push_back({data, n});
			auto *b = static_cast<const uint8_t *>(data);
			expected.insert(expected.end(), b, b + n);
		};
		add(header, 12);
		size_t half = packet.size / 2;
		for (size_t at = 0; at < packet.size; at += 4096) {
			if (at)
				add(header + 12, 1);
			if (at == (half / 4096) * 4096)
				add(foreign.data(), foreign.size());
			add(packet.data + at, std::min<size_t>(4096, packet.size - at));
		}
		int total = static_cast<int>(expected.size());
		EXPECT_EQ(write_buffer_append_held(m_stream, pieces.data(),
						   static_cast<int>(pieces.size()), &packet),
			  total);
		return expected;
	}

	long holders() { return os_atomic_load_long(&m_stream->write_queue.holders); }
};

// The large pieces of a packet wait in the buffer as the packet's own bytes:
// the writer lets go of the packet (and reuses its small buffers) as soon as
// the write returns, and everything still arrives as written.
TEST_F(FillingSocketLoop, HeldPiecesArriveIntactAfterTheWriterLetGo)
{
	start(262144, false);
	ASSERT_TRUE(stall(65536));
	const size_t filler = 65536;

	std::vector<uint8_t> expected;
	std::vector<uint8_t> foreign(3000);
	uint8_t header[13];
	for (int i = 0; i < 4; i++) {
		encoder_packet packet = quarn::test::make_packet(OBS_ENCODER_VIDEO, i, false, 0,
								 30001 + 7 * i);
		for (size_t b = 0; b < packet.size; b++)
			packet.data[b] = static_cast<uint8_t>(b * 31 + i);
		std::memset(header, 0xC0 + i, sizeof(header));
		std::memset(foreign.data(), 0x10 + i, foreign.size());
		auto message = write_message(packet, header, foreign);
		expected.insert(expected.end(), message.begin(), message.end());
		obs_encoder_packet_release(&packet);
		std::memset(header, 0xEE, sizeof(header));
		std::memset(foreign.data(), 0xEE, foreign.size());
	}
	EXPECT_GT(holders(), 0) << "the packets' bytes were held, not copied";
	// Memory freed too early would be handed out again here.
	std::vector<void *> scribbles;
	for (int i = 0; i < 8; i++) {
		size_t n = 30001 + 7 * (i % 4) + sizeof(long);
		scribbles.push_back(bmalloc(n));
		std::memset(scribbles.back(), 0xEE, n);
	}

	auto got = read_bytes(filler + expected.size(), std::chrono::seconds(20));
	ASSERT_EQ(got.size(), filler + expected.size());
	EXPECT_TRUE(std::all_of(got.begin(), got.begin() + filler, [](uint8_t b) { return b == 0x77; }));
	EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + filler))
		<< "held or copied bytes changed before they were sent";
	finish();
	EXPECT_EQ(holders(), 0);
	for (void *p : scribbles)
		bfree(p);
}

// Every reference the buffer takes is dropped once its bytes were sent, or
// when the buffer is thrown away with a lost connection.
class HeldPackets : public FillingSocketLoop, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldPackets, AreLetGoWhenSentOrThrownAway)
{
	bool peer_closes = GetParam();
	start(262144, false);
	ASSERT_TRUE(stall(65536));
	const size_t filler = 65536;
	encoder_packet packet = quarn::test::make_packet(OBS_ENCODER_VIDEO, 0, true, 0, 40000);
	uint8_t header[13] = {};
	std::vector<uint8_t> foreign(2048, 0x33);
	auto expected = write_message(packet, header, foreign);
	EXPECT_EQ(quarn::test::packet_refs(packet), 2) << "one reference per write";
	EXPECT_EQ(holders(), 1);
	if (peer_closes) {
		shutdown(fds_[1], SHUT_RDWR);
	} else {
		auto got = read_bytes(filler + expected.size(), std::chrono::seconds(20));
		EXPECT_EQ(got.size(), filler + expected.size());
	}
	finish();
	EXPECT_EQ(quarn::test::packet_refs(packet), 1);
	EXPECT_EQ(holders(), 0);
	obs_encoder_packet_release(&packet);
}

INSTANTIATE_TEST_SUITE_P(SentOrLost, HeldPackets, ::testing::Values(false, true),
			 [](const auto &case_info) { return case_info.param ? "ConnectionLost" : "Sent"; });

// What the send thread lets into the buffer before it waits: the high
// water is what the link carries in 125 ms, at least an eighth of the
// buffer (125 ms of the stream), so that on a link slower than the stream
// the packets wait in the queue, where frames are dropped; while the link
// is seen carrying more, more may wait in the buffer, and the two threads
// hand over in fewer, larger rounds. The peer reads at the pace of each
// case while a writer does what the send thread does; then the peer stops
// reading and the writer fills the buffer as far as it is let. What the
// kernel takes into an idle socket's buffer at once is no measure of the
// link: only what the peer acknowledges is.
struct HighWaterCase {
	const char *name;
	size_t read_size; // per read of the peer; 0: as fast as it can
	int read_pause_ms;
	int send_buffer; // the writer's socket buffer; small, or one that
			 // takes a burst far beyond what the peer reads
	bool grows;      // past 125 ms of the stream
};

void PrintTo(const HighWaterCase &c, std::ostream *os)
{
	*os << c.name;
}

class HighWater : public FillingSocketLoop, public ::testing::WithParamInterface<HighWaterCase> {
protected:
	bool make_pair(int fds[2]) override
	{
		return quarn::test::small_tcp_pair(fds, 4096, GetParam().send_buffer);
	}

	// The send thread's part: wait as the path says, then write a piece;
	// answers the most the buffer held after a write.
	size_t write_until(std::atomic<bool> &done)
	{
		std::vector<uint8_t> piece(kPiece, 0x5A);
		size_t most = 0;
		while (!done.load()) {
			if (!socket_loop_send_path.before_packet(m_stream))
				break;
			if (done.load())
				break;
			if (append(piece) != static_cast<int>(piece.size()))
				break;
			most = std::max(most, used());
		}
		return most;
	}

	static constexpr size_t kCapacity = 131072;
	static constexpr size_t kPiece = 4096;
};

TEST_P(HighWater, FollowsWhatTheLinkCarries)
{
	const HighWaterCase &c = GetParam();
	start(kCapacity, false);
	const size_t stream_high_water = kCapacity / 8;

	std::atomic<bool> reading{true};
	std::thread reader([&] {
		std::vector<char> buf(c.read_size ? c.read_size : 65536);
		while (reading.load()) {
			pollfd p{fds_[1], POLLIN, 0};
			if (poll(&p, 1, 20) <= 0)
				continue;
			if (recv(fds_[1], buf.data(), buf.size(), 0) <= 0)
				break;
			if (c.read_pause_ms)
				std::this_thread::sleep_for(std::chrono::milliseconds(c.read_pause_ms));
		}
	});

	std::atomic<bool> done{false};
	size_t most_while_reading = 0;
	std::thread writer([&] { most_while_reading = write_until(done); });
	std::this_thread::sleep_for(std::chrono::milliseconds(600));
	done = true;
	writer.join();
	// The peer stops reading: the writer goes on until it waits.
	reading = false;
	reader.join();
	size_t most_after = 0;
	std::atomic<bool> stopped{false};
	std::thread filler([&] { most_after = write_until(stopped); });
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	stopped = true;
	// The writer may be waiting for room that never comes: the peer's
	// close ends the wait.
	shutdown(fds_[1], SHUT_RDWR);
	filler.join();

	size_t most = std::max(most_while_reading, most_after);
	EXPECT_GE(most, stream_high_water / 2) << "the buffer filled towards its high water";
	if (c.grows)
		EXPECT_GT(most, stream_high_water + kPiece) << "the high water followed the link";
	else
		EXPECT_LE(most, stream_high_water + kPiece)
			<< "a link slower than the stream keeps the packets in the queue";
	EXPECT_LE(most, kCapacity / 2 + kPiece);
}

INSTANTIATE_TEST_SUITE_P(
	Links, HighWater,
	::testing::Values(HighWaterCase{"SlowerThanTheStream", 1024, 20, 4096, false},
			  HighWaterCase{"SlowerThanTheStreamBehindALargeSocketBuffer", 1024, 20,
					262144, false},
			  HighWaterCase{"FasterThanTheStream", 0, 0, 4096, true}),
	[](const auto &case_info) { return std::string(case_info.param.name); });

TEST_F(FillingSocketLoop, CongestionIsTheFillLevel)
{
	// Nothing reads the peer and the buffers are small, so the buffer fills.
	start(131072, false);
	ASSERT_TRUE(fill_to(65536));
	float expected = static_cast<float>(used()) / 131072.0f;
	EXPECT_GE(expected, 0.5f);
	EXPECT_FLOAT_EQ(rtmp_stream_congestion(m_stream), expected);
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

	// A write larger than the whole buffer goes in pieces of the capacity
	// (the client offers the rest again), and a piece needs the buffer
	// empty: with the buffer filled again and nobody reading, it waits
	// until the socket is lost, and then fails.
	ASSERT_TRUE(fill_to(16384));
	std::thread big([&] { result = append(std::vector<uint8_t>(200000, 0x46)); });
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(result.load(), 20000) << "the piece waits for room";
	close(fds_[1]); // the peer goes away
	fds_[1] = -1;
	big.join();
	EXPECT_EQ(result.load(), 0);
	EXPECT_FALSE(RTMP_SocketOpen(&m_stream->session));
	EXPECT_FLOAT_EQ(rtmp_stream_congestion(m_stream), 0.0f) << "the buffer was emptied";
	join_socket_thread(m_stream);
	m_running = false;
}

TEST_F(FillingSocketLoop, PeerCloseDuringAStopLogsTheLostBytes)
{
	quarn::test::BlogCapture log;
	start(131072, false);
	ASSERT_TRUE(fill_to(50000));
	size_t lost = used();
	// A graceful stop with time left: the peer's close, not the deadline,
	// ends the thread.
	set_stop_times(m_stream, 1, os_gettime_ns() + 30'000'000'000ULL);
	os_event_signal(m_stream->stop_event);
	shutdown(fds_[1], SHUT_RDWR);
	join_socket_thread(m_stream);
	m_running = false;
	EXPECT_TRUE(
		log.contains("socket_thread_windows: Aborting due to FD_CLOSE during shutdown, "))
		<< log.all();
	EXPECT_TRUE(log.contains(std::to_string(lost) + " bytes lost, error ")) << log.all();
	EXPECT_FALSE(RTMP_SocketOpen(&m_stream->session));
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

	m_stream->shutdown_deadline_ns = os_gettime_ns();
	os_event_signal(m_stream->stop_event);
	net_event_signal(m_stream->socket_exit_event);
	net_event_signal(m_stream->data_buffer_event);
	join_socket_thread(m_stream);
	m_running = false;
	writer.join();
	EXPECT_EQ(result.load(), 0);
	EXPECT_TRUE(log.contains("socket_thread_windows: Aborting due to shutdown timeout, "))
		<< log.all();
	EXPECT_FALSE(RTMP_SocketOpen(&m_stream->session));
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
	EXPECT_TRUE(RTMP_SocketOpen(&m_stream->session));
	ASSERT_EQ(append(std::vector<uint8_t>(1000, 0x66)), 1000);
	auto packets = receive(1000, std::chrono::seconds(5));
	ASSERT_EQ(packets.size(), 1u);
}

} // namespace
