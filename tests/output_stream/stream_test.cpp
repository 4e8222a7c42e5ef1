// Streams from the host through our output to nginx, checked on nginx's
// recordings and on the bytes that crossed the wire.
#include "tests/support/stream_fixture.h"

#include "tests/support/blog_capture.h"
#include "tests/support/decodes_completely.h"
#include "tools/support/rtmp_test_server.h"
#include "tests/support/wire.h"

namespace {

auto *env = quarn::test::install_host_environment({});

using quarn::test::hevc_fixture;
using quarn::test::StreamOptions;
using quarn::test::StreamTest;
using quarn::test::video_frames;
namespace support = quarn::support;

TEST_F(StreamTest, RecordingHoldsTheHeadersThenEveryFrameInOrder)
{
	support::NginxRtmp nginx;
	ASSERT_TRUE(create(StreamOptions{.url = nginx.url(), .key = "stream"})) << m_rig.error();
	ASSERT_TRUE(start_streaming()) << m_rig.last_error();
	EXPECT_EQ(stream_for(std::chrono::milliseconds(3000)), OBS_OUTPUT_SUCCESS);
	uint64_t bytes_sent = obs_output_get_total_bytes(m_rig.output());
	m_rig.release();
	ASSERT_TRUE(nginx.stop());

	auto flv = support::parse_flv(nginx.read_recording("stream"));
	EXPECT_TRUE(flv.ok());
	const auto &fx = hevc_fixture();

	// The first video tag is the sequence header: the extra data unchanged.
	auto videos = flv.of_type(support::FlvTag::kVideo);
	ASSERT_FALSE(videos.empty());
	auto first = support::parse_video_header(*videos[0]);
	ASSERT_TRUE(first);
	EXPECT_EQ(first->packet_type, 0);
	EXPECT_EQ(first->frame_type, 1);
	EXPECT_EQ(std::vector<uint8_t>(videos[0]->body.begin() + 5, videos[0]->body.end()),
		  fx.extradata);
	for (const auto *tag : videos)
		EXPECT_EQ(support::parse_video_header(*tag)->codec_id, 12);

	// An AAC sequence header comes before the video header.
	bool audio_header_first = false;
	for (const auto &tag : flv.tags) {
		if (tag.is_video())
			break;
		auto audio = support::parse_audio_header(tag);
		audio_header_first = audio_header_first || (audio && audio->aac_packet_type == 0);
	}
	EXPECT_TRUE(audio_header_first);

	// Then the fixture's packets in decode order, from the first, with
	// their keyframe flags, composition offsets and tag-time steps.
	auto frames = video_frames(flv);
	ASSERT_GT(frames.size(), 60u) << "three seconds at 30 fps";
	int64_t sent = emitted();
	EXPECT_LE(static_cast<int64_t>(frames.size()), sent);
	for (size_t i = 0; i < frames.size(); i++) {
		const auto &packet = fx.packets[i % fx.packets.size()];
		auto header = support::parse_video_header(frames[i]);
		ASSERT_EQ(std::vector<uint8_t>(frames[i].body.begin() + 5, frames[i].body.end()),
			  packet.data)
			<< "frame " << i;
		EXPECT_EQ(header->frame_type, packet.keyframe ? 1 : 2) << i;
		EXPECT_EQ(header->composition_time, (packet.pts - packet.dts) * 1000 / 30) << i;
		if (i > 0) {
			int64_t round = static_cast<int64_t>(i / fx.packets.size()) *
					static_cast<int64_t>(fx.packets.size());
			int64_t prev_round = static_cast<int64_t>((i - 1) / fx.packets.size()) *
					     static_cast<int64_t>(fx.packets.size());
			int64_t dts = fx.packets[i % fx.packets.size()].dts + round;
			int64_t prev = fx.packets[(i - 1) % fx.packets.size()].dts + prev_round;
			int64_t expected_step = dts * 1000 / 30 - prev * 1000 / 30;
			EXPECT_EQ(
				static_cast<int64_t>(frames[i].timestamp - frames[i - 1].timestamp),
				expected_step)
				<< i;
		}
	}

	// The recording decodes from its first frame.
	EXPECT_TRUE(quarn::test::decodes_completely(fx.extradata, frames));

	EXPECT_FALSE(flv.of_type(support::FlvTag::kAudio).empty());
	EXPECT_GT(bytes_sent, 0u);
}

// On the wire: onMetaData for each track with "@setDataFrame" first, then
// the track-0 audio header, the video header and the other tracks' audio
// headers, all at time 0; bytes_sent equals the FLV tag bytes of every
// packet and header the send thread wrote (the metadata, written while
// connecting, is not counted).
// nginx answers every createStream on a connection with the same id, so the
// tracks are told apart against the test server, which gives each its own.
TEST_F(StreamTest, WireOrderAndByteCountWithThreeTracks)
{
	support::RtmpTestServer server;
	support::ThrottleProxy proxy(
		support::ThrottleProxyOptions{.upstream_port = server.port(), .capture = true});
	std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
	ASSERT_TRUE(create(StreamOptions{.url = url, .key = "main", .audio_tracks = 3}));
	ASSERT_TRUE(start_streaming()) << m_rig.last_error();
	EXPECT_EQ(stream_for(std::chrono::milliseconds(2000)), OBS_OUTPUT_SUCCESS);
	uint64_t bytes_sent = obs_output_get_total_bytes(m_rig.output());
	m_rig.release();
	ASSERT_TRUE(server.wait_unpublished("main"));

	auto wire = proxy.captured(0, support::Direction::to_server);
	ASSERT_GT(wire.size(), 3073u);
	quarn::rtmp_test::ChunkParser parser;
	parser.feed(wire.data() + 3073, wire.size() - 3073);
	EXPECT_EQ(parser.error(), "");

	std::map<uint32_t, int> stream_of_id; // message stream id -> track
	std::vector<std::string> order;
	uint64_t tag_bytes = 0;
	while (auto m = parser.next()) {
		if (m->type == 0x14 && m->command() == "publish") {
			int track = static_cast<int>(stream_of_id.size());
			stream_of_id[m->stream_id] = track;
		}
		if (m->type == 0x12) {
			auto values = m->values();
			ASSERT_GE(values.size(), 3u);
			EXPECT_EQ(values[0].string, "@setDataFrame");
			EXPECT_EQ(values[1].string, "onMetaData");
			EXPECT_EQ(values[2].declared_count,
				  stream_of_id[m->stream_id] == 0 ? 20u : 15u);
			order.push_back("meta" + std::to_string(stream_of_id[m->stream_id]));
		} else if (m->type == 8 || m->type == 9) {
			tag_bytes += 11 + m->body.size() + 4;
			bool header = m->body.size() > 1 && m->body[1] == 0;
			if (header && order.size() < 7) {
				EXPECT_EQ(m->timestamp, 0u);
				order.push_back((m->type == 8 ? "audio" : "video") +
						std::to_string(stream_of_id[m->stream_id]));
			}
		}
	}
	EXPECT_EQ(order, (std::vector<std::string>{"meta0", "meta1", "meta2", "audio0", "video0",
						   "audio1", "audio2"}));
	EXPECT_EQ(bytes_sent, tag_bytes);
}

// Three tracks make three published streams, one recording per name: the
// key with video and the first track's audio, and one audio-only stream per
// further track, named after its audio encoder.
TEST_F(StreamTest, ThreeTracksMakeThreeRecordings)
{
	support::RtmpTestServer server;
	ASSERT_TRUE(create(StreamOptions{.url = server.url(), .key = "main", .audio_tracks = 3}));
	ASSERT_TRUE(start_streaming()) << m_rig.last_error();
	EXPECT_EQ(stream_for(std::chrono::milliseconds(2000)), OBS_OUTPUT_SUCCESS);
	m_rig.release();
	for (const char *name : {"main", "track2", "track3"})
		ASSERT_TRUE(server.wait_unpublished(name)) << name;
	ASSERT_TRUE(server.stop());

	const auto &fx = hevc_fixture();
	for (const char *name : {"main", "track2", "track3"}) {
		SCOPED_TRACE(name);
		auto flv = support::read_flv_file(server.recording(name));
		EXPECT_TRUE(flv.ok());
		auto scripts = flv.of_type(support::FlvTag::kScript);
		ASSERT_EQ(scripts.size(), 1u);
		auto values = support::parse_script(*scripts[0]);
		ASSERT_TRUE(values && values->size() == 2);
		EXPECT_EQ((*values)[0].string, "onMetaData");
		EXPECT_EQ((*values)[1].declared_count, std::string(name) == "main" ? 20u : 15u);
		EXPECT_FALSE(flv.of_type(support::FlvTag::kAudio).empty());
		bool is_main = std::string(name) == "main";
		EXPECT_EQ(flv.of_type(support::FlvTag::kVideo).empty(), !is_main);
		if (is_main) {
			auto frames = video_frames(flv);
			ASSERT_GT(frames.size(), 30u);
			for (size_t i = 0; i < frames.size(); i++)
				ASSERT_EQ(std::vector<uint8_t>(frames[i].body.begin() + 5,
							       frames[i].body.end()),
					  fx.packets[i % fx.packets.size()].data)
					<< i;
		}
	}
}

TEST_F(StreamTest, ForcedStopEndsAtOnceAndGracefulStopSendsUpToTheStopTime)
{
	support::NginxRtmp nginx;
	ASSERT_TRUE(create(StreamOptions{.url = nginx.url(), .key = "forced"}));
	ASSERT_TRUE(start_streaming());
	auto begin = std::chrono::steady_clock::now();
	EXPECT_EQ(stream_for(std::chrono::milliseconds(1000), true), OBS_OUTPUT_SUCCESS);
	EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(6000));
	m_rig.release();

