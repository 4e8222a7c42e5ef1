// The stream output's packet path at full speed: prepared HEVC-sized video
// packets go straight into the output's packet intake as fast as the link
// drains the queue, through the send thread, FLV packaging, the RTMP chunk
// writer and the socket (directly, or through the write buffer and the
// socket thread), to nginx on loopback or to a sink that discards.
//
// Figures: MB/s of FLV bytes handed to the RTMP client, and CPU seconds of
// this process (every thread: packet copy and intake, send, socket, libobs)
// per GB. The sink and nginx run in processes of their own and are not
// counted.
#include <benchmark/benchmark.h>

#include <obs.h>
#include <util/bmem.h>
#include <util/platform.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/common/bench_host.h"
#include "discard_sink.h"
#include "fed_raw_sender.h"
#include "send_all.h"
#include "rtmp_stream_output.h"
#include "tests/support/linked_output.h"
#include "tests/support/scripted_encoder.h"
#include "host/stream_rig.h"
#include "tests/support/hevc_fixture.h"
#include "tools/support/flv_reader.h"
#include "tools/support/nginx_rtmp.h"
#include "tools/support/temp_dir.h"
#include "host/host.h"

namespace {

constexpr const char *kBenchOutputId = "quarn_bench_rtmp_output";
// What waits in the output's queue while pushing: at least kQueueBytes (and
// kQueueDepth packets), so that the send thread never runs dry while the
// pushing thread sleeps between its looks at the queue, even when a loaded
// machine wakes it late (8 MiB last several milliseconds at the socket's
// rate; 32 packets of 16 KiB lasted 0.1 ms, and the thread's sleep of
// 0.2 ms left the send thread idle for much of each round). At most
// kQueueMostPackets, 8 s at 60 fps: well inside the drop threshold.
constexpr size_t kQueueDepth = 32;
constexpr size_t kQueueBytes = size_t(8) << 20;
constexpr size_t kQueueMostPackets = 480;
constexpr int64_t kFrameUsec = 16667; // 60 fps
constexpr int kVideoKbps = 10000;

quarn::bench::DiscardSinkProcess *sink = nullptr;
quarn::bench::DiscardSinkProcess *raw_sink = nullptr;
quarn::support::NginxRtmp *nginx = nullptr;
quarn::host::Host *host = nullptr;

double process_cpu_seconds()
{
	struct rusage usage;
	getrusage(RUSAGE_SELF, &usage);
	return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
	       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The figures every row reports: MB/s and CPU seconds per GB.
void report_rate(benchmark::State &state, uint64_t bytes, double wall, double cpu)
{
	state.SetBytesProcessed(static_cast<int64_t>(bytes));
	state.counters["MB_per_s"] = wall > 0 ? static_cast<double>(bytes) / 1e6 / wall : 0;
	state.counters["CPU_s_per_GB"] = bytes > 0 ? cpu / (static_cast<double>(bytes) / 1e9) : 0;
}

// How many packets of `size` bytes the pushing thread keeps queued.
size_t queue_depth(size_t size)
{
	return std::min(kQueueMostPackets,
			std::max(kQueueDepth, kQueueBytes / std::max<size_t>(1, size)));
}

size_t queued_packets(rtmp_stream_output *stream)
{
	return packet_queue_count(&stream->packet_queue);
}

// A started stream on the benchmark output with a silent scripted encoder:
// every video packet comes from the benchmark.
class BenchStream {
public:
	BenchStream(const std::string &url, bool socket_loop)
	{
		auto script = std::make_shared<quarn::test::EncoderScript>();
		script->extra_data = quarn::support::HevcFixture::load().extradata;
		quarn::test::set_encoder_script("bench", script);

		obs_data_t *video = obs_data_create();
		obs_data_set_string(video, "script", "bench");
		// The stream's bitrate sizes the socket loop's write buffer (a
		// second of it) and the kernel backlog bounds of both paths: 10 000
		// kbit/s of video and the AAC encoder's 128, 10 128 kbit/s,
		// whatever the scripted encoder's own default is.
		obs_data_set_int(video, "bitrate", kVideoKbps);
		obs_data_t *output = obs_data_create();
		obs_data_set_bool(output, "new_socket_loop_enabled", socket_loop);
		obs_data_set_int(output, "drop_threshold_ms", 10000);
		obs_data_set_int(output, "pframe_drop_threshold_ms", 10000);

		quarn::host::RigConfig config;
		config.output_id = kBenchOutputId;
		config.video_encoder_id = quarn::test::kScriptedEncoderId;
		config.video_settings = video;
		config.output_settings = output;
		config.url = url;
		config.key = "bench";
		config.pattern_source = false;
		config.tone_source = false;
		bool ok = m_rig.create(config) && m_rig.start() && m_rig.wait_started(15000);
		obs_data_release(video);
		obs_data_release(output);
		if (!ok)
			throw std::runtime_error("the benchmark stream did not start: " +
						 m_rig.error() + " " + m_rig.last_error());
		m_stream = quarn::test::linked_record(m_rig.output());
	}

	~BenchStream()
	{
		m_rig.stop(true);
		m_rig.wait_stopped(10000);
		m_rig.release();
	}

	// Pushes `count` packets of `size` bytes, keeping the queue topped up
	// to its depth, and waits until the send thread took the last one.
	void push(int64_t count, size_t size)
	{
		if (m_payload.size() != size) {
			m_payload.resize(size);
			const uint8_t nal[] = {0, 0, 0, 1, 0x02, 0x01}; // TRAIL_R slice
			std::memcpy(m_payload.data(), nal, std::min(size, sizeof(nal)));
			uint32_t x = 12345;
			for (size_t i = sizeof(nal); i < size; i++) {
				x = x * 1103515245u + 12345u;
				m_payload[i] = static_cast<uint8_t>(x >> 24);
			}
		}
		const size_t depth = queue_depth(size);
		for (int64_t i = 0; i < count; i++) {
			while (queued_packets(m_stream) >= depth)
				os_sleepto_ns(os_gettime_ns() + 200000);
			struct encoder_packet packet = {};
			packet.size = m_payload.size();
			packet.type = OBS_ENCODER_VIDEO;
			packet.timebase_num = 1;
			packet.timebase_den = 1000000;
			packet.encoder = m_rig.video_encoder();
			packet.dts = packet.pts = m_frame * kFrameUsec;
			packet.dts_usec = packet.dts;
			packet.keyframe = m_frame % 120 == 0;
			packet.priority = packet.drop_priority = packet.keyframe ? 3 : 2;
			// Outputs take references on packets, so a packet lives in a
			// buffer with its reference count in front, as libobs makes
			// them: one copy of the encoder's bytes per packet.
			long *refs = static_cast<long *>(bmalloc(sizeof(long) + packet.size));
			*refs = 1;
			packet.data = reinterpret_cast<uint8_t *>(refs + 1);
			std::memcpy(packet.data, m_payload.data(), packet.size);
			rtmp_stream_encoded_packet(m_stream, &packet);
			obs_encoder_packet_release(&packet); // the output keeps its own reference
			m_frame++;
		}
		while (queued_packets(m_stream) > 0)
			os_sleepto_ns(os_gettime_ns() + 200000);
	}

	uint64_t bytes_sent() const { return obs_output_get_total_bytes(m_rig.output()); }
	int dropped() const { return obs_output_get_frames_dropped(m_rig.output()); }
	bool active() const { return obs_output_active(m_rig.output()); }

private:
	quarn::host::StreamRig m_rig;
	rtmp_stream_output *m_stream = nullptr;
	std::vector<uint8_t> m_payload;
	int64_t m_frame = 0;
};

enum Sink {
	kNginx = 0,
	kDiscard = 1
};

// Args: sink, socket loop (0/1), packet size in bytes.
void BM_OutputPacketPath(benchmark::State &state)
{
	std::string url = state.range(0) == kNginx
				  ? nginx->url()
				  : "rtmp://127.0.0.1:" + std::to_string(sink->port()) + "/live";
	const size_t size = static_cast<size_t>(state.range(2));
	const int64_t per_iteration = std::max<int64_t>(1, (64 << 20) / static_cast<int64_t>(size));

	BenchStream stream(url, state.range(1) != 0);
	stream.push(kQueueDepth, size); // warm up: connection, headers, buffers

	uint64_t bytes = 0;
	double cpu = 0, wall = 0;
	for (auto _ : state) {
		uint64_t bytes_before = stream.bytes_sent();
		double cpu_before = process_cpu_seconds();
		uint64_t t0 = os_gettime_ns();
		stream.push(per_iteration, size);
		double seconds = static_cast<double>(os_gettime_ns() - t0) / 1e9;
		cpu += process_cpu_seconds() - cpu_before;
		bytes += stream.bytes_sent() - bytes_before;
		wall += seconds;
		state.SetIterationTime(seconds);
		if (!stream.active()) {
			state.SkipWithError("the stream ended while pushing");
			break;
		}
	}
	report_rate(state, bytes, wall, cpu);
	state.counters["dropped"] = stream.dropped();
	state.SetLabel(std::string(state.range(0) == kNginx ? "nginx" : "discard") +
		       (state.range(1) ? ", socket loop" : ", direct"));
}

BENCHMARK(BM_OutputPacketPath)
	->ArgNames({"sink", "socket_loop", "packet"})
	->ArgsProduct({{kNginx, kDiscard}, {0, 1}, {16 << 10, 256 << 10}})
	->UseManualTime()
	->Unit(benchmark::kMillisecond)
	->MinTime(2.0);

// The anchors' rows: the packet sizes of the output's rows.
void anchor_rows(benchmark::internal::Benchmark *b)
{
	b->ArgNames({"packet"})
		->Arg(16 << 10)
		->Arg(256 << 10)
		->UseManualTime()
		->Unit(benchmark::kMillisecond)
		->MinTime(2.0);
}

// The anchor: raw loopback TCP from this process, one write per message of
// the size the direct path writes (the packet, its FLV video header, one
// 12-byte chunk header and a 1-byte header per further 4096-byte chunk), on
// a socket with TCP_NODELAY as the output's, to a process that reads and
// discards. Args: packet size in bytes.
// With "bounded" 1 the socket carries the output's kernel backlog bounds
// for this benchmark's stream (10 128 kbit/s, see BenchStream: so
// 127 000 bytes unsent at most, and a send buffer of that plus the ideal
// backlog, about 130 000 bytes): the share of the gap that is the bound.
constexpr int kOutputUnsentLimit = 127000;
constexpr int kOutputSendBuffer = 130000;

// The size of one raw write: the packet, its FLV video header, one 12-byte
// chunk header and a 1-byte header per further 4096-byte chunk.
size_t raw_write_size(size_t packet)
{
	return packet + 5 + 12 + (packet + 5 - 1) / 4096;
}

// A socket to the raw sink with TCP_NODELAY (and the output's bounds when
// `bounded`), or -1.
int connect_raw_sink(bool bounded)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = htons(static_cast<uint16_t>(raw_sink->port()));
	int on = 1;
	if (bounded) {
		setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kOutputSendBuffer,
			   sizeof(kOutputSendBuffer));
		setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kOutputUnsentLimit,
			   sizeof(kOutputUnsentLimit));
	}
	if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
	    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

