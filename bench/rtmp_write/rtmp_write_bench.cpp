// RTMP_Write of FLV video tags into a connected TCP loopback socket whose
// far end a reader thread drains: throughput, and the writing thread's CPU
// time per megabyte (chunking, headers and the sends themselves).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rtmp_client.h"

namespace {

double thread_cpu_seconds()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A session connected over loopback, with a reader that discards everything.
class LoopbackSession {
public:
	// One thread can do both ends: the kernel completes the connection from the listen backlog,
	// before accept is called. Port 0 lets the system pick a free port, which getsockname writes
	// back into the address used to connect.
	LoopbackSession()
	{
		int listener = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(addr);
		if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
		    listen(listener, 1) != 0 ||
		    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
			throw std::runtime_error("no loopback listener");

		RTMP_SessionInit(&m_session);
		m_session.link.timeout = 0;
		m_session.use_nagle = false;
		if (!RTMP_Connect0(&m_session, reinterpret_cast<sockaddr *>(&addr),
				   int(sizeof(addr))))
			throw std::runtime_error("no loopback connection");
		m_peer = accept(listener, nullptr, nullptr);
		close(listener);

		RTMP_AppendStream(&m_session, "bench");
		m_session.link.streams[0].id = 1;
		m_session.out_chunk_size = 4096;
		// Started last because the thread reads m_peer through this, which must already hold the
		// accepted socket.
		m_reader = std::thread([this] {
			std::vector<char> buf(1 << 20);
			for (;;) {
				ssize_t n = recv(m_peer, buf.data(), buf.size(), 0);
				if (n <= 0)
					break;
				m_received += uint64_t(n);
			}
		});
	}
	~LoopbackSession()
	{
		// Closing the session's end makes the reader's recv return, so it has to precede the join,
		// which would otherwise wait forever. The peer descriptor outlives the thread that uses
		// it.
		RTMP_CloseSession(&m_session);
		RTMP_ResetLink(&m_session);
		RTMP_TLS_Release(&m_session);
		m_reader.join();
		close(m_peer);
	}
	RTMPSession *get() { return &m_session; }

private:
	RTMPSession m_session;
	int m_peer = -1;
	std::thread m_reader;
	std::atomic<uint64_t> m_received{0};
};

// Builds a complete FLV tag. The low 24 bits of the timestamp come first and the top 8 follow in
// byte 7, so 0x01020304 is stored as 02 03 04 01. The trailer repeats header plus data: 1024 bytes
// of data give 1035, stored as 00 00 04 0B.
std::vector<char> video_tag(size_t data_size, uint32_t timestamp)
{
	std::vector<char> tag(11 + data_size + 4);
	tag[0] = 9;
	tag[1] = char(data_size >> 16);
	tag[2] = char(data_size >> 8);
	tag[3] = char(data_size);
	tag[4] = char(timestamp >> 16);
	tag[5] = char(timestamp >> 8);
	tag[6] = char(timestamp);
	tag[7] = char(timestamp >> 24);
	for (size_t i = 0; i < data_size; i++)
		tag[11 + i] = char(i * 131);
	uint32_t total = uint32_t(11 + data_size);
	tag[11 + data_size] = char(total >> 24);
	tag[12 + data_size] = char(total >> 16);
	tag[13 + data_size] = char(total >> 8);
	tag[14 + data_size] = char(total);
	return tag;
}

void BM_RTMP_Write(benchmark::State &state)
{
	const size_t size = size_t(state.range(0));
	LoopbackSession session;
	// Timestamps step by 33 ms, as video does; the timestamp field is
	// rewritten in place before each call.
	std::vector<char> tag = video_tag(size, 33);
	uint32_t timestamp = 33;
	uint64_t bytes = 0;
	double cpu_start = thread_cpu_seconds();
	for (auto _ : state) {
		tag[4] = char(timestamp >> 16);
		tag[5] = char(timestamp >> 8);
		tag[6] = char(timestamp);
		// Long runs need the top byte: tag 508401 has timestamp 16777233, which is 2^24 + 17, so
		// this byte becomes 1 and the lower three hold 17.
		tag[7] = char(timestamp >> 24);
		int n = RTMP_Write(session.get(), tag.data(), int(tag.size()), 0);
		// Success means the whole tag was taken, header and trailer included; anything else ends
		// the run.
		if (n != int(tag.size())) {
			state.SkipWithError("RTMP_Write failed");
			break;
		}
		bytes += tag.size();
		timestamp += 33;
	}
	double cpu = thread_cpu_seconds() - cpu_start;
	state.SetBytesProcessed(int64_t(bytes));
	state.counters["tags/s"] =
		benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
	// Half a CPU second for 1e9 bytes gives 500 ms / 1000 MB = 0.5. The guard covers a first write
	// that fails, when no bytes were counted.
	state.counters["cpu_ms_per_MB"] = bytes ? cpu * 1e3 / (double(bytes) / 1e6) : 0;
}

} // namespace

// Wall time drives the rates, including any wait for the reader.
BENCHMARK(BM_RTMP_Write)->Arg(1024)->Arg(30 * 1024)->Arg(300 * 1024)->UseRealTime();

BENCHMARK_MAIN();
