// The decoder configuration record from our encoders' real extra data: both
// encoders (Quick Sync on the software Media SDK runtime; NVENC, which hands
// over to the host's FFmpeg encoder where textures cannot be shared), at
// several sizes, Main profile. Each record is byte for byte the hvcC that
// FFmpeg's MP4 muxer writes for the same stream, and the encoder's packets,
// length-prefixed, decode from it alone.
#include <gtest/gtest.h>

#include <obs.h>
#include <util/bmem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "annexb.h"
#include "packaging_test_helpers.h"
#include "hevc_decoder_config.h"
#include "tests/support/host_environment.h"
#include "tests/support/packet_capture.h"
#include "tools/support/hevc_decoder.h"
#include "tests/support/ffmpeg_hvcc.h"
#include "tools/support/hvcc.h"
#include "tools/support/temp_dir.h"

namespace {

namespace support = quarn::support;
using Bytes = std::vector<uint8_t>;
using quarn::test::length_prefixed;
using quarn::test::spaced_hex;

quarn::test::HostEnvironment *env = [] {
	// The NVENC module's support check needs a simulated NVIDIA adapter.
	setenv("QUARN_DXGI_ADAPTERS", "10de:1c82", 0);
	quarn::host::HostConfig config;
	config.width = 1280;
	config.height = 720;
	config.modules = {quarn::host::Module::Output, quarn::host::Module::Qsv,
			  quarn::host::Module::Nvenc};
	return quarn::test::install_host_environment(config);
}();

struct Encoded {
	Bytes extra;
	std::vector<quarn::qsvtest::CapturedPacket> packets;
};

Encoded encode(const char *id, uint32_t width, uint32_t height)
{
	obs_data_t *settings = obs_data_create();
	obs_data_set_int(settings, "bitrate", 1200);
	obs_data_set_int(settings, "keyint_sec", 1);
	obs_data_set_string(settings, "profile", "main");
	obs_data_set_string(settings, "target_usage", "speed");
	obs_encoder_t *encoder = obs_video_encoder_create(id, "record test", settings, nullptr);
	obs_data_release(settings);
	Encoded e;
	if (!encoder) {
		ADD_FAILURE() << id << " was not created";
		return e;
	}
	obs_encoder_set_video(encoder, obs_get_video());
	obs_encoder_set_scaled_size(encoder, width, height);
	{
		quarn::qsvtest::PacketCapture capture(encoder);
		EXPECT_TRUE(capture.start());
		EXPECT_TRUE(capture.wait_packets(12, 60000)) << capture.packet_count();
		uint8_t *extra = nullptr;
		size_t size = 0;
		if (obs_encoder_get_extra_data(encoder, &extra, &size))
			e.extra.assign(extra, extra + size);
		capture.stop();
		e.packets = capture.packets();
	}
	obs_encoder_release(encoder);
	return e;
}

// A host that offers an output only the encoders whose codec string the
// output declares (as libobs hosts pair them) offers ours for our output.
TEST(EncoderRecords, AHostPairingByCodecOffersOurEncodersForOurOutput)
{
	obs_output_t *output = obs_output_create("quarn_rtmp_output", "pairing", nullptr, nullptr);
	ASSERT_NE(output, nullptr);
	std::string declared = obs_output_get_supported_video_codecs(output);
	obs_output_release(output);
	EXPECT_EQ(declared, "hevc");

	std::vector<std::string> offered;
	const char *id = nullptr;
	for (size_t i = 0; obs_enum_encoder_types(i, &id); i++) {
		if (obs_get_encoder_type(id) != OBS_ENCODER_VIDEO)
			continue;
		std::string codec = obs_get_encoder_codec(id);
		// The declared list is ';'-separated.
		std::string list = ";" + declared + ";";
		if (list.find(";" + codec + ";") != std::string::npos)
			offered.push_back(id);
	}
	for (const char *ours : {"obs_quarn_qsv11", "tarn_nvenc_hevc"})
		EXPECT_NE(std::find(offered.begin(), offered.end(), ours), offered.end()) << ours;
}

struct EncoderCase {
	const char *id;
	uint32_t width, height;
};

TEST(EncoderRecords, AreFfmpegsHvccAndDecodeTheirStreams)
{
	quarn::qsvtest::register_capture_output();
	obs_source_t *pattern =
		obs_source_create(quarn::host::kPatternSourceId, "pattern", nullptr, nullptr);
	obs_set_output_source(0, pattern);

	const EncoderCase cases[] = {
		{"obs_quarn_qsv11", 320, 240},  {"obs_quarn_qsv11", 640, 360},
		{"obs_quarn_qsv11", 1280, 720}, {"tarn_nvenc_hevc", 320, 240},
		{"tarn_nvenc_hevc", 640, 360},  {"tarn_nvenc_hevc", 1280, 720},
	};
	support::TempDir scratch("encoder-records");
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.width) + "x" +
			     std::to_string(c.height));
		Encoded e = encode(c.id, c.width, c.height);
		ASSERT_FALSE(e.extra.empty());
		ASSERT_GE(e.packets.size(), 12u);

		uint8_t *bytes = nullptr;
		size_t size = 0;
		const char *why =
			hevc_build_decoder_config(e.extra.data(), e.extra.size(), &bytes, &size);
		ASSERT_EQ(why, nullptr) << why;
		Bytes record(bytes, bytes + size);
		bfree(bytes);

		Bytes anchor = support::ffmpeg_hvcc(scratch.path(), e.extra,
						    {e.packets[0].data, e.packets[1].data});
		EXPECT_EQ(spaced_hex(record), spaced_hex(anchor));

		auto parsed = support::parse_hvcc(record);
		ASSERT_TRUE(parsed);
		EXPECT_EQ(parsed->profile_idc, 1) << "Main";
		EXPECT_EQ(parsed->chroma_format, 1);
		EXPECT_EQ(parsed->bit_depth_luma_minus8, 0);

		support::HevcDecoder decoder(record, true);
		for (const auto &p : e.packets)
			decoder.decode(length_prefixed(p.data), p.pts, p.dts);
		decoder.flush();
		EXPECT_EQ(decoder.frames_decoded(), static_cast<int>(e.packets.size()));
		EXPECT_EQ(decoder.errors(), 0) << decoder.last_error();
		ASSERT_FALSE(decoder.frames().empty());
		EXPECT_EQ(decoder.frames()[0].width, static_cast<int>(c.width));
		EXPECT_EQ(decoder.frames()[0].height, static_cast<int>(c.height));
	}
	obs_set_output_source(0, nullptr);
	obs_source_release(pattern);
}

} // namespace