std::string raw_label(size_t write_size, bool bounded)
{
	return "raw TCP, " + std::to_string(write_size) + " bytes per write" +
	       (bounded ? ", output's bounds" : "");
}

// Runs a raw row: `send_messages(count)` sends count messages of the row's
// write size on the connected socket and answers false once a send failed.
template <typename SendMessages>
void run_raw_row(benchmark::State &state, size_t write_size, int64_t per_iteration,
		 SendMessages &&send_messages)
{
	uint64_t bytes = 0;
	double cpu = 0, wall = 0;
	for (auto _ : state) {
		double cpu_before = process_cpu_seconds();
		uint64_t t0 = os_gettime_ns();
		bool ok = send_messages(per_iteration);
		double seconds = static_cast<double>(os_gettime_ns() - t0) / 1e9;
		cpu += process_cpu_seconds() - cpu_before;
		bytes += static_cast<uint64_t>(per_iteration) * write_size;
		wall += seconds;
		state.SetIterationTime(seconds);
		if (!ok) {
			state.SkipWithError("the raw sink stopped reading");
			break;
		}
	}
	report_rate(state, bytes, wall, cpu);
}

// Args of the raw rows: packet size in bytes, the output's bounds (0/1).
void raw_rows(benchmark::internal::Benchmark *b)
{
	b->ArgNames({"packet", "bounded"})
		->ArgsProduct({{16 << 10, 256 << 10}, {0, 1}})
		->UseManualTime()
		->Unit(benchmark::kMillisecond)
		->MinTime(2.0);
}

