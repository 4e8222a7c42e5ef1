// The NVENC HEVC encoder in the real libobs host. libobs on this system
// shares no NV12 textures, so an instance hands itself over to the host's
// "ffmpeg_nvenc" encoder, and a stream still comes out of it.
#include "ffmpeg_nvenc_encoder.h"
#include "host_test_environment.h"
#include "nvenc_hevc.h"

#include <obs.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

quarn::host::HostEnvironment *environment = [] {
	// The support check needs a simulated NVIDIA adapter; the module then
	// finds the stand-ins through the paths ctest sets.
	setenv("QUARN_DXGI_ADAPTERS", "10de:1c82", 0);
	quarn::host::HostConfig config;
	config.modules = {quarn::host::Module::Nvenc};
	return quarn::host::install_host_environment(config);
}();

// An output that keeps every video packet it is given.
struct Sink {
	obs_output_t *output = nullptr;
	std::mutex lock;
	std::condition_variable arrived;
	std::vector<nvenc_test::Packet> packets;
	std::vector<uint8_t> extra_data;
};

Sink *current_sink;

void register_sink()
{
	static bool registered = false;
	if (registered)
		return;
	registered = true;
	obs_output_info info = {};
	info.id = "nvenc_test_sink";
	info.flags = OBS_OUTPUT_VIDEO | OBS_OUTPUT_ENCODED;
	info.encoded_video_codecs = "h264";
	info.get_name = [](void *) { return "NVENC test sink"; };
	info.create = [](obs_data_t *, obs_output_t *output) -> void * {
		current_sink->output = output;
		return current_sink;
	};
	info.destroy = [](void *) {};
	info.start = [](void *data) {
		auto *sink = static_cast<Sink *>(data);
		if (!obs_output_can_begin_data_capture(sink->output, 0) ||
		    !obs_output_initialize_encoders(sink->output, 0))
			return false;
		return obs_output_begin_data_capture(sink->output, 0);
	};
	info.stop = [](void *data, uint64_t) {
		auto *sink = static_cast<Sink *>(data);
		obs_output_end_data_capture(sink->output);
	};
	info.encoded_packet = [](void *data, encoder_packet *packet) {
		auto *sink = static_cast<Sink *>(data);
		if (!packet || packet->type != OBS_ENCODER_VIDEO)
			return;
		std::lock_guard<std::mutex> guard(sink->lock);
		if (sink->extra_data.empty()) {
			uint8_t *extra = nullptr;
			size_t size = 0;
			if (obs_encoder_get_extra_data(packet->encoder, &extra,
						       &size))
				sink->extra_data.assign(extra, extra + size);
		}
		nvenc_test::Packet p;
		p.data.assign(packet->data, packet->data + packet->size);
		p.pts = packet->pts;
		p.dts = packet->dts;
		p.keyframe = packet->keyframe;
		p.priority = packet->priority;
		p.drop_priority = packet->drop_priority;
		sink->packets.push_back(std::move(p));
		sink->arrived.notify_all();
	};
	obs_register_output(&info);
}

TEST(NvencHostTest, EncoderTypeIsRegisteredWithItsTexts)
{
	bool found = false;
	const char *id = nullptr;
	for (size_t i = 0; obs_enum_encoder_types(i, &id); i++)
		found |= std::string(id) == "tarn_nvenc_hevc";
	ASSERT_TRUE(found) << "the support check passed on the simulated GPU";
	EXPECT_STREQ(obs_encoder_get_display_name("tarn_nvenc_hevc"),
		     "NVIDIA NVENC HEVC (new)");
	EXPECT_STREQ(obs_get_encoder_codec("tarn_nvenc_hevc"), "h264");
	EXPECT_EQ(obs_get_encoder_caps("tarn_nvenc_hevc"),
		  (uint32_t)(OBS_ENCODER_CAP_PASS_TEXTURE |
			     OBS_ENCODER_CAP_DYN_BITRATE));

	obs_data_t *defaults = obs_encoder_defaults("tarn_nvenc_hevc");
	EXPECT_EQ(obs_data_get_int(defaults, "bitrate"), 2500);
	obs_data_release(defaults);

	// The locale is loaded: labels are the module's texts, not their keys.
	obs_properties_t *props = obs_get_encoder_properties("tarn_nvenc_hevc");
	ASSERT_NE(props, nullptr);
	EXPECT_STREQ(obs_property_description(
			     obs_properties_get(props, "rate_control")),
		     "Rate Control");
	EXPECT_STREQ(obs_property_list_item_name(
			     obs_properties_get(props, "preset"), 0),
		     "Max Quality");
	obs_properties_destroy(props);
}

