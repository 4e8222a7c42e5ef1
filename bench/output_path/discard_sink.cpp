/*
 * Forks a child process that plays just enough of an RTMP server on a loopback port for a
 * publisher to start, then throws its media away. In the child, one detached thread per connection
 * runs serve, which either discards from the first byte (raw mode) or takes a Session through the
 * handshake and commands first. With latency reporting on, the session keeps parsing after the
 * publish and sends figures through a pipe that take_latencies empties in the parent. The child's
 * options and pipe descriptor are globals, set before its first thread starts and only read
 * afterwards.
 */
#include "discard_sink.h"
#include "send_all.h"

#include "tools/support/amf0_reader.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quarn::bench {
namespace {

bool write_all(int fd, const std::vector<uint8_t> &bytes)
{
	return send_all(fd, bytes.data(), bytes.size());
}

// AMF0 values for the replies.
struct Amf {
	std::vector<uint8_t> v;
	Amf &u16(uint32_t x)
	{
		v.push_back(static_cast<uint8_t>(x >> 8));
		v.push_back(static_cast<uint8_t>(x));
		return *this;
	}
	// Property names carry a 16-bit length but no type marker; str puts the marker in front of the
	// same bytes. The length must stay below 65536, since u16 keeps only the low 16 bits.
	Amf &key(const std::string &s)
	{
		u16(static_cast<uint32_t>(s.size()));
		v.insert(v.end(), s.begin(), s.end());
		return *this;
	}
	Amf &str(const std::string &s)
	{
		v.push_back(0x02);
		return key(s);
	}
	Amf &num(double d)
	{
		uint64_t bits;
		// AMF0 numbers are big-endian doubles, so the bits go out from the top byte down: 1.0
		// becomes 3F F0 and six zero bytes.
		std::memcpy(&bits, &d, sizeof(bits));
		v.push_back(0x00);
		for (int shift = 56; shift >= 0; shift -= 8)
			v.push_back(static_cast<uint8_t>(bits >> shift));
		return *this;
	}
	Amf &null()
	{
		v.push_back(0x05);
		return *this;
	}
	Amf &begin() // object
	{
		v.push_back(0x03);
		return *this;
	}
	Amf &end()
	{
		// An object closes with an empty key and then the end marker: 00 00 09.
		u16(0);
		v.push_back(0x09);
		return *this;
	}
};

// One message as a single chunk of format 0; the sink announces a chunk
// size of 4096 first, and its messages are all shorter than that.
std::vector<uint8_t> message(uint8_t csid, uint8_t type, uint32_t stream_id,
			     const std::vector<uint8_t> &body)
{
	// The first byte holds the format in its top two bits and the channel id below, so csid must
	// be 2 to 63. The three zeros are the timestamp.
	std::vector<uint8_t> out = {csid, 0, 0, 0};
	uint32_t len = static_cast<uint32_t>(body.size());
	out.push_back(static_cast<uint8_t>(len >> 16));
	out.push_back(static_cast<uint8_t>(len >> 8));
	out.push_back(static_cast<uint8_t>(len));
	out.push_back(type);
	for (int i = 0; i < 4; i++)
		out.push_back(static_cast<uint8_t>(stream_id >> (8 * i))); // little-endian
	out.insert(out.end(), body.begin(), body.end());
	return out;
}

std::vector<uint8_t> be32(uint32_t x)
{
	return {static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16),
		static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)};
}

// What the last headers on one channel said, because shorter headers inherit the fields they leave
// out, and the message bytes gathered so far.
struct ChunkChannel {
	uint32_t length = 0;
	uint8_t type = 0;
	uint32_t stream_id = 0;
	bool extended = false;
	std::vector<uint8_t> body;
};

// Answers the commands of a publish; true once publishing has begun.
DiscardSinkOptions sink_options;
int latency_fd = -1;

int64_t monotonic_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// An answer leaves answer_delay_ms after its request came in (arrived_ns),
// not after the sink got round to it: the answers to requests that came
// together wait out one delay together, as over a link with that delay.
void delay_answer(int64_t arrived_ns)
{
	if (sink_options.answer_delay_ms <= 0)
		return;
	// With a delay of 20 ms, a request handled 5 ms after it arrived waits 15 ms more; one handled
	// after 25 ms is answered at once.
	int64_t due = arrived_ns + int64_t(sink_options.answer_delay_ms) * 1000000;
	int64_t now = monotonic_ns();
	if (due > now)
		std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
}

class Session {
public:
	explicit Session(int fd) : m_fd(fd) {}

	// After publishing: follows the chunk stream to its end.
	void follow_media()
	{
		while (read_chunk()) {
		}
	}

	bool handshake()
	{
		std::vector<uint8_t> c0c1(1537);
		if (!take(c0c1.data(), c0c1.size()))
			return false;
		std::vector<uint8_t> reply(1 + 1536 + 1536, 0);
		reply[0] = 3;
		std::memcpy(reply.data() + 1 + 1536, c0c1.data() + 1, 1536); // S2 echoes C1
		delay_answer(m_arrived_ns);
		if (!write_all(m_fd, reply))
			return false;
		// C2 is not compared with S1, but it has to be consumed so that the next byte read is a
		// chunk header.
		std::vector<uint8_t> c2(1536);
		return take(c2.data(), c2.size());
	}

