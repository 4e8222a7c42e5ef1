// The NVENC HEVC encoder in the real libobs host. libobs on this system
// shares no NV12 textures, so an instance hands itself over to the host's
// "ffmpeg_nvenc" encoder, and a stream still comes out of it.
#include "host/ffmpeg_nvenc_encoder.h"
#include "tests/support/host_environment.h"
#include "nvenc_hevc.h"

#include <obs.h>
#include <util/platform.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

using namespace std::chrono_literals;

namespace {

quarn::test::HostEnvironment *environment = [] {
	// The support check needs a simulated NVIDIA adapter; the module then
	// finds the stand-ins through the paths ctest sets.
	setenv("QUARN_DXGI_ADAPTERS", "10de:1c82", 0);
	quarn::host::HostConfig config;
	config.modules = {quarn::host::Module::Nvenc};
	return quarn::test::install_host_environment(config);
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
	info.encoded_video_codecs = "hevc";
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
			if (obs_encoder_get_extra_data(packet->encoder, &extra, &size))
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
	EXPECT_STREQ(obs_encoder_get_display_name("tarn_nvenc_hevc"), "NVIDIA NVENC HEVC (new)");
	EXPECT_STREQ(obs_get_encoder_codec("tarn_nvenc_hevc"), "hevc");
	EXPECT_EQ(obs_get_encoder_caps("tarn_nvenc_hevc"),
		  (uint32_t)(OBS_ENCODER_CAP_PASS_TEXTURE | OBS_ENCODER_CAP_DYN_BITRATE));

	obs_data_t *defaults = obs_encoder_defaults("tarn_nvenc_hevc");
	EXPECT_EQ(obs_data_get_int(defaults, "bitrate"), 2500);
	obs_data_release(defaults);

	// The locale is loaded: labels are the module's texts, not their keys.
	obs_properties_t *props = obs_get_encoder_properties("tarn_nvenc_hevc");
	ASSERT_NE(props, nullptr);
	EXPECT_STREQ(obs_property_description(obs_properties_get(props, "rate_control")),
		     "Rate Control");
	EXPECT_STREQ(obs_property_list_item_name(obs_properties_get(props, "preset"), 0),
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

	obs_source_t *pattern =
		obs_source_create(quarn::host::kPatternSourceId, "pattern", nullptr, nullptr);
	ASSERT_NE(pattern, nullptr);
	obs_set_output_source(0, pattern);

	obs_data_t *settings = obs_data_create();
	obs_data_set_int(settings, "bitrate", 800);
	obs_data_set_int(settings, "keyint_sec", 1);
	obs_encoder_t *encoder =
		obs_video_encoder_create("tarn_nvenc_hevc", "nvenc host test", settings, nullptr);
	obs_data_release(settings);
	ASSERT_NE(encoder, nullptr);
	obs_encoder_set_video(encoder, obs_get_video());

	obs_output_t *output = obs_output_create("nvenc_test_sink", "sink", nullptr, nullptr);
	ASSERT_NE(output, nullptr);
	obs_output_set_video_encoder(output, encoder);
	int ffmpeg_instances = quarn::host::ffmpeg_nvenc_instances_created();
	ASSERT_TRUE(obs_output_start(output)) << obs_output_get_last_error(output);
	EXPECT_EQ(quarn::host::ffmpeg_nvenc_instances_created(), ffmpeg_instances + 1)
		<< "the instance now belongs to the FFmpeg NVENC encoder";

	{
		std::unique_lock<std::mutex> guard(sink.lock);
		sink.arrived.wait_for(guard, 60s, [&] { return sink.packets.size() >= 45; });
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
	EXPECT_EQ(nvenc_test::nal_types(extra.data(), extra.size()), (std::vector<int>{32, 33, 34}))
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

// An asynchronous source of fresh random noise at 30 frames per second: the
// content an encoder can least compress.
struct NoiseSource {
	obs_source_t *source = nullptr;
	std::atomic<bool> running{true};
	std::thread thread;
};

void register_noise_source()
{
	static bool registered = false;
	if (registered)
		return;
	registered = true;
	obs_source_info info = {};
	info.id = "nvenc_test_noise";
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
	info.get_name = [](void *) { return "noise"; };
	info.create = [](obs_data_t *, obs_source_t *source) -> void * {
		auto *noise = new NoiseSource;
		noise->source = source;
		noise->thread = std::thread([noise] {
			const uint32_t w = 320, h = 240;
			std::vector<uint8_t> planes(w * h * 3 / 2);
			std::mt19937 random(7);
			while (noise->running) {
				for (auto &b : planes)
					b = uint8_t(random());
				obs_source_frame frame = {};
				frame.format = VIDEO_FORMAT_I420;
				frame.width = w;
				frame.height = h;
				frame.data[0] = planes.data();
				frame.data[1] = planes.data() + w * h;
				frame.data[2] = planes.data() + w * h * 5 / 4;
				frame.linesize[0] = w;
				frame.linesize[1] = frame.linesize[2] = w / 2;
				frame.timestamp = os_gettime_ns();
				video_format_get_parameters(
					VIDEO_CS_601, VIDEO_RANGE_PARTIAL, frame.color_matrix,
					frame.color_range_min, frame.color_range_max);
				obs_source_output_video(noise->source, &frame);
				std::this_thread::sleep_for(33ms);
			}
		});
		return noise;
	};
	info.destroy = [](void *data) {
		auto *noise = static_cast<NoiseSource *>(data);
		noise->running = false;
		noise->thread.join();
		delete noise;
	};
	obs_register_source(&info);
}

// The NVENC encoder, handed over to the host's encoder, encoding what
// channel 0 shows into a sink.
class HandOver {
public:
	HandOver(const char *source_id, obs_data_t *settings)
	{
		register_sink();
		register_noise_source();
		current_sink = &m_sink;
		// The pattern stands still: the least a picture can cost.
		obs_data_t *still = obs_data_create();
		obs_data_set_bool(still, "motion", false);
		m_source = obs_source_create(source_id, "content", still, nullptr);
		obs_data_release(still);
		obs_set_output_source(0, m_source);
		m_encoder =
			obs_video_encoder_create("tarn_nvenc_hevc", "hand-over", settings, nullptr);
		obs_encoder_set_video(m_encoder, obs_get_video());
		m_output = obs_output_create("nvenc_test_sink", "sink", nullptr, nullptr);
		obs_output_set_video_encoder(m_output, m_encoder);
	}
	~HandOver()
	{
		stop();
		obs_output_release(m_output);
		obs_encoder_release(m_encoder);
		obs_set_output_source(0, nullptr);
		obs_source_release(m_source);
	}

	bool start() { return obs_output_start(m_output); }
	void stop()
	{
		obs_output_stop(m_output);
		for (int i = 0; i < 500 && obs_output_active(m_output); i++)
			std::this_thread::sleep_for(10ms);
	}
	bool wait_packets(size_t count)
	{
		std::unique_lock<std::mutex> guard(m_sink.lock);
		return m_sink.arrived.wait_for(guard, 60s,
					       [&] { return m_sink.packets.size() >= count; });
	}
	size_t packet_count()
	{
		std::lock_guard<std::mutex> guard(m_sink.lock);
		return m_sink.packets.size();
	}
	// kbit/s of the packets [from, to) at 30 frames per second.
	double kbps(size_t from, size_t to)
	{
		std::lock_guard<std::mutex> guard(m_sink.lock);
		uint64_t bytes = 0;
		for (size_t i = from; i < to && i < m_sink.packets.size(); i++)
			bytes += m_sink.packets[i].data.size();
		return double(bytes) * 8.0 * 30.0 / double(to - from) / 1000.0;
	}
	// Every packet decodes after the extra data.
	void expect_decodes()
	{
		std::lock_guard<std::mutex> guard(m_sink.lock);
		nvenc_test::HevcDecoder decoder;
		ASSERT_TRUE(decoder.open(m_sink.extra_data.data(), m_sink.extra_data.size()));
		for (const auto &p : m_sink.packets)
			decoder.decode(p.data.data(), p.data.size(), p.pts, p.dts);
		decoder.flush();
		EXPECT_EQ(decoder.errors(), 0);
		EXPECT_EQ(decoder.frames().size(), m_sink.packets.size());
	}
	// Every picture came out once: the presentation times, sorted, step
	// by one frame (x265 keeps the host's frame numbers). The last few may
	// still have been inside x265 at the stop, with later ones out before
	// them (B-frames).
	void expect_no_picture_lost()
	{
		std::lock_guard<std::mutex> guard(m_sink.lock);
		std::vector<int64_t> pts;
		for (const auto &p : m_sink.packets)
			pts.push_back(p.pts);
		std::sort(pts.begin(), pts.end());
		ASSERT_GT(pts.size(), 20u);
		for (size_t i = 1; i + 10 < pts.size(); i++)
			ASSERT_EQ(pts[i], pts[i - 1] + 1) << "around picture " << i;
	}
	obs_encoder_t *encoder() const { return m_encoder; }

private:
	Sink m_sink;
	obs_source_t *m_source = nullptr;
	obs_encoder_t *m_encoder = nullptr;
	obs_output_t *m_output = nullptr;
};

obs_data_t *cbr_settings(int64_t kbps)
{
	obs_data_t *settings = obs_data_create();
	obs_data_set_string(settings, "rate_control", "CBR");
	obs_data_set_int(settings, "bitrate", kbps);
	obs_data_set_int(settings, "keyint_sec", 2);
	return settings;
}

// Constant bitrate is the bitrate asked for, whether the picture would need
// far more (noise) or far less (a still pattern, padded with filler data).
TEST(NvencHandOver, ConstantBitrateHoldsOnAnyContent)
{
	const struct {
		const char *source_id;
		int64_t kbps;
	} cases[] = {{"nvenc_test_noise", 1500},
		     {quarn::host::kPatternSourceId, 1500},
		     {quarn::host::kPatternSourceId, 300}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.source_id) + " at " + std::to_string(c.kbps));
		obs_data_t *settings = cbr_settings(c.kbps);
		HandOver run(c.source_id, settings);
		obs_data_release(settings);
		ASSERT_TRUE(run.start());
		ASSERT_TRUE(run.wait_packets(150));
		run.stop();
		// The first second fills the one-second buffer; measure after it.
		double kbps = run.kbps(30, 150);
		printf("%s: %.0f kbit/s for a %lld target\n", c.source_id, kbps, (long long)c.kbps);
		EXPECT_NEAR(kbps, double(c.kbps), c.kbps * 0.15);
		run.expect_decodes();
	}
}

// The output changes the bitrate with obs_encoder_update while encoding:
// the hand-over encoder follows within a second, down and back up.
TEST(NvencHandOver, BitrateFollowsUpdateWhileEncoding)
{
	EXPECT_EQ(obs_get_encoder_caps(quarn::host::kFfmpegNvencEncoderId),
		  uint32_t(OBS_ENCODER_CAP_DYN_BITRATE));
	obs_data_t *settings = cbr_settings(2000);
	HandOver run("nvenc_test_noise", settings);
	ASSERT_TRUE(run.start());
	ASSERT_TRUE(run.wait_packets(90));

	std::vector<double> measured;
	for (int64_t kbps : {600, 1500}) {
		obs_data_set_int(settings, "bitrate", kbps);
		size_t at = run.packet_count();
		obs_encoder_update(run.encoder(), settings);
		// x265 has a few frames in flight; the rate settles in a second.
		ASSERT_TRUE(run.wait_packets(at + 120));
		measured.push_back(run.kbps(at + 30, at + 120));
	}
	run.stop();
	obs_data_release(settings);
	printf("2000 -> 600: %.0f kbit/s, -> 1500: %.0f kbit/s\n", measured[0], measured[1]);
	EXPECT_NEAR(measured[0], 600, 600 * 0.15);
	EXPECT_NEAR(measured[1], 1500, 1500 * 0.15);
	run.expect_decodes();
	run.expect_no_picture_lost();
}

} // namespace
