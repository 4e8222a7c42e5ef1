// A stream output record driven directly, as the host's packet thread and
// the send thread would drive it, without a connection.
#pragma once

#include <gtest/gtest.h>

#include <obs.h>
#include <util/bmem.h>

#include <cstring>
#include <vector>

#include "tests/support/encoder_packets.h"
#include "tests/support/host_environment.h"
#include "packet_queue.h"
#include "rtmp_stream_output.h"
#include "tests/support/scripted_encoder.h"
#include "host/stream_rig.h"

namespace quarn::test {

class QueueTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_script = std::make_shared<quarn::test::EncoderScript>();
		quarn::test::set_encoder_script("queue", m_script);
		obs_data_t *video = obs_data_create();
		obs_data_set_string(video, "script", "queue");
		obs_data_set_int(video, "bitrate", 6000);
		quarn::host::RigConfig config;
		config.video_encoder_id = quarn::test::kScriptedDbrEncoderId;
		config.video_settings = video;
		config.url = "rtmp://127.0.0.1:1/live";
		config.pattern_source = false;
		config.tone_source = false;
		ASSERT_TRUE(m_rig.create(config)) << m_rig.error();
		obs_data_release(video);

		m_stream = static_cast<rtmp_stream_output *>(
			rtmp_stream_create(nullptr, m_rig.output()));
		ASSERT_NE(m_stream, nullptr);
		os_sem_init(&m_stream->send_semaphore, 0);
		packet_queue_set_thresholds(&m_stream->packet_queue, 700, 900);
		os_atomic_set_bool(&m_stream->is_active, true);
	}

	void TearDown() override
	{
		os_atomic_set_bool(&m_stream->is_active, false);
		rtmp_stream_destroy(m_stream);
	}

	// Delivers a packet as the host does, then drops the caller's reference.
	void deliver(encoder_packet p)
	{
		rtmp_stream_encoded_packet(m_stream, &p);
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
		packet_queue *queue = &m_stream->packet_queue;
		packet_queue_lock(queue);
		size_t n = packet_queue_count_locked(queue);
		for (size_t i = 0; i < n; i++) {
			const encoder_packet *p = packet_queue_at_locked(queue, i);
			out.emplace_back(p->type, p->dts_usec);
		}
		packet_queue_unlock(queue);
		return out;
	}

	// Takes and releases the n oldest queued packets, as the send thread
	// would send them.
	void take(size_t n)
	{
		for (size_t i = 0; i < n; i++) {
			encoder_packet p;
			ASSERT_TRUE(packet_queue_take(&m_stream->packet_queue, &p));
			obs_encoder_packet_release(&p);
		}
	}

	// A queue whose last check measured `span_usec` of queued video, then
	// emptied: the measured congestion is span / 700 ms.
	void congestion_then_empty(int64_t span_usec)
	{
		video(0, 3, true);
		for (int64_t t : {1, 2, 3})
			video(t, 2);
		video(1 + span_usec, 2);
		video(2 + span_usec, 2);
		take(6);
	}

	int frames_dropped() { return packet_queue_frames_dropped(&m_stream->packet_queue); }
	int priority_floor() { return packet_queue_priority_floor(&m_stream->packet_queue); }
	float congestion() { return packet_queue_measured_congestion(&m_stream->packet_queue); }

	size_t queued_video()
	{
		size_t n = 0;
		for (auto &[type, dts] : queued())
			n += type == OBS_ENCODER_VIDEO;
		return n;
	}

	std::shared_ptr<quarn::test::EncoderScript> m_script;
	quarn::host::StreamRig m_rig;
	rtmp_stream_output *m_stream = nullptr;
};

} // namespace quarn::test