	bool until_publishing()
	{
		while (!m_publishing) {
			if (!read_chunk())
				return false;
		}
		return true;
	}

private:
	// Exactly size bytes of what the client sent, through a buffer that
	// knows when its bytes came in (the receive that brought them).
	bool take(uint8_t *data, size_t size)
	{
		while (size > 0) {
			if (m_in_pos == m_in_end) {
				ssize_t n = recv(m_fd, m_in.data(), m_in.size(), 0);
				if (n <= 0)
					return false;
				m_in_pos = 0;
				m_in_end = static_cast<size_t>(n);
				m_arrived_ns = monotonic_ns();
			}
			size_t k = std::min(size, m_in_end - m_in_pos);
			std::memcpy(data, m_in.data() + m_in_pos, k);
			m_in_pos += k;
			data += k;
			size -= k;
		}
		return true;
	}

	bool read_chunk()
	{
		uint8_t b0;
		if (!take(&b0, 1))
			return false;
		int fmt = b0 >> 6;
		uint32_t csid = b0 & 0x3f;
		uint8_t ext[2];
		// Ids 0 and 1 announce one or two further bytes: 0x01 followed by 02 01 gives 64 + 2 + 256
		// = 322.
		if (csid == 0) {
			if (!take(ext, 1))
				return false;
			csid = 64u + ext[0];
		} else if (csid == 1) {
			if (!take(ext, 2))
				return false;
			csid = 64u + ext[0] + 256u * ext[1];
		}
		// Indexed by format: the full header, then without the stream id, then the timestamp
		// alone, then nothing.
		static const size_t header_sizes[] = {11, 7, 3, 0};
		uint8_t h[11];
		if (!take(h, header_sizes[fmt]))
			return false;
		ChunkChannel &ch = m_channels[csid];
		if (fmt <= 2) {
			uint32_t ts = (uint32_t(h[0]) << 16) | (uint32_t(h[1]) << 8) | h[2];
			// Kept per channel because a format 3 chunk has no timestamp field to show that four
			// extended bytes follow.
			ch.extended = ts == 0xFFFFFF;
		}
		if (fmt <= 1) {
			ch.length = (uint32_t(h[3]) << 16) | (uint32_t(h[4]) << 8) | h[5];
			ch.type = h[6];
		}
		if (fmt == 0)
			std::memcpy(&ch.stream_id, h + 7, 4);
		if (ch.extended) {
			uint8_t ts[4];
			if (!take(ts, 4))
				return false;
		}
		// A chunk carries at most the announced size: a 300-byte message at the initial 128
		// arrives as 128, 128 and 44. Chunks of other channels may come in between, hence a body
		// per channel.
		size_t want = std::min<size_t>(m_in_chunk_size, ch.length - ch.body.size());
		size_t had = ch.body.size();
		ch.body.resize(had + want);
		if (!take(ch.body.data() + had, want))
			return false;
		if (ch.body.size() < ch.length)
			return true;
		bool ok = handle(ch);
		ch.body.clear();
		return ok;
	}

	bool handle(const ChunkChannel &ch)
	{
		if (ch.type == 1 && ch.body.size() >= 4) {
			m_in_chunk_size = (uint32_t(ch.body[0]) << 24) |
					  (uint32_t(ch.body[1]) << 16) |
					  (uint32_t(ch.body[2]) << 8) | ch.body[3];
			// A size of zero would never complete a message, and the protocol keeps the top bit
			// clear.
			if (m_in_chunk_size == 0 || m_in_chunk_size > 0x7fffffff)
				return false;
			return true;
		}
		// 19 is the stamp's offset of 11 plus its 8 bytes. The subtraction works across processes
		// because they share the machine's monotonic clock.
		if (ch.type == 9 && m_publishing && latency_fd >= 0 && ch.body.size() >= 19) {
			int64_t stamp;
			std::memcpy(&stamp, ch.body.data() + 11, sizeof(stamp));
			int64_t latency = monotonic_ns() - stamp;
			// Writes this small are atomic on a pipe, so figures from several connections never
			// mix. This end blocks: once the pipe is full, the session waits until take_latencies
			// makes room.
			if (write(latency_fd, &latency, sizeof(latency)) != sizeof(latency))
				return false;
			return true;
		}
		if (ch.type != 20)
			return true;
		size_t pos = 0;
		auto name = support::read_amf0(ch.body.data(), ch.body.size(), pos);
		auto transaction = support::read_amf0(ch.body.data(), ch.body.size(), pos);
		if (!name || !transaction)
			return false;
		double txn = transaction->number;
		if (name->string == "connect") {
			Amf result;
			result.str("_result").num(txn);
			result.begin()
				.key("fmsVer")
				.str("FMS/3,0,1,123")
				.key("capabilities")
				.num(31)
				.end();
			result.begin()
				.key("level")
				.str("status")
				.key("code")
				.str("NetConnection.Connect.Success")
				.key("description")
				.str("Connection succeeded.")
				.end();
			delay_answer(m_arrived_ns);
			// The new chunk size must precede the result, whose 165 bytes would not fit one chunk
			// at the default of 128.
			return write_all(m_fd, message(2, 5, 0, be32(2500000))) &&
			       write_all(m_fd, message(2, 1, 0, be32(4096))) &&
			       write_all(m_fd, message(3, 20, 0, result.v));
		}
		if (name->string == "createStream") {
			Amf result;
			result.str("_result").num(txn).null().num(++m_streams);
			delay_answer(m_arrived_ns);
			return write_all(m_fd, message(3, 20, 0, result.v));
		}
		if (name->string == "publish") {
			Amf status;
			status.str("onStatus").num(0).null();
			status.begin()
				.key("level")
				.str("status")
				.key("code")
				.str("NetStream.Publish.Start")
				.key("description")
				.str("Publishing.")
				.end();
			delay_answer(m_arrived_ns);
			if (!write_all(m_fd, message(5, 20, ch.stream_id, status.v)))
				return false;
			m_publishing = true;
		}
		// Other commands get no answer, and reading goes on.
		return true;
	}

