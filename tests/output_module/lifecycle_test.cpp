// Start, stop and destroy of the stream output in the orders a host may call
// them, against a server that refuses the connection: nothing may hang,
// crash or leak, and every attempt ends with exactly one stop code.
#include <gtest/gtest.h>

#include <obs.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/blog_capture.h"
#include "tests/support/encoder_packets.h"
#include "tests/support/host_environment.h"
#include "tools/support/ports.h"
#include "rtmp_stream_output.h"
#include "tests/support/scripted_encoder.h"
#include "host/stream_rig.h"

namespace {

auto *env = quarn::test::install_host_environment({});

class Lifecycle : public ::testing::Test {
protected:
	void SetUp() override
	{
		auto script = std::make_shared<quarn::test::EncoderScript>();
		script->extra_data = {0, 0, 0, 1, 0x40, 0x01};
		quarn::test::ScriptedPacket key;
		key.data = {0, 0, 0, 1, 0x26, 0x01, 0xAF};
		key.keyframe = true;
		key.drop_priority = 3;
		script->packets = {key};
		script->loop = true;
		script->loop_period = 1;
		quarn::test::set_encoder_script("lifecycle", script);
	}

	bool make_rig(quarn::host::StreamRig &rig, const std::string &url)
	{
		obs_data_t *video = obs_data_create();
		obs_data_set_string(video, "script", "lifecycle");
		quarn::host::RigConfig config;
		config.video_encoder_id = quarn::test::kScriptedEncoderId;
		config.video_settings = video;
		config.url = url;
		config.key = "key";
		bool ok = rig.create(config);
		obs_data_release(video);
		return ok;
	}

	std::string refused_url()
	{
		return "rtmp://127.0.0.1:" + std::to_string(quarn::support::free_loopback_port()) +
		       "/live";
	}
};

TEST_F(Lifecycle, FailedConnectionReportsOneStopAndCanStartAgain)
{
	quarn::host::StreamRig rig;
	ASSERT_TRUE(make_rig(rig, refused_url())) << rig.error();
	for (int attempt = 0; attempt < 3; attempt++) {
		ASSERT_TRUE(rig.start());
		int code = 0;
		ASSERT_TRUE(rig.wait_stopped(10000, &code));
		EXPECT_EQ(code, OBS_OUTPUT_CONNECT_FAILED);
		EXPECT_EQ(rig.stop_count(), 1);
		EXPECT_FALSE(obs_output_active(rig.output()));
		rig.release();
		ASSERT_TRUE(make_rig(rig, refused_url()));
	}
}

// Dynamic bitrate needs a bitrate to change: an encoder at a constant
// quantiser (or lossless) has none, whatever it claims, and the output says
// why it does not turn the feature on. Settings are read at each start,
// before the (refused) connection.
TEST_F(Lifecycle, DynamicBitrateOnlyWithABitrateToChange)
{
	struct Case {
		const char *rate_control;
		bool enabled;
	} const cases[] = {
		{"CBR", true}, {"VBR", true}, {"CQP", false}, {"cqp", false}, {"lossless", false}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.rate_control);
		quarn::test::BlogCapture log;
		obs_data_t *video = obs_data_create();
		obs_data_set_string(video, "script", "lifecycle");
		obs_data_set_string(video, "rate_control", c.rate_control);
		obs_data_set_int(video, "bitrate", 2000);
		obs_data_t *output = obs_data_create();
		obs_data_set_bool(output, "dyn_bitrate", true);
		quarn::host::RigConfig config;
		config.video_encoder_id = quarn::test::kScriptedDbrEncoderId;
		config.video_settings = video;
		config.output_settings = output;
		config.url = refused_url();
		config.key = "key";
		quarn::host::StreamRig rig;
		bool created = rig.create(config);
		obs_data_release(video);
		obs_data_release(output);
		ASSERT_TRUE(created) << rig.error();
		ASSERT_TRUE(rig.start());
		int code = 0;
		ASSERT_TRUE(rig.wait_stopped(10000, &code));
		EXPECT_EQ(log.contains("Dynamic bitrate enabled.  Dropped frames begone!"),
			  c.enabled)
			<< log.all();
		std::string why = std::string("Dynamic bitrate disabled: the video encoder's rate "
					      "control \"") +
				  c.rate_control + "\" has no bitrate to change";
		EXPECT_EQ(log.count(why), c.enabled ? 0 : 1) << log.all();
	}
}

