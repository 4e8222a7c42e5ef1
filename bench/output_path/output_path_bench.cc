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

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "discard_sink.h"
#include "rtmp_stream_output.h"
#include "scripted_encoder.h"
#include "stream_rig.h"
#include "support/hevc_fixture.h"
#include "support/nginx_rtmp.h"
#include "test_host.h"

namespace {

constexpr const char *kBenchOutputId = "quarn_bench_rtmp_output";
// Packets waiting in the output's queue while pushing: enough to keep the
// send thread busy, spanning far less than the drop threshold.
constexpr size_t kQueueDepth = 32;
constexpr int64_t kFrameUsec = 16667; // 60 fps

quarn::bench::DiscardSinkProcess *sink = nullptr;
quarn::support::NginxRtmp *nginx = nullptr;
quarn::host::Host *host = nullptr;

// The output's own callbacks, registered under an id of the benchmark so
// that it can call the packet intake directly on its record.
void register_bench_output()
{
	static struct obs_output_info info = {};
	info.id = kBenchOutputId;
	info.flags = OBS_OUTPUT_AV | OBS_OUTPUT_ENCODED | OBS_OUTPUT_SERVICE | OBS_OUTPUT_MULTI_TRACK;
	info.get_name = [](void *) -> const char * { return "RTMP output (benchmark)"; };
	info.create = rtmp_stream_create;
	info.destroy = rtmp_stream_destroy;
	info.start = rtmp_stream_start;
	info.stop = rtmp_stream_stop;
	info.encoded_packet = rtmp_stream_encoded_packet;
	info.get_defaults = rtmp_stream_defaults;
	info.get_total_bytes = rtmp_stream_total_bytes;
	info.get_dropped_frames = rtmp_stream_dropped_frames;
	info.get_congestion = rtmp_stream_congestion;
	info.get_connect_time_ms = rtmp_stream_connect_time;
	info.encoded_video_codecs = "h264";
	info.encoded_audio_codecs = "aac";
	obs_register_output(&info);
}

double process_cpu_seconds()
{
	struct rusage usage;
	getrusage(RUSAGE_SELF, &usage);
	return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
	       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

size_t queued_packets(rtmp_stream_output *stream)
{
	pthread_mutex_lock(&stream->packet_queue_mutex);
	size_t n = stream->packet_queue.size / sizeof(struct encoder_packet);
	pthread_mutex_unlock(&stream->packet_queue_mutex);
	return n;
}

// A started stream on the benchmark output with a silent scripted encoder:
// every video packet comes from the benchmark.
class BenchStream {
public:
	BenchStream(const std::string &url, bool socket_loop)
	{
		auto script = std::make_shared<quarn::host::EncoderScript>();
		script->extra_data = quarn::support::HevcFixture::load().extradata;
		quarn::host::set_encoder_script("bench", script);

		obs_data_t *video = obs_data_create();
		obs_data_set_string(video, "script", "bench");
		obs_data_t *output = obs_data_create();
		obs_data_set_bool(output, "new_socket_loop_enabled", socket_loop);
		obs_data_set_int(output, "drop_threshold_ms", 10000);
		obs_data_set_int(output, "pframe_drop_threshold_ms", 10000);

		quarn::host::RigConfig config;
		config.output_id = kBenchOutputId;
		config.video_encoder_id = quarn::host::kScriptedEncoderId;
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
			throw std::runtime_error("the benchmark stream did not start: " + m_rig.error() + " " +
						 m_rig.last_error());
		m_stream = static_cast<rtmp_stream_output *>(obs_obj_get_data(m_rig.output()));
	}

	~BenchStream()
	{
		m_rig.stop(true);
		m_rig.wait_stopped(10000);
		m_rig.release();
	}

	// Pushes `count` packets of `size` bytes, keeping the queue topped up,
	// and waits until the send thread took the last one.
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
		for (int64_t i = 0; i < count; i++) {
			while (queued_packets(m_stream) >= kQueueDepth)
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

enum Sink { kNginx = 0, kDiscard = 1 };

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
	state.SetBytesProcessed(static_cast<int64_t>(bytes));
	state.counters["MB_per_s"] = wall > 0 ? static_cast<double>(bytes) / 1e6 / wall : 0;
	state.counters["CPU_s_per_GB"] = bytes > 0 ? cpu / (static_cast<double>(bytes) / 1e9) : 0;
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

} // namespace

int main(int argc, char **argv)
{
	// The sink forks before libobs starts any thread.
	quarn::bench::DiscardSinkProcess discard;
	sink = &discard;

	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;

	quarn::support::NginxRtmpOptions nginx_options;
	nginx_options.record = false;
	quarn::support::NginxRtmp server(nginx_options);
	nginx = &server;

	// Silence libobs below warnings: its info lines would drown the table.
	base_set_log_handler(
		[](int level, const char *format, va_list args, void *) {
			if (level <= LOG_WARNING) {
				std::vfprintf(stderr, format, args);
				std::fputc('\n', stderr);
			}
		},
		nullptr);

	quarn::host::Host obs_host;
	quarn::host::HostConfig config;
	config.width = 64;
	config.height = 64;
	config.modules = {};
	if (!obs_host.start(config)) {
		std::fprintf(stderr, "libobs did not start: %s\n", obs_host.error().c_str());
		return 1;
	}
	host = &obs_host;
	register_bench_output();

	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	obs_host.shutdown();
	return 0;
}