	int m_fd;
	std::vector<uint8_t> m_in = std::vector<uint8_t>(65536);
	size_t m_in_pos = 0;
	size_t m_in_end = 0;
	int64_t m_arrived_ns = 0;
	uint32_t m_in_chunk_size = 128;
	std::map<uint32_t, ChunkChannel> m_channels;
	double m_streams = 0;
	bool m_publishing = false;
};

void discard_all(int fd)
{
	std::vector<uint8_t> scratch(1 << 20);
	while (recv(fd, scratch.data(), scratch.size(), 0) > 0) {
	}
}

void serve(int fd)
{
	if (sink_options.raw) {
		discard_all(fd);
		close(fd);
		return;
	}
	Session session(fd);
	if (session.handshake() && session.until_publishing()) {
		if (latency_fd >= 0) {
			session.follow_media();
		} else {
			// Whatever the session still has buffered is dropped too; chunk boundaries no longer
			// matter.
			discard_all(fd);
		}
	}
	close(fd);
}

[[noreturn]] void sink_main(int listener)
{
	for (;;) {
		int fd = accept(listener, nullptr, nullptr);
		if (fd < 0)
			continue;
		std::thread(serve, fd).detach();
	}
}

} // namespace

DiscardSinkProcess::DiscardSinkProcess(DiscardSinkOptions options)
{
	int pipe_fds[2] = {-1, -1};
	if (options.report_latency && pipe2(pipe_fds, O_CLOEXEC) != 0)
		throw std::runtime_error("discard sink: no pipe");
	// The port is left at 0, so the kernel picks a free one and getsockname reports it. Listening
	// before the fork lets clients connect as soon as the constructor returns, even if the child
	// has not reached accept.
	int listener = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(addr);
	if (listener < 0 ||
	    bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
	    listen(listener, 16) != 0 ||
	    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
		throw std::runtime_error("discard sink: cannot listen on loopback");
	m_port = ntohs(addr.sin_port);

	pid_t parent = getpid();
	m_pid = fork();
	if (m_pid < 0)
		throw std::runtime_error("discard sink: fork failed");
	if (m_pid == 0) {
		// Ends with the benchmark, however that ends.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		// If the parent died before prctl took effect, no signal would come; a changed parent id
		// reveals that.
		if (getppid() != parent)
			_exit(0);
		sink_options = options;
		if (options.report_latency) {
			close(pipe_fds[0]);
			latency_fd = pipe_fds[1];
		}
		sink_main(listener);
	}
	close(listener);
	if (options.report_latency) {
		// With the parent's copy of the write end closed, reads see end of file once the child is
		// gone.
		close(pipe_fds[1]);
		m_latency_fd = pipe_fds[0];
		// Lets take_latencies stop at an empty pipe instead of waiting for the next figure.
		fcntl(m_latency_fd, F_SETFL, O_NONBLOCK);
	}
}

std::vector<int64_t> DiscardSinkProcess::take_latencies()
{
	std::vector<int64_t> out;
	int64_t value;
	while (m_latency_fd >= 0 && read(m_latency_fd, &value, sizeof(value)) == sizeof(value))
		out.push_back(value);
	return out;
}

DiscardSinkProcess::~DiscardSinkProcess()
{
	if (m_latency_fd >= 0)
		close(m_latency_fd);
	if (m_pid > 0) {
		// The kill also ends the detached threads, which nobody joins; waitpid then reaps the
		// child so that no zombie stays behind.
		kill(m_pid, SIGKILL);
		waitpid(m_pid, nullptr, 0);
	}
}

} // namespace quarn::bench
