// Packaging cost of one video packet into an FLV tag, at typical HEVC frame
// sizes (a small inter frame, a typical frame, a large keyframe, and a large
// frame in 16 slices): codec id 12 (the Annex-B bytes copied behind a 5-byte
// header) beside enhanced RTMP (the Annex-B bytes scanned for start codes
// and copied once as 4-byte length-prefixed units) on the same packets.
#include <benchmark/benchmark.h>

#include <util/bmem.h>

#include <random>
#include <vector>

#include "flv_enhanced_video.h"
#include "flv_mux.h"

namespace {

// An Annex-B access unit of about `size` bytes in `units` slice NAL units:
// random payload bytes (coded data looks random), escaped the way an
// encoder escapes them, each unit behind a 4-byte start code.
std::vector<uint8_t> annexb_access_unit(size_t size, int units)
{
	std::mt19937 random(7);
	std::vector<uint8_t> out;
	size_t per_unit = size / static_cast<size_t>(units);
	for (int u = 0; u < units; u++) {
		out.insert(out.end(), {0, 0, 0, 1, 0x02, 0x01});
		int zeros = 0;
		for (size_t i = 0; i < per_unit - 6; i++) {
			uint8_t b = static_cast<uint8_t>(random());
			if (zeros >= 2 && b <= 3) {
				out.push_back(3);
				zeros = 0;
			}
			out.push_back(b);
			zeros = b == 0 ? zeros + 1 : 0;
		}
		out.push_back(0x80); // no unit ends in a zero byte
	}
	return out;
}

using MuxFn = void (*)(const encoder_packet *, int32_t, uint8_t **, size_t *, bool);

void mux_packets(benchmark::State &state, MuxFn mux)
{
	std::vector<uint8_t> data =
		annexb_access_unit(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)));

	encoder_packet packet{};
	packet.data = data.data();
	packet.size = data.size();
	packet.type = OBS_ENCODER_VIDEO;
	packet.timebase_num = 1;
	packet.timebase_den = 90000;
	packet.keyframe = true;

	int64_t frame = 0;
	size_t size = 0;
	for (auto _ : state) {
		packet.dts = frame * 3003;
		packet.pts = packet.dts + 3003;
		uint8_t *out;
		mux(&packet, 0, &out, &size, false);
		benchmark::DoNotOptimize(out);
		benchmark::ClobberMemory();
		bfree(out);
		frame++;
	}
	if (!size)
		state.SkipWithError("no tag was made");
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

void BM_FlvMuxVideoPacket(benchmark::State &state)
{
	mux_packets(state, flv_mux_packet);
}

void BM_FlvMuxEnhancedVideoPacket(benchmark::State &state)
{
	mux_packets(state, flv_mux_enhanced_video);
}

// Args: packet size, slice units per packet.
#define PACKET_SIZES ->Args({1024, 1})->Args({30 * 1024, 1})->Args({300 * 1024, 1})->Args({300 * 1024, 16})
BENCHMARK(BM_FlvMuxVideoPacket) PACKET_SIZES;
BENCHMARK(BM_FlvMuxEnhancedVideoPacket) PACKET_SIZES;

void BM_FlvMuxMetadataBody(benchmark::State &state)
{
	flv_stream_facts facts{true, 1280, 720, 2500, 30, 0, 160, 48000, 2};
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