TEST_F(Lifecycle, EmptyUrlEndsWithBadPath)
{
	quarn::host::StreamRig rig;
	ASSERT_TRUE(make_rig(rig, "   "));
	ASSERT_TRUE(rig.start());
	int code = 0;
	ASSERT_TRUE(rig.wait_stopped(10000, &code));
	EXPECT_EQ(code, OBS_OUTPUT_BAD_PATH);
}

TEST_F(Lifecycle, StopOrDestroyRightAfterStartNeverHangs)
{
	for (int i = 0; i < 20; i++) {
		quarn::host::StreamRig rig;
		ASSERT_TRUE(make_rig(rig, refused_url()));
		ASSERT_TRUE(rig.start());
		switch (i % 3) {
		case 0:
			rig.stop(false);
			break;
		case 1:
			rig.stop(true);
			break;
		default:
			break; // release() destroys while the attempt may still run
		}
		auto begin = std::chrono::steady_clock::now();
		rig.release();
		EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
	}
}

// The record driven directly, as the host's callbacks would: a stop on an
// instance that never connected reports success at once.
TEST_F(Lifecycle, StopWithoutConnectionReportsZeroAtOnce)
{
	quarn::host::StreamRig rig;
	ASSERT_TRUE(make_rig(rig, refused_url()));

	auto *stream = static_cast<rtmp_stream_output *>(rtmp_stream_create(nullptr, rig.output()));
	ASSERT_NE(stream, nullptr);
	rtmp_stream_stop(stream, 0);
	int code = -100;
	ASSERT_TRUE(rig.wait_stopped(0, &code));
	EXPECT_EQ(code, OBS_OUTPUT_SUCCESS);

	// A graceful stop on it behaves the same, and destroy after both is fine.
	rtmp_stream_stop(stream, 123456789);
	EXPECT_EQ(rig.stop_count(), 2);
	rtmp_stream_destroy(stream);
}

TEST_F(Lifecycle, StatisticsOfAFreshRecord)
{
	quarn::host::StreamRig rig;
	ASSERT_TRUE(make_rig(rig, refused_url()));
	auto *stream = static_cast<rtmp_stream_output *>(rtmp_stream_create(nullptr, rig.output()));
	ASSERT_NE(stream, nullptr);
	EXPECT_EQ(rtmp_stream_total_bytes(stream), 0u);
	EXPECT_EQ(rtmp_stream_dropped_frames(stream), 0);
	EXPECT_EQ(rtmp_stream_connect_time(stream), 0);
	EXPECT_FLOAT_EQ(rtmp_stream_congestion(stream), 0.0f);
	// With the socket loop but no write buffer yet, nothing is congested.
	stream->new_socket_loop_enabled = true;
	EXPECT_FLOAT_EQ(rtmp_stream_congestion(stream), 0.0f);
	stream->new_socket_loop_enabled = false;
	// Without the socket loop it is the queue's: the share of the drop
	// threshold its video spans, and exactly 1 while frames are dropped.
	packet_queue *queue = &stream->packet_queue;
	packet_queue_set_thresholds(queue, 700, 900);
	auto add = [queue](int64_t dts_usec, bool keyframe) {
		encoder_packet p = quarn::test::make_packet(OBS_ENCODER_VIDEO, dts_usec, keyframe,
							    keyframe ? 3 : 0);
		packet_queue_lock(queue);
		bool queued = packet_queue_add_locked(queue, &p);
		packet_queue_unlock(queue);
		if (!queued)
			obs_encoder_packet_release(&p);
	};
	add(0, true);
	for (int64_t dts : {1, 2, 3, 210001, 210002})
		add(dts, false);
	EXPECT_FLOAT_EQ(rtmp_stream_congestion(stream), 0.3f);
	add(800001, false);
	add(800002, false);
	ASSERT_EQ(packet_queue_priority_floor(queue), 2);
	EXPECT_GT(packet_queue_measured_congestion(queue), 1.0f);
	EXPECT_FLOAT_EQ(rtmp_stream_congestion(stream), 1.0f);
	rtmp_stream_destroy(stream);
}

} // namespace
