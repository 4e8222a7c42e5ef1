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

#include "tests/support/host_environment.h"
#include "tests/support/scripted_encoder.h"
#include "host/stream_rig.h"
#include "tools/support/flv_reader.h"
#include "tests/support/hevc_fixture.h"
#include "tools/support/nginx_rtmp.h"
#include "tools/throttle-proxy/throttle_proxy.h"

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
inline std::shared_ptr<test::EncoderScript> fixture_script(bool with_priorities = true,
							   size_t filler = 0)
{
	const auto &fx = hevc_fixture();
	auto script = std::make_shared<test::EncoderScript>();
	script->extra_data = fx.extradata;
	for (const auto &p : fx.packets) {
		test::ScriptedPacket sp;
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
inline std::shared_ptr<test::EncoderScript> heavy_script(size_t frame_bytes)
{
	auto script = std::make_shared<test::EncoderScript>();
	script->extra_data = hevc_fixture().extradata;
	for (int i = 0; i < 30; i++) {
		test::ScriptedPacket sp;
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
	std::shared_ptr<test::EncoderScript> script; // default: fixture_script()
	// Output settings applied on top of the defaults.
	std::function<void(obs_data_t *)> output_settings;
	const char *encoder_id = test::kScriptedEncoderId;
	int video_bitrate = 2500;
	// The host's automatic reconnects after a lost connection (0: none).
	int reconnect_retries = 0;
	int reconnect_delay_sec = 1;
};

class StreamTest : public ::testing::Test {
protected:
	bool create(const StreamOptions &options)
	{
		m_script = options.script ? options.script : fixture_script();
		std::string name = "stream-" + std::to_string(++m_counter);
		test::set_encoder_script(name, m_script);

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
		config.reconnect_retries = options.reconnect_retries;
		config.reconnect_delay_sec = options.reconnect_delay_sec;
		bool ok = m_rig.create(config);
		obs_data_release(video);
		obs_data_release(output);
		return ok;
	}

	// Starts and waits until data capture began.
	bool start_streaming(int timeout_ms = 15000)
	{
		return m_rig.start() && m_rig.wait_started(timeout_ms);
	}

	// Streams for a while, then stops gracefully and answers the stop code.
	int stream_for(std::chrono::milliseconds duration, bool force = false)
	{
		std::this_thread::sleep_for(duration);
		m_emitted_at_stop = emitted();
		m_rig.stop(force);
		int code = -100;
		EXPECT_TRUE(m_rig.wait_stopped(40000, &code)) << "the output never stopped";
		return code;
	}

	int64_t emitted()
	{
		std::lock_guard lock(m_script->mutex);
		return m_script->emitted;
	}

	// What the encoder had made when the last stream_for asked for the stop:
	// a graceful stop must deliver all of it. Frames made after the request
	// may be stamped past the stop time, and the output discards those.
	int64_t emitted_at_stop() const { return m_emitted_at_stop; }

	static inline int m_counter = 0;
	int64_t m_emitted_at_stop = 0;
	std::shared_ptr<test::EncoderScript> m_script;
	host::StreamRig m_rig;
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

// The parameter sets of a recording's first video sequence header (behind
// its 5-byte tag header); empty when there is none.
inline std::vector<uint8_t> video_sequence_header(const support::FlvFile &flv)
{
	for (const support::FlvTag *tag : flv.of_type(support::FlvTag::kVideo)) {
		auto header = support::parse_video_header(*tag);
		if (header && header->packet_type == 0)
			return {tag->body.begin() + 5, tag->body.end()};
	}
	return {};
}

} // namespace quarn::test
