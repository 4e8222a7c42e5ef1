// Throughput of the NVENC HEVC encoder's texture path: the host fills a
// shared NV12 texture and calls encode_texture, the module copies it into
// its pool and submits it to the software NVENC driver (libx265 underneath),
// against libx265 alone with exactly the driver's settings for the same
// configuration, at the same sizes and B-frames, in one run. At the end the
// path's time per frame over libx265's is printed as a ratio, with the IDR
// pictures and the driver's restarts seen, and the same ratio of the CPU
// time every thread of the process spends per frame. Run from the build tree:
//   bin/nvenc_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// (medians of interleaved repetitions are what a shared machine allows to
// compare).
#include "nvenc_test_support.h"

#include "config.h"
#include "hevc_encoder.h"
#include "quarn_d3d11_control.h"
#include "quarn_nvenc_control.h"
#include "tools/support/yuv_frame.h"

#include "common/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

using namespace nvenc_test;

namespace {

constexpr int kFrames = 60; // distinct pattern frames, played in a loop

Module module;

const obs_encoder_info *info()
{
	static bool loaded = [] {
		if (!getenv("QUARN_BUILD_DIR")) {
			auto exe = std::filesystem::read_symlink("/proc/self/exe");
			setenv("QUARN_BUILD_DIR", exe.parent_path().parent_path().c_str(), 1);
		}
		use_stand_ins();
		capture_log();
		std::string error;
		return module.load(&error) && module.info();
	}();
	return loaded ? module.info() : nullptr;
}

// The moving pattern as NV12 (for the texture path) and I420 (for libx265).
struct Clip {
	Clip(uint32_t width, uint32_t height)
	{
		for (int i = 0; i < kFrames; i++) {
			quarn::support::YuvFrame frame =
				quarn::support::make_moving_pattern(int(width), int(height), i);
			nv12.push_back(frame.nv12());
			std::vector<uint8_t> planes = frame.y;
			planes.insert(planes.end(), frame.u.begin(), frame.u.end());
			planes.insert(planes.end(), frame.v.begin(), frame.v.end());
			i420.push_back(std::move(planes));
		}
	}
	std::vector<std::vector<uint8_t>> nv12, i420;
};

constexpr int64_t kKeyintSec = 2; // an IDR every 60 frames at 30 fps

// An instance with the benchmark's settings: preset "hp" (the driver's
// fastest libx265 preset), the default CBR rate control, a keyframe every
// kKeyintSec, the given B-frames.
void configure(EncoderRun &run, int64_t bframes)
{
	obs_data_set_int(run.settings(), "bf", bframes);
	obs_data_set_string(run.settings(), "preset", "hp");
	obs_data_set_int(run.settings(), "keyint_sec", kKeyintSec);
}

// CPU time of every thread of the process: the host's, the module's, the
// driver's worker and libx265's pool.
double process_cpu_ms()
{
	timespec t{};
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
	return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

bool idr(const uint8_t *data, size_t size)
{
	for (int type : nal_types(data, size))
		if (type == 19 || type == 20)
			return true;
	return false;
}

// Frames through the whole texture path per second. Arguments: width,
// height, B-frames.
void BM_EncodeTexture(benchmark::State &state)
{
	if (!info()) {
		state.SkipWithError("module not loaded");
		return;
	}
	uint32_t width = uint32_t(state.range(0)), height = uint32_t(state.range(1));
	Clip clip(width, height);
	EncoderRun run(info(), width, height);
	configure(run, state.range(2));
	if (!run.create()) {
		state.SkipWithError("creation fell back");
		return;
	}
	SharedTexture *texture = run.gpu().make_shared_texture();
	int64_t frame = 0;
	double cpu_start = process_cpu_ms();
	for (auto _ : state) {
		if (!run.submit(*texture, clip.nv12[size_t(frame % kFrames)], frame)) {
			state.SkipWithError("encode failed");
			break;
		}
		frame++;
	}
	state.counters["cpu_ms"] = (process_cpu_ms() - cpu_start) / double(frame ? frame : 1);
	size_t idrs = 0;
	for (const Packet &p : run.packets())
		idrs += idr(p.data.data(), p.data.size());
	quarn_nvenc_record record{};
	quarn_nvenc_get_record(quarn_nvenc_record_count() - 1, &record);
	state.SetItemsProcessed(frame);
	state.counters["packets"] = double(run.packets().size());
	state.counters["idr"] = double(idrs);
	// what the keyframe interval asks for: one IDR per period begun
	int64_t period = kKeyintSec * run.timebase_den / run.timebase_num;
	state.counters["idr_expected"] =
		double((int64_t(run.packets().size()) + period - 1) / period);
	state.counters["early_locks"] = double(record.early_locks);
	state.counters["restarts"] = double(record.restarts);
	state.counters["coded_bf"] = double(record.coded_bframes);
}

// The driver's libx265 settings for the benchmark's configuration: an
// instance is made once to see what the module asks of the driver and what
// the driver makes of it.
bool driver_settings(uint32_t width, uint32_t height, int64_t bframes, hevc_settings *settings,
		     uint32_t *idr_period)
{
	EncoderRun run(info(), width, height);
	configure(run, bframes);
	if (!run.create())
		return false;
	SharedTexture *texture = run.gpu().make_shared_texture();
	Clip clip(width, height);
	run.submit(*texture, clip.nv12[0], 0); // the driver fits its B-frames at the first
	quarn_nvenc_record record{};
	quarn_nvenc_get_record(quarn_nvenc_record_count() - 1, &record);
	record.params.encodeConfig = &record.config;
	if (config_settings(&record.params, &record.config, settings) != NV_ENC_SUCCESS)
		return false;
	settings->bframes = int(record.coded_bframes);
	*idr_period = config_idr_period(&record.config);
	return true;
}

// The picture types the driver decides: IDR pictures at the period, anchors
// between runs of B-frames, P where a run would reach past the next IDR.
hevc_picture_type driver_type(int64_t frame, int bframes, uint32_t idr_period)
{
	uint64_t j = idr_period ? uint64_t(frame) % idr_period : uint64_t(frame);
	if (j == 0)
		return HEVC_PICTURE_IDR;
	uint64_t group = uint64_t(bframes) + 1, position = j % group;
	if (position == 0)
		return HEVC_PICTURE_P;
	uint64_t anchor = j + (group - position);
	return idr_period && anchor >= idr_period ? HEVC_PICTURE_P : HEVC_PICTURE_B;
}

void count_bytes(void *param, const uint8_t *, size_t size, int64_t, enum hevc_picture_type)
{
	*static_cast<size_t *>(param) += size;
}

// libx265 alone with the driver's settings, fed I420 pictures directly.
void BM_X265Alone(benchmark::State &state)
{
	if (!info()) {
		state.SkipWithError("module not loaded");
		return;
	}
	uint32_t width = uint32_t(state.range(0)), height = uint32_t(state.range(1));
	hevc_settings settings;
	uint32_t idr_period = 0;
	if (!driver_settings(width, height, state.range(2), &settings, &idr_period)) {
		state.SkipWithError("no driver settings");
		return;
	}
	Clip clip(width, height);
	hevc_encoder *encoder = hevc_encoder_open(&settings);
	if (!encoder) {
		state.SkipWithError("libx265 refused the settings");
		return;
	}
	int64_t frame = 0;
	size_t bytes = 0;
	double cpu_start = process_cpu_ms();
	for (auto _ : state) {
		if (!hevc_encoder_encode(encoder, clip.i420[size_t(frame % kFrames)].data(), frame,
					 driver_type(frame, settings.bframes, idr_period),
					 count_bytes, &bytes)) {
			state.SkipWithError("encode failed");
			break;
		}
		frame++;
	}
	state.counters["cpu_ms"] = (process_cpu_ms() - cpu_start) / double(frame ? frame : 1);
	hevc_encoder_close(encoder);
	state.SetItemsProcessed(frame);
	state.counters["coded_bf"] = double(settings.bframes);
}

void Cases(benchmark::internal::Benchmark *b)
{
	b->Args({320, 240, 0})
		->Args({320, 240, 2})
		->Args({640, 360, 0})
		->Args({640, 360, 2})
		->Args({1280, 720, 0})
		->Args({1280, 720, 2})
		->Unit(benchmark::kMillisecond)
		->UseRealTime()
		->MinTime(2.0);
}
BENCHMARK(BM_X265Alone)->Apply(Cases);
BENCHMARK(BM_EncodeTexture)->Apply(Cases);

// The host's part alone: staging upload and keyed copy into the shared
// texture (what the module's CopyResource costs is the same copy).
void BM_SharedTextureFill(benchmark::State &state)
{
	uint32_t width = (uint32_t)state.range(0);
	uint32_t height = (uint32_t)state.range(1);
	use_stand_ins();
	HostGpu gpu;
	std::string error;
	if (!gpu.open(width, height, &error)) {
		state.SkipWithError(error.c_str());
		return;
	}
	SharedTexture *texture = gpu.make_shared_texture();
	std::vector<uint8_t> picture = moving_picture(width, height, 0);
	for (auto _ : state) {
		uint64_t key = gpu.fill(*texture, picture);
		texture->key = key;
	}
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(state.iterations() * (int64_t)picture.size());
}
BENCHMARK(BM_SharedTextureFill)
	->Args({640, 360})
	->Args({1920, 1080})
	->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	quarn::bench::RatioReporter reporter(
		"BM_EncodeTexture", "BM_X265Alone",
		"texture path / libx265 alone (width/height/B-frames)", "cpu_ms",
		"CPU of every thread per frame, texture path / libx265 alone");
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
