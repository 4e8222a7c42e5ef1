// Frames per second of the Quick Sync HEVC encoder's encode path (module
// frame copy, Media SDK dispatcher, software runtime, libx265, packet making)
// against libx265 alone with the same parameters, at the same sizes, in one
// run. At the end the overhead of our layers is printed as a ratio of the
// times per frame.
//
// Run with the runtime on the library search path:
//   LD_LIBRARY_PATH=<build>/platform-lib <build>/bin/qsv_encode_bench
#include "qsv_hevc_encoder.h"

#include "tools/support/yuv_frame.h"
#include "host/host.h"

#include "common/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <media-io/video-io.h>
#include <obs.h>
#include <x265.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kFrames = 60; // distinct pattern frames, played in a loop
constexpr int kKbps = 2500;

struct Size {
	int width, height;
};

// The pattern as NV12 (for the module) and as I420 planes (for libx265).
struct Clip {
	explicit Clip(Size size) : width(size.width), height(size.height)
	{
		for (int i = 0; i < kFrames; i++) {
			quarn::support::YuvFrame frame =
				quarn::support::make_moving_pattern(width, height, i);
			nv12.push_back(frame.nv12());
			i420.push_back(frame);
		}
	}
	int width, height;
	std::vector<std::vector<uint8_t>> nv12;
	std::vector<quarn::support::YuvFrame> i420;
};

// libx265 set up as the runtime sets it up for target usage "speed" and CBR.
x265_param *RuntimeLikeParams(Size size)
{
	x265_param *p = x265_param_alloc();
	x265_param_default_preset(p, "ultrafast", "zerolatency");
	p->logLevel = X265_LOG_ERROR;
	p->sourceWidth = size.width;
	p->sourceHeight = size.height;
	p->fpsNum = 30;
	p->fpsDenom = 1;
	p->internalCsp = X265_CSP_I420;
	p->levelIdc = 41;
	p->frameNumThreads = 1;
	p->lookaheadSlices = 0;
	p->keyframeMax = -1;
	p->keyframeMin = 1;
	p->scenecutThreshold = 0;
	p->bOpenGOP = 1;
	p->bRepeatHeaders = 1;
	p->bEmitInfoSEI = 0;
	p->rc.rateControlMode = X265_RC_ABR;
	p->rc.bitrate = kKbps;
	p->rc.vbvMaxBitrate = kKbps;
	p->rc.vbvBufferSize = kKbps;
	p->rc.bStrictCbr = 1;
	x265_param_apply_profile(p, "main");
	return p;
}

void BM_X265Alone(benchmark::State &state)
{
	Size size{int(state.range(0)), int(state.range(1))};
	Clip clip(size);
	x265_param *param = RuntimeLikeParams(size);
	x265_encoder *encoder = x265_encoder_open(param);
	if (!encoder) {
		state.SkipWithError("libx265 refused the parameters");
		x265_param_free(param);
		return;
	}
	x265_picture in, out;
	x265_picture_init(param, &in);
	x265_picture_init(param, &out);
	int64_t index = 0;
	size_t bytes = 0;
	for (auto _ : state) {
		quarn::support::YuvFrame &frame = clip.i420[size_t(index % kFrames)];
		in.planes[0] = frame.y.data();
		in.planes[1] = frame.u.data();
		in.planes[2] = frame.v.data();
		in.stride[0] = size.width;
		in.stride[1] = in.stride[2] = size.width / 2;
		in.pts = index;
		// An I picture every 90 frames (CRA, open GOPs), as the runtime
		// makes them for the module's default keyframe interval.
		in.sliceType = index == 0 ? X265_TYPE_IDR
					  : (index % 90 == 0 ? X265_TYPE_I : X265_TYPE_AUTO);
		x265_nal *nals = nullptr;
		uint32_t count = 0;
		if (x265_encoder_encode(encoder, &nals, &count, &in, &out) < 0) {
			state.SkipWithError("encode failed");
			break;
		}
		for (uint32_t i = 0; i < count; i++)
			bytes += nals[i].sizeBytes;
		index++;
	}
	state.counters["fps"] = benchmark::Counter(double(index), benchmark::Counter::kIsRate);
	state.counters["kbps"] = double(bytes) * 8 / (double(index) / 30.0) / 1000.0;
	x265_encoder_close(encoder);
	x265_param_free(param);
}

