// What drawing the test pattern into a frame costs the memory path, per
// frame, at the streamer's sizes and in both pixel formats. The frames
// drawn into take turns, eight of them, as a video output's do: more than
// a cache holds, so every frame is written to memory.
#include <benchmark/benchmark.h>

#include "host/test_pattern.h"

#include <vector>

namespace {

void BM_DrawPattern(benchmark::State &state)
{
	const uint32_t width = static_cast<uint32_t>(state.range(0));
	const uint32_t height = static_cast<uint32_t>(state.range(1));
	const bool nv12 = state.range(2) != 0;
	quarn::host::TestPattern pattern(width, height, true);
	const size_t luma = size_t(width) * height;
	std::vector<std::vector<uint8_t>> frames(8, std::vector<uint8_t>(luma * 3 / 2));
	std::vector<quarn::host::FramePlanes> planes(frames.size());
	for (size_t i = 0; i < frames.size(); i++) {
		planes[i].layout = nv12 ? quarn::host::FramePlanes::Layout::NV12
					: quarn::host::FramePlanes::Layout::I420;
		planes[i].data[0] = frames[i].data();
		planes[i].data[1] = frames[i].data() + luma;
		planes[i].data[2] = frames[i].data() + luma + luma / 4;
		planes[i].linesize[0] = width;
		planes[i].linesize[1] = planes[i].linesize[2] = nv12 ? width : width / 2;
	}
	uint64_t index = 0;
	for (auto _ : state) {
		const size_t turn = index % frames.size();
		pattern.draw(index, index % 30 < 15, planes[turn]);
		benchmark::DoNotOptimize(frames[turn].data());
		index++;
	}
	state.SetLabel(std::to_string(width) + "x" + std::to_string(height) +
		       (nv12 ? " NV12" : " I420"));
}

BENCHMARK(BM_DrawPattern)
	->ArgNames({"width", "height", "nv12"})
	->Args({1280, 720, 1})
	->Args({1280, 720, 0})
	->Args({1920, 1080, 1})
	->Args({1920, 1080, 0})
	->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