int64_t raw_messages_per_iteration(size_t packet)
{
	return std::max<int64_t>(1, (64 << 20) / static_cast<int64_t>(packet));
}

// A raw row's connection to the raw sink and its message, from the row's
// args (see raw_rows); the row is skipped when the sink cannot be reached
// (fd < 0). The connection closes with it.
struct RawRow {
	explicit RawRow(benchmark::State &state)
	    : packet(static_cast<size_t>(state.range(0))), bounded(state.range(1) != 0),
	      message(raw_write_size(packet), 'x'), fd(connect_raw_sink(bounded))
	{
		if (fd < 0)
			state.SkipWithError("cannot connect to the raw sink");
	}
	~RawRow()
	{
		if (fd >= 0)
			close(fd);
	}
	RawRow(const RawRow &) = delete;
	RawRow &operator=(const RawRow &) = delete;

	std::string label() const { return raw_label(message.size(), bounded); }

	const size_t packet;
	const bool bounded;
	const std::vector<char> message;
	const int fd;
};

void BM_RawTcp(benchmark::State &state)
{
	RawRow row(state);
	if (row.fd < 0)
		return;
	run_raw_row(state, row.message.size(), raw_messages_per_iteration(row.packet),
		    [&](int64_t count) {
			    bool ok = true;
			    for (int64_t i = 0; i < count && ok; i++)
				    ok = quarn::bench::send_all(row.fd, row.message.data(),
								row.message.size());
			    return ok;
		    });
	state.SetLabel(row.label());
}

