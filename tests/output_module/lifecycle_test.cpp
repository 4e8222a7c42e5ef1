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

#include "host_test_environment.h"
#include "support/ports.h"
#include "rtmp_stream_output.h"
#include "scripted_encoder.h"
#include "stream_rig.h"

namespace {

auto *env = quarn::host::install_host_environment({});

class Lifecycle : public ::testing::Test {
protected:
	void SetUp() override
	{
		auto script = std::make_shared<quarn::host::EncoderScript>();
		script->extra_data = {0, 0, 0, 1, 0x40, 0x01};
		quarn::host::ScriptedPacket key;
		key.data = {0, 0, 0, 1, 0x26, 0x01, 0xAF};
		key.keyframe = true;
		key.drop_priority = 3;
		script->packets = {key};
		script->loop = true;
		script->loop_period = 1;
		quarn::host::set_encoder_script("lifecycle", script);
	}

	bool make_rig(quarn::host::StreamRig &rig, const std::string &url)
	{
		obs_data_t *video = obs_data_create();
		obs_data_set_string(video, "script", "lifecycle");
		quarn::host::RigConfig config;
		config.video_encoder_id = quarn::host::kScriptedEncoderId;
		config.video_settings = video;
		config.url = url;
		config.key = "key";
		bool ok = rig.create(config);
		obs_data_release(video);
		return ok;
	}

	std::string refused_url() { return "rtmp://127.0.0.1:" + std::to_string(quarn::support::free_loopback_port()) + "/live"; }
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
	stream->priority_floor = 2;
	stream->congestion = 0.3f;
	EXPECT_FLOAT_EQ(rtmp_stream_congestion(stream), 1.0f);
	stream->priority_floor = 0;
	EXPECT_FLOAT_EQ(rtmp_stream_congestion(stream), 0.3f);
	rtmp_stream_destroy(stream);
}

} // namespace