// A libobs encoder handle on a video output of the clip's size.
class EncoderHandle {
public:
	explicit EncoderHandle(Size size)
	{
		struct video_output_info voi = {};
		voi.name = "qsv bench";
		voi.format = VIDEO_FORMAT_NV12;
		voi.fps_num = 30;
		voi.fps_den = 1;
		voi.width = uint32_t(size.width);
		voi.height = uint32_t(size.height);
		voi.cache_size = 4;
		voi.colorspace = VIDEO_CS_709;
		voi.range = VIDEO_RANGE_PARTIAL;
		video_output_open(&m_video, &voi);
		m_encoder = obs_video_encoder_create("obs_quarn_qsv11", "bench", nullptr, nullptr);
		obs_encoder_set_video(m_encoder, m_video);
	}
	~EncoderHandle()
	{
		obs_encoder_release(m_encoder);
		video_output_close(m_video);
	}
	operator obs_encoder_t *() const { return m_encoder; }

private:
	video_t *m_video = nullptr;
	obs_encoder_t *m_encoder = nullptr;
};

void BM_ModuleEncodePath(benchmark::State &state)
{
	Size size{int(state.range(0)), int(state.range(1))};
	Clip clip(size);
	EncoderHandle handle(size);
	obs_data_t *settings = obs_encoder_defaults("obs_quarn_qsv11");
	obs_data_set_string(settings, "target_usage", "speed");
	obs_data_set_int(settings, "bitrate", kKbps);
	QsvHevcEncoder encoder(handle);
	bool opened = encoder.Open(settings);
	obs_data_release(settings);
	if (!opened) {
		state.SkipWithError(
			"the encoder did not open (is the runtime on the search path?)");
		return;
	}
	int64_t index = 0;
	size_t bytes = 0;
	struct encoder_frame frame = {};
	for (auto _ : state) {
		std::vector<uint8_t> &nv12 = clip.nv12[size_t(index % kFrames)];
		frame.data[0] = nv12.data();
		frame.data[1] = nv12.data() + size_t(size.width) * size.height;
		frame.linesize[0] = frame.linesize[1] = uint32_t(size.width);
		frame.pts = index;
		struct encoder_packet packet = {};
		bool received = false;
		if (!encoder.EncodeFrame(&frame, &packet, &received)) {
			state.SkipWithError("encode failed");
			break;
		}
		if (received)
			bytes += packet.size;
		index++;
	}
	state.counters["fps"] = benchmark::Counter(double(index), benchmark::Counter::kIsRate);
	state.counters["kbps"] = double(bytes) * 8 / (double(index) / 30.0) / 1000.0;
}

void Sizes(benchmark::internal::Benchmark *b)
{
	b->Args({640, 360})
		->Args({1280, 720})
		->Unit(benchmark::kMillisecond)
		->UseRealTime()
		->MinTime(3.0);
}

BENCHMARK(BM_X265Alone)->Apply(Sizes);
BENCHMARK(BM_ModuleEncodePath)->Apply(Sizes);

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	quarn::host::Host host;
	quarn::host::HostConfig config;
	config.modules = {quarn::host::Module::Qsv};
	if (!host.start(config)) {
		fprintf(stderr, "cannot start the libobs host: %s\n", host.error().c_str());
		return 1;
	}
	quarn::bench::RatioReporter reporter("BM_ModuleEncodePath", "BM_X265Alone",
					     "module encode path / libx265 alone (width/height)");
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	host.shutdown();
	return 0;
}