BENCHMARK(BM_RawTcp)->Apply(raw_rows);

// Raw loopback TCP fed like the output: the messages of BM_RawTcp, each
// written by a feeding thread into a fresh buffer as BenchStream::push
// writes a packet (bmalloc of a reference count and the bytes, one copy),
// queued to a sending thread that sends it with one write and frees it,
// with the queue kept as deep as the output's. Against BM_RawTcp it shows
// what the feed costs a sender; against the output, what the output adds
// to it.
void BM_RawTcpFed(benchmark::State &state)
{
	RawRow row(state);
	if (row.fd < 0)
		return;
	{
		quarn::bench::FedRawSender sender(row.fd);
		const size_t depth = queue_depth(row.packet);
		sender.feed(static_cast<int64_t>(kQueueDepth), row.message, depth);
		run_raw_row(state, row.message.size(), raw_messages_per_iteration(row.packet),
			    [&](int64_t count) { return sender.feed(count, row.message, depth); });
	}
	state.SetLabel(row.label() + ", fed like the output");
}

BENCHMARK(BM_RawTcpFed)->Apply(raw_rows);

// The other anchor: FFmpeg publishing the same bytes to the same nginx with
// "-c copy -f flv", as fast as it can read them. FFmpeg does not put HEVC in
// FLV, so its input is an FLV of H.264 video tags of the packet size: one
// small IDR picture of x264's (made by the ffmpeg tool at start) padded to
// the size with a filler NAL unit, at 60 fps. Figures as the other rows,
// for the FLV bytes of the file, with FFmpeg's own CPU time (user + system,
// from wait4). Args: packet size in bytes.
std::filesystem::path ffmpeg_input(size_t size);

