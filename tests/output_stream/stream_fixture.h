// End-to-end streams: the test host, our output, a scripted HEVC encoder
// playing the committed 320x240 fixture, the test AAC encoder, and a real
// nginx RTMP server, optionally behind a throttling proxy.
#pragma once

#include <gtest/gtest.h>

#include <obs.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_test_environment.h"
#include "scripted_encoder.h"
#include "stream_rig.h"
#include "support/flv_reader.h"
#include "support/hevc_fixture.h"
#include "support/nginx_rtmp.h"
#include "support/throttle_proxy.h"

namespace quarn::test {

inline const support::HevcFixture &hevc_fixture()
{
	static support::HevcFixture fixture = support::HevcFixture::load();
	return fixture;
}

// An HEVC filler-data NAL unit of about `bytes` bytes: decoders skip it, so
// it makes a stream heavier without changing what it decodes to.
inline std::vector<uint8_t> filler_nal(size_t bytes)
{
	std::vector<uint8_t> nal = {0x00, 0x00, 0x01, 38 << 1, 0x01};
	nal.insert(nal.end(), bytes, 0xFF);
	nal.push_back(0x80);
	return nal;
}

// The fixture as an endless script: each round shifts the timestamps by the
// fixture's length, so the stream never repeats a timestamp. With filler,
// every frame carries that many more (ignored) bytes.
inline std::shared_ptr<host::EncoderScript> fixture_script(bool with_priorities = true,
							   size_t filler = 0)
{
	const auto &fx = hevc_fixture();
	auto script = std::make_shared<host::EncoderScript>();
	script->extra_data = fx.extradata;
	for (const auto &p : fx.packets) {
		host::ScriptedPacket sp;
		sp.data = p.data;
		if (filler) {
			auto nal = filler_nal(filler);
			sp.data.insert(sp.data.end(), nal.begin(), nal.end());
		}
		sp.pts = p.pts;
		sp.dts = p.dts;
		sp.keyframe = p.keyframe;
		sp.priority = with_priorities ? p.priority : 0;
		sp.drop_priority = with_priorities ? p.priority : 0;
		script->packets.push_back(std::move(sp));
	}
	script->loop = true;
	script->loop_period = static_cast<int64_t>(fx.packets.size());
	return script;
}

// Large synthetic frames (not decodable) for tests that must fill kernel
// socket buffers quickly: a keyframe every 30 frames, 30 fps, no B-frames.
inline std::shared_ptr<host::EncoderScript> heavy_script(size_t frame_bytes)
{
	auto script = std::make_shared<host::EncoderScript>();
	script->extra_data = hevc_fixture().extradata;
	for (int i = 0; i < 30; i++) {
		host::ScriptedPacket sp;
		sp.data.assign(frame_bytes, static_cast<uint8_t>(i));
		sp.pts = sp.dts = i;
		sp.keyframe = i == 0;
		sp.priority = sp.drop_priority = i == 0 ? 3 : 2;
		script->packets.push_back(std::move(sp));
	}
	script->loop = true;
	script->loop_period = 30;
	return script;
}

struct StreamOptions {
	std::string url;
	std::string key = "stream";
	int audio_tracks = 1;
	int audio_bitrate = 128;
	std::string username, password;
	std::shared_ptr<host::EncoderScript> script; // default: fixture_script()
	// Output settings applied on top of the defaults.
	std::function<void(obs_data_t *)> output_settings;
	const char *encoder_id = host::kScriptedEncoderId;
	int video_bitrate = 2500;
};

class StreamTest : public ::testing::Test {
protected:
	bool create(const StreamOptions &options)
	{
		script_ = options.script ? options.script : fixture_script();
		std::string name = "stream-" + std::to_string(++counter_);
		host::set_encoder_script(name, script_);

		obs_data_t *video = obs_data_create();
		obs_data_set_string(video, "script", name.c_str());
		obs_data_set_int(video, "bitrate", options.video_bitrate);
		obs_data_t *output = obs_data_create();
		if (options.output_settings)
			options.output_settings(output);

		host::RigConfig config;
		config.video_encoder_id = options.encoder_id;
		config.video_settings = video;
		config.audio_tracks = options.audio_tracks;
		config.audio_bitrate = options.audio_bitrate;
		config.url = options.url;
		config.key = options.key;
		config.username = options.username;
		config.password = options.password;
		config.output_settings = output;
		config.pattern_motion = false;
		bool ok = rig_.create(config);
		obs_data_release(video);
		obs_data_release(output);
		return ok;
	}

	// Starts and waits until data capture began.
	bool start_streaming(int timeout_ms = 15000)
	{
		return rig_.start() && rig_.wait_started(timeout_ms);
	}

	// Streams for a while, then stops gracefully and answers the stop code.
	int stream_for(std::chrono::milliseconds duration, bool force = false)
	{
		std::this_thread::sleep_for(duration);
		rig_.stop(force);
		int code = -100;
		EXPECT_TRUE(rig_.wait_stopped(40000, &code)) << "the output never stopped";
		return code;
	}

	int64_t emitted()
	{
		std::lock_guard lock(script_->mutex);
		return script_->emitted;
	}

	static inline int counter_ = 0;
	std::shared_ptr<host::EncoderScript> script_;
	host::StreamRig rig_;
};

// The video tags of a recording, without the sequence headers.
inline std::vector<support::FlvTag> video_frames(const support::FlvFile &flv)
{
	std::vector<support::FlvTag> out;
	for (const support::FlvTag *tag : flv.of_type(support::FlvTag::kVideo)) {
		auto header = support::parse_video_header(*tag);
		if (header && header->packet_type == 1)
			out.push_back(*tag);
	}
	return out;
}

} // namespace quarn::test
