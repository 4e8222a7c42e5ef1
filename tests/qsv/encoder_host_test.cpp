// The Quick Sync HEVC encoder inside the libobs host, with the software
// runtime on the library search path: registration, encoding through the
// real video pipeline, B-frames, re-opening on update.
#include "mfx_test_support.h"
#include "tests/support/packet_capture.h"

#include "tests/support/blog_capture.h"
#include "tests/support/host_environment.h"
#include "tools/support/hevc_decoder.h"
#include "tests/support/hevc_nal.h"
#include "tests/support/psnr.h"
#include "host/test_pattern.h"

#include <gtest/gtest.h>

#include <obs.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

namespace quarn::qsvtest {
namespace {

constexpr const char *kEncoderId = "obs_quarn_qsv11";

test::HostEnvironment *env = [] {
	host::HostConfig config;
	config.width = 1280;
	config.height = 720;
	config.fps_num = 30;
	config.fps_den = 1;
	config.modules = {host::Module::Qsv};
	return test::install_host_environment(config);
}();

// A pattern source on output channel 0 for the life of the object.
class PatternOnScreen {
public:
	explicit PatternOnScreen(bool motion)
	{
		obs_data_t *settings = obs_data_create();
		obs_data_set_bool(settings, "motion", motion);
		m_source = obs_source_create(host::kPatternSourceId, "pattern", settings, nullptr);
		obs_data_release(settings);
		obs_set_output_source(0, m_source);
	}
	~PatternOnScreen()
	{
		obs_set_output_source(0, nullptr);
		obs_source_release(m_source);
	}

private:
	obs_source_t *m_source;
};

struct EncoderSettings {
	obs_data_t *data = obs_data_create();
	EncoderSettings() { obs_data_set_string(data, "target_usage", "speed"); }
	~EncoderSettings() { obs_data_release(data); }
};

obs_encoder_t *CreateEncoder(obs_data_t *settings, uint32_t width = 0, uint32_t height = 0)
{
	obs_encoder_t *encoder = obs_video_encoder_create(kEncoderId, "qsv", settings, nullptr);
	if (encoder) {
		obs_encoder_set_video(encoder, obs_get_video());
		if (width)
			obs_encoder_set_scaled_size(encoder, width, height);
	}
	return encoder;
}

std::vector<int> NalTypes(const std::vector<uint8_t> &bytes)
{
	std::vector<int> types;
	for (const support::NalUnit &nal : support::split_annexb(bytes.data(), bytes.size()))
		types.push_back(nal.type);
	return types;
}

bool IsIdr(const CapturedPacket &p)
{
	int type = support::first_vcl_type(p.data);
	return type == support::hevc::kIdrWRadl || type == support::hevc::kIdrNLp;
}

// What the output should drop last: random access points, then pictures
// others refer to; pictures nothing refers to first.
int WantedPriority(const std::vector<uint8_t> &packet)
{
	return support::hevc_packet_priority(packet.data(), packet.size());
}

// The bytes of a packet's leading VPS, SPS and PPS.
std::vector<uint8_t> LeadingParameterSets(const std::vector<uint8_t> &packet)
{
	for (const support::NalUnit &nal : support::split_annexb(packet.data(), packet.size())) {
		if (support::hevc::is_vcl(nal.type)) {
			// Everything up to this NAL unit's start code (its 0x01
			// and the zeros before it; a parameter set ends non-zero).
			size_t end = size_t(nal.data - packet.data()) - 1;
			while (end > 0 && packet[end - 1] == 0)
				end--;
			return std::vector<uint8_t>(packet.begin(), packet.begin() + long(end));
		}
	}
	return {};
}

// Decodes the packets in order after the extra data; every packet must give
// one picture without errors.
std::vector<support::YuvFrame> DecodeAll(const std::vector<uint8_t> &extra,
					 const std::vector<CapturedPacket> &packets)
{
	support::HevcDecoder decoder(extra);
	for (const CapturedPacket &p : packets)
		decoder.decode(p.data, p.pts, p.dts);
	decoder.flush();
	EXPECT_EQ(decoder.frames_decoded(), int(packets.size()));
	EXPECT_EQ(decoder.errors(), 0) << decoder.last_error();
	return decoder.frames();
}

TEST(QsvModule, RegistersTheEncoderTypeAndExportsOnlyItsEntryPoints)
{
	bool found = false;
	const char *id = nullptr;
	for (size_t i = 0; obs_enum_encoder_types(i, &id); i++)
		found = found || strcmp(id, kEncoderId) == 0;
	ASSERT_TRUE(found) << "the probe should pass with the runtime on the search path";
	EXPECT_STREQ(obs_get_encoder_codec(kEncoderId), "hevc");
	EXPECT_EQ(obs_get_encoder_type(kEncoderId), OBS_ENCODER_VIDEO);
	EXPECT_EQ(obs_get_encoder_caps(kEncoderId), uint32_t(OBS_ENCODER_CAP_DYN_BITRATE));
	EXPECT_STREQ(obs_encoder_get_display_name(kEncoderId),
		     "QUARN-Intel QuickSync HEVC Encoder");

	obs_data_t *defaults = obs_encoder_defaults(kEncoderId);
	EXPECT_STREQ(obs_data_get_string(defaults, "rate_control"), "CBR");
	EXPECT_EQ(obs_data_get_int(defaults, "bf"), 3);
	obs_data_release(defaults);
	obs_properties_t *props = obs_get_encoder_properties(kEncoderId);
	ASSERT_NE(props, nullptr);
	EXPECT_NE(obs_properties_get(props, "la_depth"), nullptr);
	obs_properties_destroy(props);

	std::string path = host::build_dir() + "/obs-plugins/quarn-qsv11.so";
	void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
	ASSERT_NE(module, nullptr) << dlerror();
	for (const char *name : {"obs_module_load", "obs_module_ver", "obs_module_set_pointer"})
		EXPECT_NE(dlsym(module, name), nullptr) << name;
	for (const char *name :
	     {"obs_module_unload", "obs_module_set_locale", "obs_module_free_locale",
	      "obs_module_description", "obs_module_name", "obs_current_module"})
		EXPECT_EQ(dlsym(module, name), nullptr) << name;
	auto ver = reinterpret_cast<uint32_t (*)()>(dlsym(module, "obs_module_ver"));
	ASSERT_NE(ver, nullptr);
	EXPECT_EQ(ver(), 0x15000002u);
	dlclose(module);
}

TEST(QsvPipeline, EncodesThe720pPatternIntoDecodableHevc)
{
	PatternOnScreen pattern(false);
	EncoderSettings settings;
	obs_data_set_int(settings.data, "bitrate", 4000);
	obs_data_set_int(settings.data, "keyint_sec", 1);
	obs_encoder_t *encoder = CreateEncoder(settings.data);
	ASSERT_NE(encoder, nullptr);
	std::vector<CapturedPacket> packets;
	std::vector<uint8_t> extra;
	{
		PacketCapture capture(encoder);
		ASSERT_TRUE(capture.start());
		// Two GOPs of one second and a bit: IDR, I, IDR.
		EXPECT_TRUE(capture.wait_packets(65, 30000))
			<< capture.packet_count() << " packets";
		extra = encoder_extra_data(encoder);
		capture.stop();
		packets = capture.packets();
	}
	obs_encoder_release(encoder);
	ASSERT_GE(packets.size(), 61u);

	// Extra data: the SDK's VPS, SPS and PPS, exactly as the IDR pictures
	// carry them in band.
	EXPECT_EQ(NalTypes(extra), (std::vector<int>{support::hevc::kVps, support::hevc::kSps,
						     support::hevc::kPps}));
	EXPECT_EQ(LeadingParameterSets(packets[0].data), extra);

	int keyframes = 0, idr = 0, cra = 0;
	for (size_t i = 0; i < packets.size(); i++) {
		const CapturedPacket &p = packets[i];
		SCOPED_TRACE("packet " + std::to_string(i));
		// No B-frames: decode order is display order. The dts steps by one
		// frame per packet from the first pts, whatever the pts does (a
		// host that falls behind may leave gaps in it).
		EXPECT_EQ(p.dts, packets[0].pts + int64_t(i));
		if (i) {
			EXPECT_GT(p.pts, packets[i - 1].pts);
		}
		EXPECT_LE(p.dts, p.pts);
		// Keyframes are the random access points, and every I picture is
		// one: IDR every second GOP, CRA between (open GOPs).
		int type = support::first_vcl_type(p.data);
		bool irap = support::hevc::is_irap(type);
		EXPECT_EQ(p.keyframe, irap);
		EXPECT_EQ(IsIntraPacket(p.data.data(), p.data.size()), irap);
		keyframes += p.keyframe;
		idr += IsIdr(p);
		cra += type == support::hevc::kCra;
		// Random access points highest, the P pictures (referenced) high.
		EXPECT_EQ(p.priority, irap ? 3 : 2);
		EXPECT_EQ(p.drop_priority, p.priority);
	}
	EXPECT_TRUE(packets[0].keyframe);
	EXPECT_GE(idr, 2);
	EXPECT_GE(cra, 1);
	EXPECT_EQ(keyframes, idr + cra);

	std::vector<support::YuvFrame> frames = DecodeAll(extra, packets);
	ASSERT_FALSE(frames.empty());

	host::I420Picture want = host::render_test_pattern(0, 1280, 720, false);
	const support::YuvFrame &last = frames.back();
	ASSERT_EQ(last.width, 1280);
	ASSERT_EQ(last.height, 720);
	double y = support::psnr_plane(last.y, want.y), u = support::psnr_plane(last.u, want.u),
	       v = support::psnr_plane(last.v, want.v);
	printf("PSNR of the decoded 1280x720 pattern: Y %.2f dB, U %.2f dB, V %.2f dB\n", y, u, v);
	EXPECT_GT(y, 35.0);
	EXPECT_GT(u, 35.0);
	EXPECT_GT(v, 35.0);
}

TEST(QsvPipeline, UserBFramesReorderAndOffsetTheFirstDts)
{
	PatternOnScreen pattern(true);
	EncoderSettings settings;
	obs_data_set_int(settings.data, "bf", 2);
	obs_encoder_t *encoder = CreateEncoder(settings.data, 640, 360);
	ASSERT_NE(encoder, nullptr);
	std::vector<CapturedPacket> packets;
	std::vector<uint8_t> extra;
	{
		PacketCapture capture(encoder);
		ASSERT_TRUE(capture.start());
		EXPECT_TRUE(capture.wait_packets(40, 30000));
		extra = encoder_extra_data(encoder);
		capture.stop();
		packets = capture.packets();
	}
	obs_encoder_release(encoder);
	ASSERT_GE(packets.size(), 40u);

	// The first packet's dts lies two frame durations before its pts; the
	// dts then steps by one frame.
	EXPECT_EQ(packets[0].dts, packets[0].pts - 2);
	std::set<int64_t> pts;
	bool reordered = false;
	int disposable = 0;
	for (size_t i = 0; i < packets.size(); i++) {
		const CapturedPacket &p = packets[i];
		SCOPED_TRACE("packet " + std::to_string(i));
		EXPECT_EQ(p.dts, packets[0].dts + int64_t(i));
		EXPECT_LE(p.dts, p.pts);
		EXPECT_TRUE(pts.insert(p.pts).second) << "each frame once";
		reordered = reordered || (i && p.pts < packets[i - 1].pts);
		EXPECT_EQ(p.priority, WantedPriority(p.data));
		EXPECT_EQ(p.drop_priority, p.priority);
		disposable += p.priority == 0;
		EXPECT_EQ(p.keyframe, support::hevc::is_irap(support::first_vcl_type(p.data)));
	}
	EXPECT_TRUE(reordered);
	EXPECT_GT(disposable, 0);

	DecodeAll(extra, packets);
}

// kbit/s of packets [begin, end) at the host's 30 fps.
double SegmentKbps(const std::vector<CapturedPacket> &packets, size_t begin, size_t end)
{
	size_t bytes = 0;
	for (size_t i = begin; i < end; i++)
		bytes += packets[i].data.size();
	return bytes * 8.0 / ((end - begin) / 30.0) / 1000.0;
}

TEST(QsvPipeline, UpdateReopensWithTheNewBitrate)
{
	PatternOnScreen pattern(true);
	EncoderSettings settings;
	obs_data_set_int(settings.data, "bitrate", 600);
	obs_data_set_int(settings.data, "keyint_sec", 1);
	obs_encoder_t *encoder = CreateEncoder(settings.data, 640, 360);
	ASSERT_NE(encoder, nullptr);
	std::vector<CapturedPacket> packets;
	std::vector<uint8_t> extra_before, extra_after;
	size_t updated_at = 0;
	{
		PacketCapture capture(encoder);
		ASSERT_TRUE(capture.start());
		ASSERT_TRUE(capture.wait_packets(120, 30000));
		extra_before = encoder_extra_data(encoder);
		obs_data_set_int(settings.data, "bitrate", 1800);
		updated_at = capture.packet_count();
		// libobs runs the update on its encoding thread before the next
		// frame.
		obs_encoder_update(encoder, settings.data);
		EXPECT_TRUE(capture.wait_packets(updated_at + 150, 30000));
		extra_after = encoder_extra_data(encoder);
		capture.stop();
		packets = capture.packets();
	}
	obs_encoder_release(encoder);
	ASSERT_GE(packets.size(), updated_at + 150);

	// The re-opened encoder starts with an IDR picture at once: within the
	// packets that were on their way when the update was asked for.
	size_t boundary = updated_at;
	while (boundary < updated_at + 5 && !IsIdr(packets[boundary]))
		boundary++;
	ASSERT_TRUE(IsIdr(packets[boundary])) << "no IDR picture right after the update";
	EXPECT_EQ(LeadingParameterSets(packets[boundary].data), extra_after);
	EXPECT_EQ(NalTypes(extra_after), NalTypes(extra_before));

	// The rate settles within a second; measure after that.
	double before = SegmentKbps(packets, 30, updated_at);
	double after = SegmentKbps(packets, boundary + 30, packets.size());
	printf("CBR at 640x360: %.0f kbit/s for a 600 target, %.0f kbit/s for 1800\n", before,
	       after);
	// The rate follows the update: three times the first. libx265's CBR
	// without look-ahead runs some 15 % over either target on the moving
	// pattern, whose noise cells no motion predicts; the ratio holds.
	EXPECT_NEAR(after / before, 1800.0 / 600.0, 0.3);
	EXPECT_NEAR(before, 600, 600 * 0.25);
	EXPECT_NEAR(after, 1800, 1800 * 0.25);
}

TEST(QsvPipeline, AFailedUpdateStopsTheStreamAtOnce)
{
	PatternOnScreen pattern(true);
	EncoderSettings settings;
	obs_encoder_t *encoder = CreateEncoder(settings.data, 320, 240);
	ASSERT_NE(encoder, nullptr);
	test::BlogCapture log;
	{
		PacketCapture capture(encoder);
		ASSERT_TRUE(capture.start());
		ASSERT_TRUE(capture.wait_packets(10, 30000));

		// Look-ahead rate control is not served: the re-open fails and
		// the next encode call fails at once instead of waiting for a
		// surface that will never come.
		testing::internal::CaptureStdout();
		obs_data_set_string(settings.data, "rate_control", "LA");
		obs_encoder_update(encoder, settings.data);
		int code = 0;
		bool stopped = capture.wait_stopped(10000, &code);
		std::string out = testing::internal::GetCapturedStdout();
		// libobs stops the outputs of a failing encoder (with code 0).
		EXPECT_TRUE(stopped) << "the output should stop on the encoder error";
		EXPECT_EQ(out.find("No free surfaces"), std::string::npos);
	}
	obs_encoder_release(encoder);

	std::string all = log.all();
	size_t query = all.find("[quarn qsv hevc encoder:] m_pmfxENC->Query failed[-3]");
	size_t alloc = all.find("[quarn qsv hevc encoder:] AllocFrames failed[-3]");
	size_t reset = all.find("[quarn qsv hevc encoder:] ResetMFXComponents failed[-3]");
	ASSERT_NE(query, std::string::npos) << all;
	EXPECT_LT(query, alloc);
	EXPECT_LT(alloc, reset);
	EXPECT_NE(reset, std::string::npos);
	EXPECT_FALSE(log.contains("GetFreeSurface failed"));
	EXPECT_TRUE(log.contains("Error encoding with encoder"));
}

} // namespace
} // namespace quarn::qsvtest
