// How long a packet takes from the output's intake to its last byte at the
// server, and how long connecting takes.
//
// Latency: a 6 Mbit/s, 60 fps stream of video packets (a keyframe 8 times
// the average size every 2 s) is handed to the output's packet intake in
// real time; each packet carries its intake time, and a discarding server
// (a process of its own, following the chunk stream) reports its arrival
// time minus that stamp for every video message. Figures: p50, p99 and the
// largest, in ms, per send path.
//
// Connecting: from before the TCP connect to the publish answer
// (NetStream.Publish.Start), with the RTMP client alone, to nginx on
// loopback (median of the runs); and against a server whose every answer
// leaves 50 ms after its request came in (a link with that delay: requests
// sent together are answered together), the time divided by that delay:
// the round trips after the TCP connect.
#include <benchmark/benchmark.h>

#include <obs.h>
#include <util/bmem.h>
#include <util/platform.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/bench_host.h"
#include "bench/output_path/discard_sink.h"
#include "host/host.h"
#include "host/stream_rig.h"
#include "rtmp_client.h"
#include "rtmp_stream_output.h"
#include "tests/support/hevc_fixture.h"
#include "tests/support/linked_output.h"
#include "tests/support/scripted_encoder.h"
#include "tests/support/netns.h"
#include "tools/support/nginx_rtmp.h"
#include "tools/throttle-proxy/throttle_proxy.h"

