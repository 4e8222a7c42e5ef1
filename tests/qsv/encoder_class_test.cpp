// QsvHevcEncoder driven directly with a libobs encoder handle: frame copy
// into the surfaces, the DTS rule with B-frames, re-opening, and refusing
// to encode after a failed re-open.
#include "mfx_test_support.h"
#include "qsv_encoder_peek.h"

#include "tests/support/blog_capture.h"
#include "tests/support/host_environment.h"
#include "render_node.h"
#include "tools/support/hevc_decoder.h"
#include "tests/support/psnr.h"
#include "tests/support/scoped_env.h"
#include "tools/support/temp_dir.h"
#include "va_display_double.h"

#include <gtest/gtest.h>

#include <media-io/video-io.h>
#include <obs.h>

#include <fstream>
#include <map>
#include <memory>

namespace quarn::qsvtest {
namespace {

test::HostEnvironment *env = [] {
	host::HostConfig config;
	config.width = 640;
	config.height = 360;
	config.modules = {host::Module::Qsv};
	return test::install_host_environment(config);
}();

// A libobs encoder handle on a video output of our own frame rate and size;
// the encoder type's own instance is never created.
class EncoderHandle {
public:
	EncoderHandle(uint32_t width, uint32_t height, uint32_t fps_num, uint32_t fps_den)
	{
		struct video_output_info voi = {};
		voi.name = "qsv class test";
		voi.format = VIDEO_FORMAT_NV12;
		voi.fps_num = fps_num;
		voi.fps_den = fps_den;
		voi.width = width;
		voi.height = height;
		voi.cache_size = 4;
		voi.colorspace = VIDEO_CS_709;
		voi.range = VIDEO_RANGE_PARTIAL;
		EXPECT_EQ(video_output_open(&m_video, &voi), VIDEO_OUTPUT_SUCCESS);
		m_encoder =
			obs_video_encoder_create("obs_quarn_qsv11", "class test", nullptr, nullptr);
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

class Settings {
public:
	Settings() : m_data(obs_encoder_defaults("obs_quarn_qsv11"))
	{
		obs_data_set_string(m_data, "target_usage", "speed");
	}
	~Settings() { obs_data_release(m_data); }
	operator obs_data_t *() const { return m_data; }

private:
	obs_data_t *m_data;
};

// An NV12 host frame of the moving pattern with rows `stride` bytes apart.
struct HostFrame {
	HostFrame(int width, int height, int index, int stride)
	{
		support::YuvFrame pic = support::make_moving_pattern(width, height, index);
		std::vector<uint8_t> nv12 = pic.nv12();
		y.assign(size_t(stride) * height, 0xEE);
		uv.assign(size_t(stride) * height / 2, 0xEE);
		for (int row = 0; row < height; row++)
			memcpy(&y[size_t(row) * stride], &nv12[size_t(row) * width], width);
		for (int row = 0; row < height / 2; row++)
			memcpy(&uv[size_t(row) * stride],
			       &nv12[size_t(width) * height + size_t(row) * width], width);
		frame.data[0] = y.data();
		frame.data[1] = uv.data();
		frame.linesize[0] = frame.linesize[1] = uint32_t(stride);
	}
	std::vector<uint8_t> y, uv;
	struct encoder_frame frame = {};
};

struct Packet {
	std::vector<uint8_t> data;
	int64_t pts, dts;
	bool keyframe;
};

// Encodes frames [first, first + count) of the pattern; pts = index * step.
std::vector<Packet> Encode(QsvHevcEncoder &enc, int width, int height, int first, int count,
			   int64_t step, int stride = 0)
{
	std::vector<Packet> out;
	for (int i = first; i < first + count; i++) {
		HostFrame host(width, height, i, stride ? stride : width);
		host.frame.pts = i * step;
		struct encoder_packet packet = {};
		bool received = false;
		EXPECT_TRUE(enc.EncodeFrame(&host.frame, &packet, &received)) << "frame " << i;
		if (received)
			out.push_back({std::vector<uint8_t>(packet.data, packet.data + packet.size),
				       packet.pts, packet.dts, packet.keyframe});
	}
	return out;
}

std::vector<uint8_t> ExtraData(const QsvHevcEncoder &enc)
{
	return QsvHevcEncoderPeek(enc).ExtraDataBytes();
}

TEST(QsvHevcEncoderClass, CopiesFramesOfAnUnalignedSizeHonouringBothPitches)
{
	EncoderHandle handle(1366, 768, 30, 1);
	ASSERT_EQ(obs_encoder_get_width(handle), 1366u);
	Settings settings;
	QsvHevcEncoder enc(handle);
	QsvHevcEncoderPeek peek(enc);
	ASSERT_TRUE(enc.Open(settings));

	const mfxFrameInfo &fi = peek.VideoParams().mfx.FrameInfo;
	EXPECT_EQ(fi.Width, 1376);
	EXPECT_EQ(fi.Height, 768);
	EXPECT_EQ(fi.CropW, 1366);
	EXPECT_EQ(fi.CropH, 768);
	ASSERT_GT(peek.AllocResponse().NumFrameActual, 0);
	for (mfxU16 i = 0; i < peek.AllocResponse().NumFrameActual; i++) {
		const mfxFrameSurface1 &s = peek.SurfacePool()[i];
		EXPECT_EQ(s.Data.Pitch, 1376) << "the allocator's pitch";
		EXPECT_NE(s.Data.Y, nullptr);
		EXPECT_EQ(s.Data.UV, s.Data.Y + 1376 * 768);
		EXPECT_EQ(s.Info.CropW, 1366);
	}

	// Host rows wider than the picture: only the picture is copied.
	std::vector<Packet> packets = Encode(enc, 1366, 768, 0, 3, 1, 1408);
	ASSERT_EQ(packets.size(), 3u);
	support::HevcDecoder decoder(ExtraData(enc));
	for (const Packet &p : packets)
		decoder.decode(p.data, p.pts, p.dts);
	decoder.flush();
	ASSERT_EQ(decoder.frames().size(), 3u);
	for (const support::YuvFrame &frame : decoder.frames()) {
		ASSERT_EQ(frame.width, 1366);
		ASSERT_EQ(frame.height, 768);
		support::Psnr psnr = support::psnr(
			frame, support::make_moving_pattern(1366, 768, int(frame.pts)));
		EXPECT_GT(psnr.y, 35.0);
		EXPECT_GT(psnr.u, 35.0);
		EXPECT_GT(psnr.v, 35.0);
	}
}

TEST(QsvHevcEncoderClass, FirstDtsLeadsByTheUserBFramesAndRestartsOnReopen)
{
	EncoderHandle handle(320, 240, 30000, 1001);
	Settings settings;
	obs_data_set_int(settings, "bf", 3);
	QsvHevcEncoder enc(handle);
	QsvHevcEncoderPeek peek(enc);
	uint8_t *handed_out = nullptr;
	size_t handed_out_size = 0;
	std::vector<uint8_t> handed_out_copy;
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE("open " + std::to_string(round + 1));
		test::BlogCapture log;
		ASSERT_TRUE(enc.Open(settings));
		if (handed_out) {
			// Extra data handed out before the re-open is still readable
			// after it (the sanitizer build checks the memory).
			EXPECT_EQ(std::vector<uint8_t>(handed_out, handed_out + handed_out_size),
				  handed_out_copy);
		}
		enc.GetExtraData(&handed_out, &handed_out_size);
		handed_out_copy.assign(handed_out, handed_out + handed_out_size);
		EXPECT_EQ(peek.BFrameCount(), 3);
		EXPECT_EQ(peek.VideoParams().mfx.GopRefDist, 4);
		EXPECT_EQ(peek.PacketCount(), 0u);

		// Pictures the SDK holds back give no packet and one error line
		// each, then every frame gives one packet.
		const int frames = 30;
		int first = round * frames;
		std::vector<Packet> packets = Encode(enc, 320, 240, first, frames, 1001);
		int held =
			log.count("[quarn qsv hevc encoder:] m_pmfxENC->EncodeFrameAsync failed");
		EXPECT_GT(held, 0);
		EXPECT_EQ(int(packets.size()), frames - held);
		EXPECT_FALSE(log.contains("GetFreeSurface failed"))
			<< "the pool covers the held frames";
		ASSERT_FALSE(packets.empty());

		EXPECT_EQ(packets[0].pts, first * 1001);
		EXPECT_EQ(packets[0].dts, packets[0].pts - 3003);
		EXPECT_TRUE(packets[0].keyframe);
		for (size_t i = 1; i < packets.size(); i++) {
			EXPECT_EQ(packets[i].dts, packets[0].dts + int64_t(i) * 1001);
			EXPECT_LE(packets[i].dts, packets[i].pts);
		}
	}
}

// The SDK's frame type does not say whether a picture is a random access
// point: a runtime may code an I frame between IDR frames as a CRA picture
// (open GOPs) or as a plain intra picture that later pictures see past
// (QUARN_MFX_INTRA_CODING=trail); it reports MFX_FRAMETYPE_I for both.
// Either way the keyframes are exactly the IRAP pictures of the bitstream.
TEST(QsvHevcEncoderClass, KeyframesAreTheRandomAccessPointsWhateverTheFrameType)
{
	for (std::string coding : {"cra", "trail"}) {
		SCOPED_TRACE(coding);
		const bool trail = coding == "trail";
		support::ScopedEnv intra_coding("QUARN_MFX_INTRA_CODING", coding);
		EncoderHandle handle(320, 240, 30, 1);
		Settings settings;
		obs_data_set_int(settings, "keyint_sec", 1);
		QsvHevcEncoder enc(handle);
		ASSERT_TRUE(enc.Open(settings));
		// An I frame every 30 frames, every second one IDR: 0, 30, 60.
		std::vector<Packet> packets = Encode(enc, 320, 240, 0, 75, 1);
		ASSERT_EQ(packets.size(), 75u);
		int idr = 0, cra = 0, plain_intra = 0;
		for (const Packet &p : packets) {
			int type = support::first_vcl_type(p.data);
			bool irap = support::hevc::is_irap(type);
			EXPECT_EQ(p.keyframe, irap)
				<< "pts " << p.pts << ", NAL unit type " << type;
			idr += type == support::hevc::kIdrWRadl || type == support::hevc::kIdrNLp;
			cra += type == support::hevc::kCra;
			plain_intra += !irap && support::is_intra_only(p.data);
		}
		EXPECT_EQ(idr, 2);
		EXPECT_EQ(cra, trail ? 0 : 1);
		EXPECT_EQ(plain_intra, trail ? 1 : 0);

		support::HevcDecoder decoder(ExtraData(enc));
		for (const Packet &p : packets)
			decoder.decode(p.data, p.pts, p.dts);
		decoder.flush();
		EXPECT_EQ(decoder.errors(), 0) << decoder.last_error();
		EXPECT_EQ(decoder.frames().size(), packets.size());
	}
}

TEST(QsvHevcEncoderClass, RefusesToEncodeAfterAFailedReopenUntilTheNextOpen)
{
	EncoderHandle handle(320, 240, 30, 1);
	Settings settings;
	QsvHevcEncoder enc(handle);
	QsvHevcEncoderPeek peek(enc);
	ASSERT_TRUE(enc.Open(settings));
	EXPECT_EQ(Encode(enc, 320, 240, 0, 2, 1).size(), 2u);
	std::vector<uint8_t> extra = ExtraData(enc);
	EXPECT_FALSE(extra.empty());

	obs_data_set_string(settings, "rate_control", "LA");
	test::BlogCapture log;
	EXPECT_FALSE(enc.Open(settings));
	EXPECT_FALSE(peek.IsOpen());
	EXPECT_EQ(peek.ExtraData(), nullptr);
	EXPECT_EQ(peek.ExtraDataSize(), 0u);

	testing::internal::CaptureStdout();
	HostFrame host(320, 240, 0, 320);
	struct encoder_packet packet = {};
	bool received = true;
	EXPECT_FALSE(enc.EncodeFrame(&host.frame, &packet, &received));
	EXPECT_FALSE(received);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no wait for a surface";
	EXPECT_FALSE(log.contains("GetFreeSurface failed"));

	obs_data_set_string(settings, "rate_control", "CBR");
	ASSERT_TRUE(enc.Open(settings));
	EXPECT_EQ(ExtraData(enc), extra) << "same settings, same parameter sets";
	std::vector<Packet> packets = Encode(enc, 320, 240, 5, 2, 1);
	ASSERT_EQ(packets.size(), 2u);
	EXPECT_EQ(packets[0].dts, packets[0].pts) << "packet numbering restarted";
	EXPECT_TRUE(packets[0].keyframe);
}

TEST(QsvHevcEncoderClass, IcqOpensWithoutARateControlMethod)
{
	EncoderHandle handle(320, 240, 30, 1);
	Settings settings;
	obs_data_set_string(settings, "rate_control", "ICQ");
	QsvHevcEncoder enc(handle);
	QsvHevcEncoderPeek peek(enc);
	ASSERT_TRUE(enc.Open(settings));
	const mfxInfoMFX &mfx = peek.VideoParams().mfx;
	EXPECT_EQ(mfx.RateControlMethod, 0);
	EXPECT_EQ(mfx.TargetKbps, 0);
	EXPECT_EQ(mfx.MaxKbps, 0);
	EXPECT_EQ(mfx.InitialDelayInKB, 0);
	std::vector<Packet> packets = Encode(enc, 320, 240, 0, 3, 1);
	ASSERT_EQ(packets.size(), 3u);
	EXPECT_TRUE(packets[0].keyframe);
}

// Run once as it is and once with the runtime reporting API 1.7.
TEST(QsvHevcEncoderClass, LoadsThePluginFromApi18AndEncodesWithoutItBefore)
{
	mfxU16 minor = 35;
	if (const char *text = getenv("QUARN_MFX_API_MINOR"))
		minor = mfxU16(atoi(text));
	EncoderHandle handle(320, 240, 30, 1);
	Settings settings;
	QsvHevcEncoder enc(handle);
	QsvHevcEncoderPeek peek(enc);
	testing::internal::CaptureStderr();
	ASSERT_TRUE(enc.Open(settings));
	std::string loader_lines = testing::internal::GetCapturedStderr();
	if (minor >= 8) {
		ASSERT_NE(peek.Plugin(), nullptr);
		EXPECT_NE(loader_lines.find("Plugin was loaded from GUID"), std::string::npos);
	} else {
		EXPECT_EQ(peek.Plugin(), nullptr);
		EXPECT_EQ(loader_lines, "");
	}
	EXPECT_EQ(Encode(enc, 320, 240, 0, 2, 1).size(), 2u);
}

TEST(QsvHevcEncoderClass, ConsecutivePacketsShareThePacketBuffer)
{
	EncoderHandle handle(320, 240, 30, 1);
	Settings settings;
	QsvHevcEncoder enc(handle);
	QsvHevcEncoderPeek peek(enc);
	ASSERT_TRUE(enc.Open(settings));
	HostFrame first(320, 240, 0, 320), second(320, 240, 1, 320);
	struct encoder_packet a = {}, b = {};
	bool received = false;
	ASSERT_TRUE(enc.EncodeFrame(&first.frame, &a, &received));
	ASSERT_TRUE(received);
	std::vector<uint8_t> a_bytes(a.data, a.data + a.size);
	ASSERT_TRUE(enc.EncodeFrame(&second.frame, &b, &received));
	ASSERT_TRUE(received);
	// The IDR picture is the larger one, so the block did not grow: the
	// first packet's bytes are overwritten by the second's.
	EXPECT_LT(b.size, a_bytes.size());
	EXPECT_EQ(a.data, b.data);
	EXPECT_EQ(peek.PacketBuffer().data, b.data);
	EXPECT_EQ(peek.PacketBuffer().size, b.size);
}

// Frames the runtime holds (B-frames: it reorders) keep their surfaces
// locked until it has encoded them; an encoder that wrote the next frame into
// a surface still held would change pictures the runtime has not read yet.
TEST(QsvHevcEncoderClass, FramesTheRuntimeHoldsComeOutAsTheyWereGiven)
{
	EncoderHandle handle(320, 240, 30, 1);
	Settings settings;
	obs_data_set_int(settings, "bf", 2);
	obs_data_set_int(settings, "keyint_sec", 1);
	QsvHevcEncoder enc(handle);
	ASSERT_TRUE(enc.Open(settings));
	std::vector<Packet> packets = Encode(enc, 320, 240, 0, 45, 1);
	ASSERT_GT(packets.size(), 30u);

	support::HevcDecoder decoder(ExtraData(enc));
	for (const Packet &p : packets)
		decoder.decode(p.data, p.pts, p.dts);
	decoder.flush();
	EXPECT_EQ(decoder.errors(), 0) << decoder.last_error();
	ASSERT_EQ(decoder.frames().size(), packets.size());
	for (const support::YuvFrame &frame : decoder.frames()) {
		support::Psnr psnr = support::psnr(
			frame, support::make_moving_pattern(320, 240, int(frame.pts)));
		EXPECT_GT(psnr.y, 35.0) << "frame " << frame.pts << " is not the one given";
	}
}

// Real runtimes answer a successful Init with warnings: when they run part
// of the work in software, or adjusted a parameter. Neither is a failure.
TEST(QsvHevcEncoderClass, InitWarningsOpenTheEncoder)
{
	for (const char *warning : {"partial-acceleration", "incompatible-video-param"}) {
		SCOPED_TRACE(warning);
		support::ScopedEnv init_warning("QUARN_MFX_INIT_WARNING", warning);
		EncoderHandle handle(320, 240, 30, 1);
		Settings settings;
		QsvHevcEncoder enc(handle);
		testing::internal::CaptureStdout();
		test::BlogCapture log;
		bool opened = enc.Open(settings);
		std::string out = testing::internal::GetCapturedStdout();
		ASSERT_TRUE(opened) << log.all();
		EXPECT_EQ(out, std::string(warning) == "partial-acceleration"
				       ? "WARNING: partial acceleration\n"
				       : "");
		EXPECT_EQ(Encode(enc, 320, 240, 0, 3, 1).size(), 3u);
		EXPECT_FALSE(log.contains("failed")) << log.all();
	}
}

// The runtime of older Intel GPUs opens no device of its own: the encoder
// hands it a VA display on the GPU's render node before Query and Init, and
// closes the display only after the session. On this machine the node is a
// file named by QUARN_QSV_RENDER_NODE, the display comes from the test's
// vaGetDisplayDRM and the test VA driver, and the software runtime checks it
// is an initialised VA display.
TEST(QsvVaDisplay, HandsTheRenderNodesDisplayToARuntimeThatNeedsOne)
{
	support::TempDir dir("qsv-va");
	std::string node = (dir.path() / "renderD128").string();
	std::ofstream(node).put('\0');
	support::ScopedEnv legacy("QUARN_MFX_REQUIRE_VA_DISPLAY", "1");
	support::ScopedEnv chosen("QUARN_QSV_RENDER_NODE", node);
	int live_before = std::max(live_va_displays(), 0);

	EncoderHandle handle(320, 240, 30, 1);
	Settings settings;
	{
		QsvHevcEncoder enc(handle);
		test::BlogCapture log;
		ASSERT_TRUE(enc.Open(settings)) << log.all();
		EXPECT_EQ(last_drm_node(), node);
		EXPECT_EQ(live_va_displays(), live_before + 1);
		EXPECT_EQ(Encode(enc, 320, 240, 0, 3, 1).size(), 3u);

		// A re-open (an update) makes a new session with a display of
		// its own; the old one goes with the old session.
		int initialised = initialised_va_displays();
		ASSERT_TRUE(enc.Open(settings)) << log.all();
		EXPECT_EQ(initialised_va_displays(), initialised + 1);
		EXPECT_EQ(live_va_displays(), live_before + 1);
		EXPECT_EQ(Encode(enc, 320, 240, 3, 3, 1).size(), 3u);
	}
	EXPECT_EQ(live_va_displays(), live_before) << "the display outlives its encoder";
}

TEST(QsvVaDisplay, WithoutARenderNodeALegacyRuntimeRefusesTheEncoder)
{
	if (!FindIntelRenderNode().empty())
		GTEST_SKIP() << "this machine has an Intel GPU";
	support::ScopedEnv legacy("QUARN_MFX_REQUIRE_VA_DISPLAY", "1");
	support::ScopedEnv chosen("QUARN_QSV_RENDER_NODE", std::nullopt);
	EncoderHandle handle(320, 240, 30, 1);
	Settings settings;
	QsvHevcEncoder enc(handle);
	test::BlogCapture log;
	EXPECT_FALSE(enc.Open(settings));
	// MFX_ERR_NOT_INITIALIZED: the runtime has no device to work on.
	EXPECT_TRUE(log.contains("[quarn qsv hevc encoder:] m_pmfxENC->Query failed[-8]"))
		<< log.all();
}

} // namespace
} // namespace quarn::qsvtest
