// Encodes the moving test pattern with libx265 and writes the HEVC fixture
// (tests/data/hevc_320x240). Run by hand when the fixture must change:
//   make_hevc_fixture [out-dir] [frames]
// Closed GOPs with an IDR every 45 frames (1.5 s at 30 fps), two B-frames
// between P-frames in a fixed pattern with a B-pyramid (one referenced and
// one disposable B-frame each), 300 kbit/s ABR; no info SEI, parameter sets
// only in the extra data.
#include "tests/support/hevc_fixture.h"
#include "tests/support/hevc_nal.h"
#include "tools/support/yuv_frame.h"

#include <x265.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace quarn::support;

namespace {

constexpr int kWidth = 320, kHeight = 240, kFps = 30, kKeyint = 45;

std::vector<uint8_t> concat(const x265_nal *nals, uint32_t count)
{
	std::vector<uint8_t> out;
	for (uint32_t i = 0; i < count; ++i)
		out.insert(out.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
	return out;
}

char slice_char(int type)
{
	switch (type) {
	case X265_TYPE_IDR:
		return 'I';
	case X265_TYPE_I:
		return 'i';
	case X265_TYPE_P:
		return 'P';
	case X265_TYPE_BREF:
		return 'B';
	case X265_TYPE_B:
		return 'b';
	default:
		return '?';
	}
}

void add_packet(HevcFixture &f, const x265_nal *nals, uint32_t count, const x265_picture &out)
{
	HevcPacket p;
	p.data = concat(nals, count);
	p.pts = out.pts;
	p.dts = out.dts;
	p.keyframe = out.sliceType == X265_TYPE_IDR;
	p.priority = hevc_packet_priority(p.data.data(), p.data.size());
	p.slice_type = slice_char(out.sliceType);
	f.packets.push_back(std::move(p));
}

} // namespace

int main(int argc, char **argv)
{
	const std::string dir = argc > 1 ? argv[1] : HevcFixture::default_dir().string();
	const int frames = argc > 2 ? std::atoi(argv[2]) : 120;

	x265_param *param = x265_param_alloc();
	if (x265_param_default_preset(param, "medium", nullptr) != 0)
		return 1;
	param->sourceWidth = kWidth;
	param->sourceHeight = kHeight;
	param->fpsNum = kFps;
	param->fpsDenom = 1;
	param->internalCsp = X265_CSP_I420;
	param->keyframeMax = kKeyint;
	param->keyframeMin = kKeyint;
	param->scenecutThreshold = 0;
	param->bOpenGOP = 0;
	param->bframes = 2;
	param->bBPyramid = 1;
	param->bFrameAdaptive = X265_B_ADAPT_NONE; // a fixed P b B b pattern
	param->bRepeatHeaders = 0;
	param->bAnnexB = 1;
	param->bEmitInfoSEI = 0;
	param->rc.rateControlMode = X265_RC_ABR;
	param->rc.bitrate = 300;
	param->logLevel = X265_LOG_WARNING;

	x265_encoder *enc = x265_encoder_open(param);
	if (!enc) {
		std::fprintf(stderr, "x265_encoder_open failed\n");
		return 1;
	}
	HevcFixture f;
	f.width = kWidth;
	f.height = kHeight;
	f.fps_num = kFps;
	f.fps_den = 1;
	x265_nal *nals = nullptr;
	uint32_t count = 0;
	x265_encoder_headers(enc, &nals, &count);
	f.extradata = concat(nals, count);

	x265_picture *in = x265_picture_alloc();
	x265_picture out;
	x265_picture_init(param, in);
	x265_picture_init(param, &out);
	for (int i = 0; i < frames; ++i) {
		YuvFrame frame = make_moving_pattern(kWidth, kHeight, i);
		in->planes[0] = frame.y.data();
		in->planes[1] = frame.u.data();
		in->planes[2] = frame.v.data();
		in->stride[0] = kWidth;
		in->stride[1] = in->stride[2] = frame.chroma_width();
		in->pts = i;
		if (x265_encoder_encode(enc, &nals, &count, in, &out) < 0)
			return 1;
		if (count)
			add_packet(f, nals, count, out);
	}
	while (x265_encoder_encode(enc, &nals, &count, nullptr, &out) > 0)
		add_packet(f, nals, count, out);
	x265_picture_free(in);
	x265_encoder_close(enc);
	x265_param_free(param);

	f.save(dir);
	size_t total = f.extradata.size();
	for (const auto &p : f.packets)
		total += p.data.size();
	std::printf("%zu packets, %zu bytes, written to %s\n", f.packets.size(), total,
		    dir.c_str());
	return 0;
}