	ASSERT_TRUE(create(StreamOptions{.url = nginx.url(), .key = "graceful"}));
	ASSERT_TRUE(start_streaming());
	EXPECT_EQ(stream_for(std::chrono::milliseconds(2000)), OBS_OUTPUT_SUCCESS);
	int64_t sent = emitted();
	m_rig.release();
	ASSERT_TRUE(nginx.stop());

	// Everything the encoder made before the stop arrived, as one unbroken
	// run of the script: a graceful stop loses nothing stamped before it.
	auto frames = video_frames(support::parse_flv(nginx.read_recording("graceful")));
	const auto &fx = hevc_fixture();
	ASSERT_GT(frames.size(), 30u);
	EXPECT_LE(static_cast<int64_t>(frames.size()), sent);
	EXPECT_GE(static_cast<int64_t>(frames.size()), emitted_at_stop());
	for (size_t i = 0; i < frames.size(); i++)
		ASSERT_EQ(frames[i].body.size() - 5, fx.packets[i % fx.packets.size()].data.size())
			<< i;
}

TEST_F(StreamTest, GracefulStopPastTheShutdownTimeEndsWithTheTimeoutLine)
{
	support::NginxRtmp nginx;
	// Small proxy socket buffers, so that the queue rather than the kernel
	// holds what the crawling link cannot carry.
	support::ThrottleProxy proxy(support::ThrottleProxyOptions{.upstream_port = nginx.port(),
								   .socket_buffer_bytes = 16384});
	std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
	ASSERT_TRUE(create(StreamOptions{.url = url,
					 .key = "slow",
					 .script = quarn::test::heavy_script(100000),
					 .output_settings = [](obs_data_t *s) {
						 obs_data_set_int(s, "max_shutdown_time_sec", 1);
						 obs_data_set_int(s, "drop_threshold_ms", 10000);
						 obs_data_set_int(s, "pframe_drop_threshold_ms",
								  10000);
					 }}));
	ASSERT_TRUE(start_streaming());
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	// Far below the stream's rate, but moving: the queue grows.
	proxy.set_bandwidth(support::Direction::to_server, 2000);
	std::this_thread::sleep_for(std::chrono::milliseconds(6000));

	quarn::test::BlogCapture log;
	auto begin = std::chrono::steady_clock::now();
	m_rig.stop();
	int code = -100;
	ASSERT_TRUE(m_rig.wait_stopped(20000, &code));
	EXPECT_EQ(code, OBS_OUTPUT_SUCCESS);
	EXPECT_EQ(log.count("Stream shutdown timeout reached (1 second(s))"), 1) << log.all();
	EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(8));
}

