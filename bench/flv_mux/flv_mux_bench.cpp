// Packaging cost of one video packet into an FLV tag, at typical HEVC frame
// sizes: a small inter frame, a typical frame and a large keyframe.
#include <benchmark/benchmark.h>

#include <util/bmem.h>

#include <vector>

#include "flv_mux.h"

namespace {

void BM_FlvMuxVideoPacket(benchmark::State &state)
{
	std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
	for (size_t i = 0; i < data.size(); i++)
		data[i] = static_cast<uint8_t>(i * 31 + 7);

	encoder_packet packet{};
	packet.data = data.data();
	packet.size = data.size();
	packet.type = OBS_ENCODER_VIDEO;
	packet.timebase_num = 1;
	packet.timebase_den = 90000;
	packet.keyframe = true;

	int64_t frame = 0;
	for (auto _ : state) {
		packet.dts = frame * 3003;
		packet.pts = packet.dts + 3003;
		uint8_t *out;
		size_t size;
		flv_mux_packet(&packet, 0, &out, &size, false);
		benchmark::DoNotOptimize(out);
		benchmark::ClobberMemory();
		bfree(out);
		frame++;
	}
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_FlvMuxVideoPacket)->Arg(1024)->Arg(30 * 1024)->Arg(300 * 1024);

void BM_FlvMuxMetadataBody(benchmark::State &state)
{
	flv_stream_facts facts{true, 1280, 720, 2500, 30, 160, 48000, 2};
	uint8_t buf[FLV_METADATA_BUFFER_SIZE];
	for (auto _ : state) {
		size_t n = flv_write_onmetadata_body(&facts, buf, sizeof(buf));
		benchmark::DoNotOptimize(n);
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FlvMuxMetadataBody);

} // namespace

BENCHMARK_MAIN();
