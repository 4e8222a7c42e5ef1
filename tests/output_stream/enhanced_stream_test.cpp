// Enhanced RTMP end to end: the output packages the fixture's HEVC as
// extended video tags, and real peers take it. node-media-server, which
// parses the enhanced header, records it, and the recording, turned back
// into Annex-B from the record's parameter sets and the length-prefixed
// frames, decodes frame for frame; a player that joins its HTTP-FLV relay
// late gets the sequence start first. nginx takes the stream too. The whole program runs
// in a network namespace of its own with an Ethernet-MTU loopback, every
// stream through the throttling proxy.
#include "tests/support/netns.h"

#include "tests/support/stream_fixture.h"

#include "tests/support/blog_capture.h"
#include "tools/support/hevc_decoder.h"
#include "tests/support/hevc_nal.h"
#include "tools/support/hvcc.h"
#include "tests/support/node_media_server.h"
#include "tests/support/wire.h"

namespace {

namespace support = quarn::support;
using quarn::test::hevc_fixture;
using quarn::test::StreamOptions;
using quarn::test::StreamTest;

// Before the host starts any thread: every thread and server of this
// program then shares the namespace.
const bool entered_test_network = quarn::test::enter_test_network();
auto *env = quarn::test::install_host_environment({});

constexpr uint64_t kLinkBytesPerSecond = 100000; // ~2.5x the fixture's audio and video

void enhanced(obs_data_t *settings)
{
	obs_data_set_string(settings, "video_packaging", "enhanced");
}

std::vector<std::vector<uint8_t>> nal_bytes(const std::vector<uint8_t> &annexb)
{
	std::vector<std::vector<uint8_t>> out;
	for (const auto &nal : support::split_annexb(annexb.data(), annexb.size()))
		out.emplace_back(nal.data, nal.data + nal.size);
	return out;
}

// The video of an FLV capture in the enhanced form, taken apart and decoded
// the way a player of length-prefixed HEVC would: parameter sets from the
// sequence start's record, frames from their 4-byte lengths.
struct EnhancedVideo {
	std::vector<std::string> problems;
	std::vector<uint8_t> record;
	int sequence_starts = 0;
	int sequence_ends = 0;
	bool end_is_last = false;
	std::vector<const support::FlvTag *> frames; // coded frames, in order
	size_t first_keyframe = 0;                   // index into frames
	int decoded = 0;
	int decode_errors = 0;
	std::string last_error;
};

EnhancedVideo read_enhanced_video(const support::FlvFile &flv)
{
	EnhancedVideo v;
	std::unique_ptr<support::HevcDecoder> decoder;
	bool keyframe_seen = false;
	auto videos = flv.of_type(support::FlvTag::kVideo);
	for (size_t i = 0; i < videos.size(); i++) {
		const support::FlvTag &tag = *videos[i];
		auto header = support::parse_video_header(tag);
		if (!header || !header->enhanced || header->fourcc != support::kFourCcHvc1) {
			v.problems.push_back("video tag " + std::to_string(i) +
					     " is not enhanced hvc1");
			continue;
		}
		const uint8_t *payload = tag.body.data() + header->payload_offset;
		size_t size = tag.body.size() - header->payload_offset;
		if (header->ex_packet_type == 0) {
			if (i != 0)
				v.problems.push_back("a sequence start after the first video tag");
			v.sequence_starts++;
			v.record.assign(payload, payload + size);
			std::string error;
			auto record = support::parse_hvcc(v.record, &error);
			if (!record) {
				v.problems.push_back("the record does not parse: " + error);
				continue;
			}
			decoder = std::make_unique<support::HevcDecoder>(
				support::hvcc_to_annexb(*record), false);
			continue;
		}
		if (header->ex_packet_type == 2) {
			v.sequence_ends++;
			v.end_is_last = i + 1 == videos.size();
			continue;
		}
		v.frames.push_back(&tag);
		if (!keyframe_seen) {
			if (header->frame_type != 1)
				continue;
			keyframe_seen = true;
			v.first_keyframe = v.frames.size() - 1;
		}
		if (!decoder) {
			v.problems.push_back("a frame before the sequence start");
			continue;
		}
		auto annexb = support::length_prefixed_to_annexb(payload, size);
		if (!annexb) {
			v.problems.push_back("frame " + std::to_string(v.frames.size() - 1) +
					     " has a unit running past the tag");
			continue;
		}
		decoder->decode(*annexb, tag.timestamp + header->composition_time, tag.timestamp);
	}
	if (decoder) {
		decoder->flush();
		v.decoded = decoder->frames_decoded();
		v.decode_errors = decoder->errors();
		v.last_error = decoder->last_error();
	}
	return v;
}

void expect_fixture_record(const std::vector<uint8_t> &bytes)
{
	std::string error;
	auto record = support::parse_hvcc(bytes, &error);
	ASSERT_TRUE(record) << error;
	EXPECT_EQ(record->version, 1);
	EXPECT_EQ(record->profile_idc, 1) << "Main";
	EXPECT_EQ(record->length_size_minus_one, 3);
	EXPECT_TRUE(record->reserved_bits_ok);
	EXPECT_EQ(support::hvcc_to_annexb(*record), [] {
		std::vector<uint8_t> out;
		for (const auto &nal : nal_bytes(hevc_fixture().extradata)) {
			out.insert(out.end(), {0, 0, 0, 1});
			out.insert(out.end(), nal.begin(), nal.end());
		}
		return out;
	}()) << "the record holds the encoder's VPS, SPS and PPS";
}

class EnhancedStreamTest : public StreamTest {
protected:
	void SetUp() override
	{
		// On a developer machine without the right the test still
		// streams, on the host's loopback; enter_test_network said so.
		if (entered_test_network)
			EXPECT_EQ(quarn::test::loopback_mtu(), quarn::test::kEthernetMtu);
		else
			RecordProperty("network", "the host's loopback");
	}
};

std::string proxy_url(const support::ThrottleProxy &proxy)
{
	return "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
}

std::filesystem::path node_media_server_or_skip()
{
	std::string why;
	std::filesystem::path package = support::find_node_media_server(&why);
	if (package.empty())
		std::cerr << "skipped: " << why << "\n";
	return package;
}

// node-media-server parses the enhanced header and records what it parsed:
// every frame the output sent is in its recording, in order, with the
// encoder's units, and decodes.
TEST_F(EnhancedStreamTest, NodeMediaServerRecordsEveryFrameAndItDecodes)
{
	std::filesystem::path package = node_media_server_or_skip();
	if (package.empty())
		GTEST_SKIP() << "node-media-server is not installed";
	support::NodeMediaServer server(package);
	support::ThrottleProxy proxy(support::ThrottleProxyOptions{
		.upstream_port = server.rtmp_port(), .capture = true});
	proxy.set_bandwidth(support::Direction::to_server, kLinkBytesPerSecond);
	ASSERT_TRUE(create(StreamOptions{
		.url = proxy_url(proxy), .key = "stream", .output_settings = enhanced}))
		<< m_rig.error();
	ASSERT_TRUE(start_streaming()) << m_rig.last_error() << "\n" << server.log();
	EXPECT_EQ(stream_for(std::chrono::milliseconds(4500)), OBS_OUTPUT_SUCCESS);
	EXPECT_EQ(obs_output_get_frames_dropped(m_rig.output()), 0);
	m_rig.release();
	server.stop(); // closes its recording

	// On the wire: fourCcList in connect, the FourCC as onMetaData's
	// videocodecid, and the video messages the recording should hold.
	auto wire = proxy.captured(0, support::Direction::to_server);
	ASSERT_GT(wire.size(), 3073u);
	quarn::rtmp_test::ChunkParser parser;
	parser.feed(wire.data() + 3073, wire.size() - 3073);
	EXPECT_EQ(parser.error(), "");
	std::vector<std::vector<uint8_t>> sent_video;
	bool offered = false, metadata = false;
	while (auto m = parser.next()) {
		if (m->type == 0x14 && m->command() == "connect") {
			auto values = m->values();
			ASSERT_GE(values.size(), 3u);
			const auto *list = values[2].find("fourCcList");
			ASSERT_NE(list, nullptr);
			ASSERT_EQ(list->elements.size(), 1u);
			EXPECT_EQ(list->elements[0].string, "hvc1");
			offered = true;
		} else if (m->type == 0x12) {
			auto values = m->values();
			ASSERT_GE(values.size(), 3u);
			const auto *codec = values[2].find("videocodecid");
			ASSERT_NE(codec, nullptr);
			EXPECT_EQ(codec->type, support::AmfValue::Type::number);
			EXPECT_EQ(codec->number, 1752589105.0);
			metadata = true;
		} else if (m->type == 9) {
			sent_video.push_back(m->body);
		}
	}
	EXPECT_TRUE(offered && metadata);
	ASSERT_GT(sent_video.size(), 100u);
	EXPECT_EQ(sent_video.front()[0], 0x90) << "sequence start, keyframe";
	EXPECT_EQ(sent_video.back(), (std::vector<uint8_t>{0x92, 'h', 'v', 'c', '1'}))
		<< "the graceful end sends the sequence end last";

	auto recordings = server.recordings("stream");
	ASSERT_EQ(recordings.size(), 1u) << server.log();
	auto flv = support::read_flv_file(recordings[0]);
	EXPECT_TRUE(flv.ok());
	EnhancedVideo video = read_enhanced_video(flv);
	EXPECT_EQ(video.problems, std::vector<std::string>{});
	EXPECT_EQ(video.sequence_starts, 1);
	expect_fixture_record(video.record);

	const auto &fx = hevc_fixture();
	size_t sent_frames = sent_video.size() - 2; // less the sequence start and end
	ASSERT_EQ(video.frames.size(), sent_frames);
	EXPECT_EQ(video.first_keyframe, 0u);
	for (size_t i = 0; i < video.frames.size(); i++) {
		const auto &tag = *video.frames[i];
		auto header = support::parse_video_header(tag);
		auto annexb = support::length_prefixed_to_annexb(
			tag.body.data() + header->payload_offset,
			tag.body.size() - header->payload_offset);
		ASSERT_TRUE(annexb) << i;
		const auto &packet = fx.packets[i % fx.packets.size()];
		ASSERT_EQ(nal_bytes(*annexb), nal_bytes(packet.data)) << "frame " << i;
		EXPECT_EQ(header->frame_type, packet.keyframe ? 1 : 2) << i;
		EXPECT_EQ(header->composition_time, (packet.pts - packet.dts) * 1000 / 30) << i;
	}
	EXPECT_EQ(video.decoded, static_cast<int>(video.frames.size()));
	EXPECT_EQ(video.decode_errors, 0) << video.last_error;

	// Audio is as it always was: AAC tags behind AF.
	auto audio = flv.of_type(support::FlvTag::kAudio);
	ASSERT_FALSE(audio.empty());
	for (const auto *tag : audio)
		EXPECT_EQ(tag->body[0], 0xAF);
}

// nginx's RTMP module takes the enhanced stream and relays it, but its
// recorder starts the video at the first tag whose upper nibble says
// "keyframe" the codec-id way (1): an extended header's nibble is 9 or 10,
// so it keeps the audio and no video at all. The stream itself runs to a
// clean end.
TEST_F(EnhancedStreamTest, NginxTakesItButRecordsOnlyTheAudio)
{
	support::NginxRtmp nginx;
	support::ThrottleProxy proxy(support::ThrottleProxyOptions{.upstream_port = nginx.port()});
	proxy.set_bandwidth(support::Direction::to_server, kLinkBytesPerSecond);
	ASSERT_TRUE(create(StreamOptions{
		.url = proxy_url(proxy), .key = "stream", .output_settings = enhanced}))
		<< m_rig.error();
	ASSERT_TRUE(start_streaming()) << m_rig.last_error();
	EXPECT_EQ(stream_for(std::chrono::milliseconds(2000)), OBS_OUTPUT_SUCCESS);
	m_rig.release();
	ASSERT_TRUE(nginx.stop());

	auto flv = support::parse_flv(nginx.read_recording("stream"));
	EXPECT_TRUE(flv.ok());
	EXPECT_GT(flv.of_type(support::FlvTag::kAudio).size(), 50u);
	EXPECT_TRUE(flv.of_type(support::FlvTag::kVideo).empty())
		<< "this nginx now records enhanced video: check it like node-media-server's";
}

TEST_F(EnhancedStreamTest, NodeMediaServerGivesALateJoiningPlayerTheSequenceStartFirst)
{
	std::filesystem::path package = node_media_server_or_skip();
	if (package.empty())
		GTEST_SKIP() << "node-media-server is not installed";
	support::NodeMediaServer server(package);
	support::ThrottleProxy proxy(
		support::ThrottleProxyOptions{.upstream_port = server.rtmp_port()});
	proxy.set_bandwidth(support::Direction::to_server, kLinkBytesPerSecond);
	ASSERT_TRUE(create(StreamOptions{
		.url = proxy_url(proxy), .key = "stream", .output_settings = enhanced}))
		<< m_rig.error();
	ASSERT_TRUE(start_streaming()) << m_rig.last_error() << "\n" << server.log();

	// Join after the first GOP (an IDR every 1.5 s) has gone by.
	std::this_thread::sleep_for(std::chrono::milliseconds(2500));
	support::HttpFlvPlayer player(server.http_port(),
				      support::NodeMediaServer::flv_path("stream"));
	EXPECT_TRUE(player.wait_for_bytes(20000, std::chrono::seconds(10)))
		<< player.error() << "\n"
		<< server.log();
	EXPECT_EQ(stream_for(std::chrono::milliseconds(2500)), OBS_OUTPUT_SUCCESS);
	player.stop();
	m_rig.release();
	EXPECT_EQ(player.status(), 200);

	auto flv = support::parse_flv(player.body());
	EXPECT_TRUE(flv.errors.empty()) << flv.errors.front();
	EnhancedVideo video = read_enhanced_video(flv);
	EXPECT_EQ(video.problems, std::vector<std::string>{});
	ASSERT_EQ(video.sequence_starts, 1) << "the relay must start with the sequence start";
	expect_fixture_record(video.record);
	ASSERT_GT(video.frames.size(), video.first_keyframe + 30);
	EXPECT_GE(video.frames[video.first_keyframe]->timestamp, 1000u) << "the player joined late";
	EXPECT_EQ(video.decoded, static_cast<int>(video.frames.size() - video.first_keyframe));
	EXPECT_EQ(video.decode_errors, 0) << video.last_error;

	// The server's own recording of the stream decodes too.
	server.stop();
	auto recordings = server.recordings("stream");
	ASSERT_EQ(recordings.size(), 1u) << server.log();
	EnhancedVideo recorded = read_enhanced_video(support::read_flv_file(recordings[0]));
	EXPECT_EQ(recorded.sequence_starts, 1);
	EXPECT_GT(recorded.decoded, 100);
	EXPECT_EQ(recorded.decode_errors, 0) << recorded.last_error;
}

// Extra data without an SPS cannot make a record: the start fails with the
// error and a log line before any connection is made.
TEST_F(EnhancedStreamTest, UnreadableExtraDataEndsTheStartBeforeConnecting)
{
	support::NginxRtmp nginx;
	support::ThrottleProxy proxy(support::ThrottleProxyOptions{.upstream_port = nginx.port()});
	auto script = quarn::test::fixture_script();
	script->extra_data = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60};
	quarn::test::BlogCapture log;
	ASSERT_TRUE(create(StreamOptions{.url = proxy_url(proxy),
					 .key = "stream",
					 .script = script,
					 .output_settings = enhanced}));
	ASSERT_TRUE(m_rig.start());
	int code = 0;
	ASSERT_TRUE(m_rig.wait_stopped(15000, &code));
	EXPECT_EQ(code, OBS_OUTPUT_ERROR);
	EXPECT_NE(m_rig.last_error().find("parameter sets"), std::string::npos)
		<< m_rig.last_error();
	EXPECT_TRUE(log.contains("cannot make one: there is no SPS")) << log.all();
	EXPECT_EQ(proxy.connections_accepted(), 0u);
	m_rig.release();
}

} // namespace
