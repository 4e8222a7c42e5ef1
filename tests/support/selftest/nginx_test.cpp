/*
 * Checks the nginx wrapper with real ffmpeg publishers: recording, instances side by side,
 * start-up failure and stopping under an open connection. Apart from the start-up failure, a test
 * starts an instance by constructing it, publishes to its URL, stops it and then parses the FLV
 * recording or lists the recording names. Stopping comes before the final read, so that nothing is
 * still being written.
 */
#include "ffmpeg_publisher.h"
#include "tools/support/flv_reader.h"
#include "tools/support/nginx_rtmp.h"

#include <gtest/gtest.h>

#include <thread>

using namespace quarn::support;
using namespace std::chrono_literals;

using quarn::support::selftest::publish_with_ffmpeg;

TEST(NginxRtmpTest, RecordsAPublishedStreamAndStopsGracefully)
{
	NginxRtmp nginx;
	EXPECT_TRUE(nginx.running());
	EXPECT_EQ(nginx.url(), "rtmp://127.0.0.1:" + std::to_string(nginx.port()) + "/live");

	CommandResult r = publish_with_ffmpeg(nginx.url() + "/selftest");
	ASSERT_EQ(r.status, 0) << r.err;

	EXPECT_TRUE(nginx.stop());
	EXPECT_FALSE(nginx.running());
	ASSERT_EQ(nginx.recording_names(), std::vector<std::string>{"selftest"});
	FlvFile flv = parse_flv(nginx.read_recording("selftest"));
	ASSERT_TRUE(flv.ok()) << (flv.errors.empty() ? "truncated" : flv.errors[0]);

	// ffmpeg sent 2 s of H.264 at 10 fps; the graceful stop must leave all
	// of it in the file. nginx's recorder keeps audio and video only: the
	// metadata a publisher sends is not in the file (the README says so).
	EXPECT_TRUE(flv.of_type(FlvTag::kScript).empty());
	EXPECT_TRUE(flv.header.has_video);

	auto video = flv.of_type(FlvTag::kVideo);
	ASSERT_GE(video.size(), 20u); // sequence header + 20 frames
	uint32_t last = 0;
	int keyframes = 0;
	for (const FlvTag *t : video) {
		auto h = parse_video_header(*t);
		ASSERT_TRUE(h);
		EXPECT_EQ(h->codec_id, 7);
		EXPECT_GE(t->timestamp, last);
		last = t->timestamp;
		// The sequence header also has frame type 1, so packet type 1 is required to count
		// pictures only.
		keyframes += h->frame_type == 1 && h->packet_type == 1;
	}
	// Twenty frames at 10 fps end at 1900 ms, so 1800 leaves one frame of slack. A keyframe every
	// 10 frames gives two, at frames 0 and 10.
	EXPECT_GE(last, 1800u);
	EXPECT_GE(keyframes, 2);
}

TEST(NginxRtmpTest, InstancesRunSideBySideWithTheirOwnPortsAndOptions)
{
	NginxRtmpOptions o;
	o.chunk_size = 60000;
	o.application = "app2";
	NginxRtmp a;
	NginxRtmp b(o);
	EXPECT_NE(a.port(), b.port());
	EXPECT_NE(a.dir(), b.dir());
	EXPECT_NE(b.config_text().find("chunk_size 60000;"), std::string::npos);
	EXPECT_NE(b.config_text().find("application app2 {"), std::string::npos);

	// Both publish at once; the joins must come before the stops, or a server could quit under its
	// publisher.
	std::thread ta([&] { EXPECT_EQ(publish_with_ffmpeg(a.url() + "/one", 1).status, 0); });
	std::thread tb([&] { EXPECT_EQ(publish_with_ffmpeg(b.url() + "/two", 1).status, 0); });
	ta.join();
	tb.join();
	a.stop();
	b.stop();
	EXPECT_EQ(a.recording_names(), std::vector<std::string>{"one"});
	EXPECT_EQ(b.recording_names(), std::vector<std::string>{"two"});
}

TEST(NginxRtmpTest, BadExtraConfigFailsWithTheErrorLog)
{
	NginxRtmpOptions o;
	o.extra_application_config = "no_such_directive on;";
	try {
		// The constructor itself must throw, with the bad directive's name in the message.
		NginxRtmp nginx(o);
		FAIL() << "nginx started with a bad directive";
	} catch (const std::runtime_error &e) {
		EXPECT_NE(std::string(e.what()).find("no_such_directive"), std::string::npos)
			<< e.what();
	}
}

TEST(NginxRtmpTest, StoppingUnderALivePublisherKeepsWhatArrived)
{
	struct Case {
		const char *what;
		bool terminate;
	} cases[] = {{"terminate", true}, {"stop past its time-out", false}};
	for (const auto &c : cases) {
		NginxRtmp nginx;
		SubprocessOptions o;
		// Twenty seconds outlast the recording wait of about 5 s at most and the stop, so the
		// publisher is still connected when the server goes.
		o.argv = quarn::support::selftest::ffmpeg_publish_argv(nginx.url() + "/live1", 20);
		Subprocess publisher(o);
		// Wait until frames are being recorded.
		for (int i = 0; i < 500 && nginx.read_recording("live1").size() < 3000; ++i)
			std::this_thread::sleep_for(10ms);
		if (c.terminate) {
			nginx.terminate();
		} else {
			// False means the time-out passed before a graceful exit; the server must be gone
			// afterwards all the same.
			EXPECT_FALSE(nginx.stop(500ms))
				<< "nginx quit gracefully under an open connection";
		}
		EXPECT_FALSE(nginx.running()) << c.what;
		FlvFile flv = parse_flv(nginx.read_recording("live1"));
		EXPECT_TRUE(flv.ok()) << c.what;
		EXPECT_FALSE(flv.of_type(FlvTag::kVideo).empty()) << c.what;
		// The publisher loses its server.
		EXPECT_TRUE(publisher.wait_for(10s).has_value()) << c.what;
	}
}