TEST(NvencHostTest, InstanceFallsBackToFfmpegNvencAndStreams)
{
	ASSERT_FALSE(obs_nv12_tex_active())
		<< "this test is about a host without shared NV12 textures";
	register_sink();
	Sink sink;
	current_sink = &sink;

	obs_source_t *pattern = obs_source_create(quarn::host::kPatternSourceId,
						  "pattern", nullptr, nullptr);
	ASSERT_NE(pattern, nullptr);
	obs_set_output_source(0, pattern);

	obs_data_t *settings = obs_data_create();
	obs_data_set_int(settings, "bitrate", 800);
	obs_data_set_int(settings, "keyint_sec", 1);
	obs_encoder_t *encoder = obs_video_encoder_create(
		"tarn_nvenc_hevc", "nvenc host test", settings, nullptr);
	obs_data_release(settings);
	ASSERT_NE(encoder, nullptr);
	obs_encoder_set_video(encoder, obs_get_video());

	obs_output_t *output =
		obs_output_create("nvenc_test_sink", "sink", nullptr, nullptr);
	ASSERT_NE(output, nullptr);
	obs_output_set_video_encoder(output, encoder);
	int ffmpeg_instances = quarn::host::ffmpeg_nvenc_instances_created();
	ASSERT_TRUE(obs_output_start(output))
		<< obs_output_get_last_error(output);
	EXPECT_EQ(quarn::host::ffmpeg_nvenc_instances_created(),
		  ffmpeg_instances + 1)
		<< "the instance now belongs to the FFmpeg NVENC encoder";

	{
		std::unique_lock<std::mutex> guard(sink.lock);
		sink.arrived.wait_for(
			guard, 60s, [&] { return sink.packets.size() >= 45; });
	}
	obs_output_stop(output);
	for (int i = 0; i < 500 && obs_output_active(output); i++)
		std::this_thread::sleep_for(10ms);

	std::vector<nvenc_test::Packet> packets;
	std::vector<uint8_t> extra;
	{
		std::lock_guard<std::mutex> guard(sink.lock);
		packets = sink.packets;
		extra = sink.extra_data;
	}
	ASSERT_GE(packets.size(), 45u);
	EXPECT_TRUE(packets.front().keyframe);
	EXPECT_EQ(nvenc_test::nal_types(extra.data(), extra.size()),
		  (std::vector<int>{32, 33, 34}))
		<< "extra data: VPS, SPS and PPS";

	nvenc_test::HevcDecoder decoder;
	ASSERT_TRUE(decoder.open(extra.data(), extra.size()));
	for (const auto &p : packets)
		decoder.decode(p.data.data(), p.data.size(), p.pts, p.dts);
	decoder.flush();
	EXPECT_EQ(decoder.errors(), 0);
	EXPECT_EQ(decoder.frames().size(), packets.size());
	ASSERT_FALSE(decoder.frames().empty());
	EXPECT_EQ(decoder.frames()[0].width, 320);
	EXPECT_EQ(decoder.frames()[0].height, 240);

	obs_output_release(output);
	obs_encoder_release(encoder);
	obs_set_output_source(0, nullptr);
	obs_source_release(pattern);
}

} // namespace