// A server that stops reading leaves the send blocked: a graceful stop still
// ends by its deadline and a forced stop at once.
TEST_F(StreamTest, StopsEndEvenWhenTheServerStopsReading)
{
	support::NginxRtmp nginx;
	for (bool force : {false, true}) {
		SCOPED_TRACE(force ? "forced stop" : "graceful stop");
		support::ThrottleProxy proxy(support::ThrottleProxyOptions{
			.upstream_port = nginx.port(), .socket_buffer_bytes = 16384});
		std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
		ASSERT_TRUE(create(StreamOptions{.url = url,
						 .key = force ? "stalled-forced" : "stalled",
						 .script = quarn::test::heavy_script(100000),
						 .output_settings = [](obs_data_t *s) {
							 obs_data_set_int(
								 s, "max_shutdown_time_sec", 2);
						 }}));
		ASSERT_TRUE(start_streaming());
		proxy.pause_client_reads(true);
		// Long enough for the client's socket buffer to fill.
		std::this_thread::sleep_for(std::chrono::milliseconds(5000));

		auto begin = std::chrono::steady_clock::now();
		m_rig.stop(force);
		int code = -100;
		ASSERT_TRUE(m_rig.wait_stopped(15000, &code));
		// Bounded: a forced stop gives blocked sends a second's grace, a
		// graceful one its shutdown time; the margin only tells "ended"
		// from "hung".
		auto took = std::chrono::steady_clock::now() - begin;
		EXPECT_LT(took, std::chrono::seconds(force ? 6 : 7));
		EXPECT_EQ(code, OBS_OUTPUT_SUCCESS);
		m_rig.release();
		proxy.pause_client_reads(false);
	}
}

} // namespace
