// Throughput of the NVENC HEVC encoder's texture path: the host fills a
// shared NV12 texture and calls encode_texture, the module copies it into
// its pool and submits it to the software NVENC driver (libx265 underneath).
// Run from the build tree: bin/nvenc_bench.
#include "nvenc_test_support.h"

#include "quarn_d3d11_control.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

using namespace nvenc_test;

namespace {

Module module;

const obs_encoder_info *info()
{
	static bool loaded = [] {
		if (!getenv("QUARN_BUILD_DIR")) {
			auto exe =
				std::filesystem::read_symlink("/proc/self/exe");
			setenv("QUARN_BUILD_DIR",
			       exe.parent_path().parent_path().c_str(), 1);
		}
		use_stand_ins();
		capture_log();
		std::string error;
		return module.load(&error) && module.info();
	}();
	return loaded ? module.info() : nullptr;
}

// Frames through the whole texture path per second. Arguments: width,
// height, B-frames; preset "hp" (the fastest libx265 settings).
void BM_EncodeTexture(benchmark::State &state)
{
	if (!info()) {
		state.SkipWithError("module not loaded");
		return;
	}
	uint32_t width = (uint32_t)state.range(0);
	uint32_t height = (uint32_t)state.range(1);
	EncoderRun run(info(), width, height);
	obs_data_set_int(run.settings(), "bf", state.range(2));
	obs_data_set_string(run.settings(), "preset", "hp");
	if (!run.create()) {
		state.SkipWithError("creation fell back");
		return;
	}
	SharedTexture *texture = run.gpu().make_shared_texture();
	std::vector<std::vector<uint8_t>> pictures;
	for (int i = 0; i < 8; i++)
		pictures.push_back(moving_picture(width, height, i));

	int64_t frame = 0;
	for (auto _ : state) {
		if (!run.submit(*texture, pictures[(size_t)frame % 8], frame)) {
			state.SkipWithError("encode failed");
			break;
		}
		frame++;
	}
	state.SetItemsProcessed(frame);
	state.counters["packets"] = (double)run.packets().size();
}
BENCHMARK(BM_EncodeTexture)
	->Args({320, 240, 0})
	->Args({320, 240, 2})
	->Args({640, 360, 0})
	->Args({640, 360, 2})
	->Args({1280, 720, 0})
	->Unit(benchmark::kMillisecond)
	->UseRealTime();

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

BENCHMARK_MAIN();