namespace {

constexpr const char *kBenchOutputId = "quarn_latency_rtmp_output";
constexpr int kFps = 60;
constexpr int64_t kBitsPerSecond = 6000000;
constexpr int kKeyframeInterval = 2 * kFps;
constexpr int kKeyframeFactor = 8;
constexpr int kAnswerDelayMs = 50;

quarn::bench::DiscardSinkProcess *latency_sink = nullptr;
quarn::bench::DiscardSinkProcess *delaying_sink = nullptr;
quarn::support::NginxRtmp *nginx = nullptr;

double percentile(std::vector<int64_t> values, double p)
{
	if (values.empty())
		return 0;
	std::sort(values.begin(), values.end());
	size_t at = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
	return static_cast<double>(values[at]) / 1e6;
}

// A real-time stream of the shape above through one send path to a port;
// answers the latencies the sink reported (arrival minus intake, ns), and
// through the pointers, the frames dropped and the drop threshold.
std::vector<int64_t> stream_in_real_time(benchmark::State &state, int path, int seconds, int port,
					 int *dropped, int64_t *drop_threshold_ms);

// Args: send path (0 direct, 1 socket loop, 2 low latency), seconds.
void BM_IntakeToServer(benchmark::State &state)
{
	const int path = static_cast<int>(state.range(0));
	const int seconds = static_cast<int>(state.range(1));
	int dropped = 0;
	int64_t threshold_ms = 0;
	std::vector<int64_t> latencies = stream_in_real_time(
		state, path, seconds, latency_sink->port(), &dropped, &threshold_ms);
	state.counters["p50_ms"] = percentile(latencies, 0.50);
	state.counters["p99_ms"] = percentile(latencies, 0.99);
	state.counters["max_ms"] = percentile(latencies, 1.0);
	state.counters["messages"] = static_cast<double>(latencies.size());
	state.counters["dropped"] = dropped;
	static const char *names[] = {"direct", "socket loop", "low latency"};
	state.SetLabel(names[path]);
}

// The lag at the server over a link at 60 % of the bitrate: the same stream
// through the throttling proxy (small buffers, as the fault matrix uses
// them) limited to 0.6 × 6 Mbit/s. Lag = arrival minus intake time (the
// intake runs in real time, so this is arrival minus tag time) less the
// run's minimum. The bound it must stay within: the drop threshold, plus
// what the link itself queues (the proxy's kernel buffers, which the
// kernel doubles, and its pipe, at the link rate), plus 0.5 s. Run with
// --in_test_network for the namespace with the Ethernet MTU.
// Args: send path (0 direct, 1 socket loop), seconds.
constexpr int kLinkSocketBuffer = 16384;
constexpr size_t kLinkPipe = 32 * 1024;

void BM_LagAtSixtyPercent(benchmark::State &state)
{
	const int path = static_cast<int>(state.range(0));
	const int seconds = static_cast<int>(state.range(1));
	const uint64_t rate = static_cast<uint64_t>(kBitsPerSecond / 8 * 6 / 10);
	quarn::support::ThrottleProxyOptions options;
	options.upstream_port = latency_sink->port();
	options.socket_buffer_bytes = kLinkSocketBuffer;
	options.pipe_bytes = kLinkPipe;
	quarn::support::ThrottleProxy proxy(options);
	proxy.set_bandwidth(quarn::support::Direction::to_server, rate);

	int dropped = 0;
	int64_t threshold_ms = 0;
	std::vector<int64_t> lags =
		stream_in_real_time(state, path, seconds, proxy.port(), &dropped, &threshold_ms);
	// The sequence header is a video message without a stamp: its value is
	// no time at all.
	std::erase_if(lags, [](int64_t lag) { return lag < 0 || lag > 60 * 1000000000ll; });
	if (lags.empty())
		return;
	int64_t least = *std::min_element(lags.begin(), lags.end());
	for (auto &lag : lags)
		lag -= least;
	double link_ms = 1000.0 * static_cast<double>(4 * kLinkSocketBuffer + kLinkPipe) /
			 static_cast<double>(rate);
	state.counters["lag_p50_ms"] = percentile(lags, 0.50);
	state.counters["lag_p99_ms"] = percentile(lags, 0.99);
	state.counters["lag_max_ms"] = percentile(lags, 1.0);
	state.counters["bound_ms"] = static_cast<double>(threshold_ms) + link_ms + 500.0;
	state.counters["dropped"] = dropped;
	state.counters["messages"] = static_cast<double>(lags.size());
	static const char *names[] = {"direct", "socket loop"};
	state.SetLabel(std::string(names[path]) + (quarn::test::in_test_network()
							   ? ", namespace, MTU 1500"
							   : ", host loopback"));
}

std::vector<int64_t> stream_in_real_time(benchmark::State &state, int path, int seconds, int port,
					 int *dropped, int64_t *drop_threshold_ms)
{

	auto script = std::make_shared<quarn::test::EncoderScript>();
	script->extra_data = quarn::support::HevcFixture::load().extradata;
	quarn::test::set_encoder_script("latency", script);
	obs_data_t *video = obs_data_create();
	obs_data_set_string(video, "script", "latency");
	obs_data_set_int(video, "bitrate", kBitsPerSecond / 1000);
	obs_data_t *output = obs_data_create();
	obs_data_set_bool(output, "new_socket_loop_enabled", path != 0);
	obs_data_set_bool(output, "low_latency_mode_enabled", path == 2);
	quarn::host::RigConfig config;
	config.output_id = kBenchOutputId;
	config.video_encoder_id = quarn::test::kScriptedEncoderId;
	config.video_settings = video;
	config.output_settings = output;
	config.url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live";
	config.key = "latency";
	config.pattern_source = false;
	config.tone_source = false;
	quarn::host::StreamRig rig;
	bool ok = rig.create(config) && rig.start() && rig.wait_started(15000);
	obs_data_release(video);
	obs_data_release(output);
	if (!ok) {
		state.SkipWithError("the stream did not start");
		return {};
	}
	auto *stream = quarn::test::linked_record(rig.output());
	latency_sink->take_latencies();

	const size_t average = static_cast<size_t>(kBitsPerSecond / 8 / kFps);
	const size_t key = average * kKeyframeFactor;
	const size_t other = (average * kKeyframeInterval - key) / (kKeyframeInterval - 1);
	std::vector<uint8_t> payload(key);
	const uint8_t nal[] = {0, 0, 0, 1, 0x02, 0x01};
	std::memcpy(payload.data(), nal, sizeof(nal));
	for (size_t i = 14; i < payload.size(); i++)
		payload[i] = static_cast<uint8_t>(i * 2654435761u >> 24);

	std::vector<int64_t> latencies;
	for (auto _ : state) {
		uint64_t start = os_gettime_ns();
		for (int64_t frame = 0; frame < int64_t(seconds) * kFps; frame++) {
			os_sleepto_ns(start + uint64_t(frame) * 1000000000ull / kFps);
			struct encoder_packet packet = {};
			packet.keyframe = frame % kKeyframeInterval == 0;
			packet.size = packet.keyframe ? key : other;
			packet.type = OBS_ENCODER_VIDEO;
			packet.timebase_num = 1;
			packet.timebase_den = kFps;
			packet.encoder = rig.video_encoder();
			packet.dts = packet.pts = frame;
			packet.dts_usec = frame * 1000000 / kFps;
			packet.priority = packet.drop_priority = packet.keyframe ? 3 : 2;
			long *refs = static_cast<long *>(bmalloc(sizeof(long) + packet.size));
			*refs = 1;
			packet.data = reinterpret_cast<uint8_t *>(refs + 1);
			std::memcpy(packet.data, payload.data(), packet.size);
			// The intake time, where the server looks for it (after the
			// FLV video header and the start code and NAL header).
			int64_t now = static_cast<int64_t>(os_gettime_ns());
			std::memcpy(packet.data + 6, &now, sizeof(now));
			rtmp_stream_encoded_packet(stream, &packet);
			obs_encoder_packet_release(&packet);
		}
		os_sleep_ms(500);
		auto got = latency_sink->take_latencies();
		latencies.insert(latencies.end(), got.begin(), got.end());
	}
	*dropped = obs_output_get_frames_dropped(rig.output());
	obs_data_t *settings = obs_output_get_settings(rig.output());
	*drop_threshold_ms = obs_data_get_int(settings, "drop_threshold_ms");
	obs_data_release(settings);
	rig.stop(true);
	rig.wait_stopped(10000);
	return latencies;
}

BENCHMARK(BM_IntakeToServer)
	->ArgNames({"path", "seconds"})
	->ArgsProduct({{0, 1, 2}, {10}})
	->Iterations(1)
	->Unit(benchmark::kMillisecond);

// One connection with the client alone: from before the TCP connect to the
// publish answer. Answers the seconds, or a negative value on failure.
double connect_once(const std::string &url)
{
	RTMPSession session;
	RTMP_SessionInit(&session);
	std::string key = "connect";
	RTMP_ApplyURL(&session, url.c_str());
	RTMP_SetPublishMode(&session);
	RTMP_AppendStream(&session, key.c_str());
	session.out_chunk_size = 4096;
	session.link.timeout = 10;
	uint64_t t0 = os_gettime_ns();
	bool ok = RTMP_Connect(&session) && RTMP_AwaitStreamStart(&session);
	double seconds = static_cast<double>(os_gettime_ns() - t0) / 1e9;
	RTMP_CloseSession(&session);
	RTMP_ResetLink(&session);
	RTMP_TLS_Release(&session);
	return ok ? seconds : -1;
}

// Args: 0 nginx on loopback, 1 a sink that delays every answer.
void BM_ConnectToPublishStart(benchmark::State &state)
{
	bool delaying = state.range(0) != 0;
	std::string url =
		delaying ? "rtmp://127.0.0.1:" + std::to_string(delaying_sink->port()) + "/live"
			 : nginx->url();
	std::vector<int64_t> times;
	for (auto _ : state) {
		double seconds = connect_once(url);
		if (seconds < 0) {
			state.SkipWithError("connecting failed");
			return;
		}
		times.push_back(static_cast<int64_t>(seconds * 1e9));
		state.SetIterationTime(seconds);
	}
	double median_ms = percentile(times, 0.5);
	state.counters["median_ms"] = median_ms;
	if (delaying)
		state.counters["round_trips"] = median_ms / kAnswerDelayMs;
	state.SetLabel(delaying ? "server answering 50 ms after each request" : "nginx, loopback");
}

BENCHMARK(BM_LagAtSixtyPercent)
	->ArgNames({"path", "seconds"})
	->ArgsProduct({{0, 1}, {20}})
	->Iterations(1)
	->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ConnectToPublishStart)
	->ArgNames({"delaying"})
	->Arg(0)
	->Arg(1)
	->Iterations(20)
	->UseManualTime()
	->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	// --in_test_network: every row in a network namespace of its own whose
	// loopback has an Ethernet MTU (root only), entered before anything
	// forks or starts a thread.
	for (int i = 1; i < argc; i++) {
		if (std::strcmp(argv[i], "--in_test_network") == 0) {
			quarn::test::enter_test_network();
			std::memmove(argv + i, argv + i + 1, sizeof(*argv) * size_t(argc - i));
			argc--;
			break;
		}
	}
	// The sinks fork before libobs starts any thread.
	quarn::bench::DiscardSinkProcess latency({.report_latency = true});
	quarn::bench::DiscardSinkProcess delaying({.answer_delay_ms = kAnswerDelayMs});
	latency_sink = &latency;
	delaying_sink = &delaying;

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
	quarn::test::register_linked_output(kBenchOutputId, "RTMP output (latency)", "h264");

	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	obs_host.shutdown();
	return 0;
}
