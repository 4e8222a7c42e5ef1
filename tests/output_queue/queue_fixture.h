// A stream output record driven directly, as the host's packet thread and
// the send thread would drive it, without a connection.
#pragma once

#include <gtest/gtest.h>

#include <obs.h>
#include <util/bmem.h>

#include <cstring>
#include <vector>

#include "host_test_environment.h"
#include "packet_queue.h"
#include "rtmp_stream_output.h"
#include "scripted_encoder.h"
#include "stream_rig.h"

namespace quarn::test {

// A packet whose data carries the reference count in front, the way the
// host allocates encoder packets.
inline encoder_packet make_packet(obs_encoder_type type, int64_t dts_usec, bool keyframe = false,
				  int drop_priority = 0, size_t size = 100)
{
	encoder_packet p{};
	auto *block = static_cast<long *>(bmalloc(sizeof(long) + size));
	*block = 1;
	p.data = reinterpret_cast<uint8_t *>(block + 1);
	std::memset(p.data, 0xAB, size);
	p.size = size;
	p.type = type;
	p.keyframe = keyframe;
	p.drop_priority = drop_priority;
	p.priority = drop_priority;
	p.timebase_num = 1;
	p.timebase_den = 1000000;
	p.dts = dts_usec;
	p.pts = dts_usec;
	p.dts_usec = dts_usec;
	p.sys_dts_usec = dts_usec;
	return p;
}

class QueueTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		script_ = std::make_shared<quarn::host::EncoderScript>();
		quarn::host::set_encoder_script("queue", script_);
		obs_data_t *video = obs_data_create();
		obs_data_set_string(video, "script", "queue");
		obs_data_set_int(video, "bitrate", 6000);
		quarn::host::RigConfig config;
		config.video_encoder_id = quarn::host::kScriptedDbrEncoderId;
		config.video_settings = video;
		config.url = "rtmp://127.0.0.1:1/live";
		config.pattern_source = false;
		config.tone_source = false;
		ASSERT_TRUE(rig_.create(config)) << rig_.error();
		obs_data_release(video);

		stream_ = static_cast<rtmp_stream_output *>(rtmp_stream_create(nullptr, rig_.output()));
		ASSERT_NE(stream_, nullptr);
		os_sem_init(&stream_->send_semaphore, 0);
		stream_->drop_threshold_usec = 700000;
		stream_->pframe_drop_threshold_usec = 900000;
		os_atomic_set_bool(&stream_->is_active, true);
	}

	void TearDown() override
	{
		os_atomic_set_bool(&stream_->is_active, false);
		rtmp_stream_destroy(stream_);
	}

	// Delivers a packet as the host does, then drops the caller's reference.
	void deliver(encoder_packet p)
	{
		rtmp_stream_encoded_packet(stream_, &p);
		obs_encoder_packet_release(&p);
	}

	void video(int64_t dts_usec, int drop_priority, bool keyframe = false)
	{
		deliver(make_packet(OBS_ENCODER_VIDEO, dts_usec, keyframe, drop_priority));
	}

	void audio(int64_t dts_usec) { deliver(make_packet(OBS_ENCODER_AUDIO, dts_usec)); }

	// The queue, oldest first, as (type, dts_usec) pairs.
	std::vector<std::pair<obs_encoder_type, int64_t>> queued()
	{
		std::vector<std::pair<obs_encoder_type, int64_t>> out;
		pthread_mutex_lock(&stream_->packet_queue_mutex);
		size_t n = stream_->packet_queue.size / sizeof(encoder_packet);
		for (size_t i = 0; i < n; i++) {
			auto *p = static_cast<encoder_packet *>(
				circlebuf_data(&stream_->packet_queue, i * sizeof(encoder_packet)));
			out.emplace_back(p->type, p->dts_usec);
		}
		pthread_mutex_unlock(&stream_->packet_queue_mutex);
		return out;
	}

	size_t queued_video() 
	{
		size_t n = 0;
		for (auto &[type, dts] : queued())
			n += type == OBS_ENCODER_VIDEO;
		return n;
	}

	std::shared_ptr<quarn::host::EncoderScript> script_;
	quarn::host::StreamRig rig_;
	rtmp_stream_output *stream_ = nullptr;
};

} // namespace quarn::test