void BM_FFmpegPublish(benchmark::State &state)
{
	const size_t size = static_cast<size_t>(state.range(0));
	const std::filesystem::path input = ffmpeg_input(size);
	if (input.empty()) {
		state.SkipWithError("no FFmpeg input (is the ffmpeg tool installed?)");
		return;
	}
	const uint64_t file_bytes = std::filesystem::file_size(input);
	uint64_t bytes = 0;
	double cpu = 0, wall = 0;
	int run = 0;
	for (auto _ : state) {
		std::string url = nginx->url() + "/ffmpeg" + std::to_string(run++);
		uint64_t t0 = os_gettime_ns();
		pid_t pid = fork();
		if (pid == 0) {
			int null_fd = open("/dev/null", O_WRONLY);
			dup2(null_fd, 1);
			dup2(null_fd, 2);
			execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-i",
			       input.c_str(), "-c", "copy", "-f", "flv", url.c_str(),
			       static_cast<char *>(nullptr));
			_exit(127);
		}
		int status = 0;
		struct rusage usage {};
		if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
		    WEXITSTATUS(status) != 0) {
			state.SkipWithError("ffmpeg failed");
			break;
		}
		double seconds = static_cast<double>(os_gettime_ns() - t0) / 1e9;
		cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
		       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
		bytes += file_bytes;
		wall += seconds;
		state.SetIterationTime(seconds);
	}
	report_rate(state, bytes, wall, cpu);
	state.SetLabel("nginx, FFmpeg -c copy -f flv");
}

BENCHMARK(BM_FFmpegPublish)->Apply(anchor_rows);

quarn::support::TempDir *ffmpeg_dir = nullptr;

void append_tag(std::vector<uint8_t> &out, uint8_t type, uint32_t timestamp,
		const std::vector<uint8_t> &body)
{
	size_t start = out.size();
	uint32_t n = static_cast<uint32_t>(body.size());
	out.insert(out.end(), {type, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n),
			       uint8_t(timestamp >> 16), uint8_t(timestamp >> 8),
			       uint8_t(timestamp), uint8_t(timestamp >> 24), 0, 0, 0});
	out.insert(out.end(), body.begin(), body.end());
	uint32_t tag = static_cast<uint32_t>(out.size() - start);
	out.insert(out.end(),
		   {uint8_t(tag >> 24), uint8_t(tag >> 16), uint8_t(tag >> 8), uint8_t(tag)});
}

std::filesystem::path ffmpeg_input(size_t size)
{
	auto path = ffmpeg_dir->path() / ("input_" + std::to_string(size) + ".flv");
	if (std::filesystem::exists(path))
		return path;
	auto seed = ffmpeg_dir->path() / "x264.flv";
	if (!std::filesystem::exists(seed)) {
		std::string command =
			"ffmpeg -nostdin -loglevel error -f lavfi -i color=s=64x64:r=60 "
			"-frames:v 1 -c:v libx264 -f flv '" +
			seed.string() + "'";
		if (std::system(command.c_str()) != 0)
			return {};
	}
	auto flv = quarn::support::read_flv_file(seed);
	std::vector<uint8_t> sequence, picture;
	for (const auto *tag : flv.of_type(quarn::support::FlvTag::kVideo)) {
		if (tag->body.size() > 5 && tag->body[1] == 0 && sequence.empty())
			sequence = tag->body;
		else if (tag->body.size() > 5 && tag->body[1] == 1 && picture.empty())
			picture.assign(tag->body.begin() + 5, tag->body.end());
	}
	if (sequence.empty() || picture.empty() || picture.size() + 5 + 4 + 1 > size)
		return {};

	// A key frame, an AVC NAL unit packet, composition time 0.
	std::vector<uint8_t> body;
	body.reserve(size);
	for (uint8_t b : {0x17, 1, 0, 0, 0})
		body.push_back(b);
	body.insert(body.end(), picture.begin(), picture.end());
	uint32_t filler = static_cast<uint32_t>(size - body.size() - 4);
	body.insert(body.end(), {uint8_t(filler >> 24), uint8_t(filler >> 16), uint8_t(filler >> 8),
				 uint8_t(filler), 0x0c});
	uint32_t x = 12345;
	while (body.size() < size) {
		x = x * 1103515245u + 12345u;
		body.push_back(static_cast<uint8_t>(x >> 24));
	}

	std::vector<uint8_t> out = {'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0};
	append_tag(out, quarn::support::FlvTag::kVideo, 0, sequence);
	const size_t frames = std::max<size_t>(1, (size_t(128) << 20) / size);
	for (size_t i = 0; i < frames; i++)
		append_tag(out, quarn::support::FlvTag::kVideo,
			   static_cast<uint32_t>(static_cast<int64_t>(i) * kFrameUsec / 1000),
			   body);
	std::FILE *f = std::fopen(path.c_str(), "wb");
	if (!f)
		return {};
	bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
	ok = std::fclose(f) == 0 && ok;
	return ok ? path : std::filesystem::path{};
}

// The console's rows, and at the end the figure the socket loop is held to:
// its CPU per GB over the direct path's, per sink and packet size, from the
// medians when repeated.
class SocketLoopRatioReporter : public benchmark::ConsoleReporter {
public:
	// The rows as the library's own reporter prints them to a file or pipe:
	// no colours, counters as name=value.
	SocketLoopRatioReporter() : ConsoleReporter(OO_None) {}

	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &run : runs) {
			if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
				continue;
			// "BM_OutputPacketPath/sink:1/socket_loop:0/packet:16384/min_time:..."
			std::string name = run.benchmark_name();
			if (name.rfind("BM_OutputPacketPath/", 0) != 0)
				continue;
			auto cpu = run.counters.find("CPU_s_per_GB");
			size_t loop = name.find("/socket_loop:");
			if (cpu == run.counters.end() || loop == std::string::npos)
				continue;
			bool socket_loop = name.compare(loop, 14, "/socket_loop:1") == 0;
			std::string key = name.substr(0, loop) +
					  name.substr(loop + 14, name.find("/min_time") - loop - 14);
			(socket_loop ? m_loop : m_direct)[key] = cpu->second.value;
		}
	}

	void Finalize() override
	{
		ConsoleReporter::Finalize();
		for (const auto &[key, loop] : m_loop) {
			auto direct = m_direct.find(key);
			if (direct != m_direct.end() && direct->second > 0)
				GetOutputStream()
					<< "socket loop / direct CPU per GB, "
					<< key.substr(key.find('/') + 1) << ": " << std::fixed
					<< std::setprecision(2) << loop / direct->second << "\n";
		}
	}

private:
	std::map<std::string, double> m_loop, m_direct;
};

} // namespace

int main(int argc, char **argv)
{
	// The sink forks before libobs starts any thread.
	quarn::bench::DiscardSinkProcess discard;
	sink = &discard;
	quarn::bench::DiscardSinkProcess raw_discard(quarn::bench::DiscardSinkOptions{.raw = true});
	raw_sink = &raw_discard;
	quarn::support::TempDir ffmpeg_temp("output-path-ffmpeg");
	ffmpeg_dir = &ffmpeg_temp;

	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;

	quarn::support::NginxRtmpOptions nginx_options;
	nginx_options.record = false;
	quarn::support::NginxRtmp server(nginx_options);
	nginx = &server;

	quarn::host::Host obs_host;
	if (!quarn::bench::start_bench_host(obs_host))
		return 1;
	host = &obs_host;
	quarn::test::register_linked_output(kBenchOutputId, "RTMP output (benchmark)");

	SocketLoopRatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	obs_host.shutdown();
	return 0;
}
