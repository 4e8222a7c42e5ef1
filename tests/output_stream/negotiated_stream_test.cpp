// Enhanced RTMP as negotiated in connect, end to end: every audio track in
// one stream as multitrack messages where the server says it takes them
// (read back track by track with FFmpeg 8's demuxer and decoders, through
// node-av), the tracks as streams of their own where it does not, "auto"
// packaging against the RTMP test server (which answers with its codecs)
// and against nginx and node-media-server (which answer nothing of it), and
// Debian 13's FFmpeg listening as the server decoding an enhanced stream
// with B-frames. The program runs in a network namespace of its own with
// an Ethernet-MTU loopback, every stream through the throttling proxy.
#include "tests/support/netns.h"

#include "tests/support/stream_fixture.h"

#include "tests/support/blog_capture.h"
#include "tests/support/decodes_completely.h"
#include "tests/support/ffmpeg_peers.h"
#include "tests/support/node_media_server.h"
#include "tests/support/wire.h"
#include "tools/support/files.h"
#include "tools/support/ports.h"
#include "tools/support/rtmp_test_server.h"
#include "tools/support/subprocess.h"
#include "tools/support/temp_dir.h"

#include <map>
#include <set>

namespace {

namespace support = quarn::support;
using quarn::test::StreamOptions;
using quarn::test::StreamTest;

const bool entered_test_network = quarn::test::enter_test_network();
// The Quick Sync module too, for a stream with B-frames from a real encoder.
auto *env = [] {
	quarn::host::HostConfig config;
	config.modules = {quarn::host::Module::Output, quarn::host::Module::Qsv};
	return quarn::test::install_host_environment(config);
}();

constexpr uint64_t kLinkBytesPerSecond = 150000; // ~2x the fixture with three audio tracks

std::function<void(obs_data_t *)> packaging(const char *video, const char *audio)
{
	return [=](obs_data_t *settings) {
		obs_data_set_string(settings, "video_packaging", video);
		obs_data_set_string(settings, "audio_tracks_mode", audio);
	};
}

std::string proxy_url(const support::ThrottleProxy &proxy)
{
	return "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
}

// The client's messages as the proxy saw them (after the handshake).
std::vector<quarn::rtmp_test::WireMessage> client_messages(const support::ThrottleProxy &proxy)
{
	auto wire = proxy.captured(0, support::Direction::to_server);
	std::vector<quarn::rtmp_test::WireMessage> out;
	if (wire.size() <= 3073)
		return out;
	quarn::rtmp_test::ChunkParser parser;
	parser.feed(wire.data() + 3073, wire.size() - 3073);
	EXPECT_EQ(parser.error(), "");
	while (auto m = parser.next())
		out.push_back(std::move(*m));
	return out;
}

struct Negotiation {
	std::string video, audio, caps;
};

Negotiation negotiation_of(obs_output_t *output)
{
	calldata_t cd = {};
	proc_handler_call(obs_output_get_proc_handler(output), "get_negotiation", &cd);
	Negotiation n{calldata_string(&cd, "video_packaging") ?: "",
		      calldata_string(&cd, "audio_tracks_mode") ?: "",
		      calldata_string(&cd, "server_caps") ?: ""};
	calldata_free(&cd);
	return n;
}

// A peer that accepts one connection only (FFmpeg's -listen 1) must not be
// probed by connecting: wait until the system lists its socket as
// listening instead.
bool wait_listening(int port, std::chrono::seconds timeout)
{
	char needle[40];
	snprintf(needle, sizeof(needle), ":%04X 00000000:0000 0A", port);
	auto end = std::chrono::steady_clock::now() + timeout;
	while (std::chrono::steady_clock::now() < end) {
		if (support::read_text_file("/proc/net/tcp").find(needle) != std::string::npos)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return false;
}

#define PEER_OR_SKIP(found, why)                                                   \
	do {                                                                       \
		if ((found).empty()) {                                             \
			if (support::peers_required())                             \
				FAIL() << "a peer CI installs is missing: " << (why); \
			GTEST_SKIP() << (why);                                     \
		}                                                                  \
	} while (0)

class NegotiatedStreamTest : public StreamTest {
protected:
	void SetUp() override
	{
		if (entered_test_network)
			EXPECT_EQ(quarn::test::loopback_mtu(), quarn::test::kEthernetMtu);
		else
			RecordProperty("network", "the host's loopback");
	}

	// Streams for `ms` through a proxy that limits the link, stops
	// gracefully, and answers the stop code.
	int stream_through(support::ThrottleProxy &proxy, const StreamOptions &options, int ms)
	{
		proxy.set_bandwidth(support::Direction::to_server, kLinkBytesPerSecond);
		EXPECT_TRUE(create(options)) << m_rig.error();
		if (!start_streaming()) {
			ADD_FAILURE() << "did not start: " << m_rig.last_error();
			return -100;
		}
		int code = stream_for(std::chrono::milliseconds(ms));
		EXPECT_EQ(obs_output_get_frames_dropped(m_rig.output()), 0);
		return code;
	}
};

// Three AAC tracks in one stream: the server answers capsEx Multitrack, so
// the output publishes the key's stream alone and sends every track in it,
// each message naming its track; FFmpeg 8 finds one HEVC and three AAC
// streams in the recording, decodes every packet, and the audio times of
// each track never go back.
TEST_F(NegotiatedStreamTest, ThreeTracksInOneStreamAreReadBackByFfmpeg8)
{
	std::string why;
	std::filesystem::path node_av = support::find_node_av(&why);
	PEER_OR_SKIP(node_av, why);

	support::RtmpTestServer server;
	support::ThrottleProxy proxy(
		support::ThrottleProxyOptions{.upstream_port = server.port(), .capture = true});
	quarn::test::BlogCapture log;
	EXPECT_EQ(stream_through(proxy,
				 StreamOptions{.url = proxy_url(proxy),
					       .key = "mt",
					       .audio_tracks = 3,
					       .audio_bitrate = 64,
					       .output_settings = packaging("enhanced", "multitrack")},
				 4500),
		  OBS_OUTPUT_SUCCESS);
	Negotiation n = negotiation_of(m_rig.output());
	EXPECT_EQ(n.video, "enhanced");
	EXPECT_EQ(n.audio, "multitrack");
	EXPECT_NE(n.caps.find("capsEx 3"), std::string::npos) << n.caps;
	EXPECT_TRUE(log.contains("Audio tracks: multitrack, 3 track(s) in one stream")) << log.all();
	m_rig.release();
	ASSERT_TRUE(server.stop());

	// On the wire: one publish, every audio message on its stream as a
	// OneTrack mp4a message, each track's sequence start before its frames.
	int publishes = 0;
	uint32_t stream_id = 0;
	std::map<int, int> starts, frames;
	bool frame_before_start = false, map_seen = false;
	for (const auto &m : client_messages(proxy)) {
		if (m.type == 0x14 && m.command() == "publish") {
			publishes++;
			stream_id = m.stream_id;
		} else if (m.type == 0x12) {
			auto values = m.values();
			ASSERT_GE(values.size(), 3u);
			const auto *map = values[2].find("audioTrackIdInfoMap");
			ASSERT_NE(map, nullptr);
			EXPECT_EQ(map->keys(), (std::vector<std::string>{"0", "1", "2"}));
			map_seen = true;
		} else if (m.type == 8) {
			ASSERT_GE(m.body.size(), 8u);
			EXPECT_EQ(m.body[0], 0x95);
			EXPECT_EQ(std::string(m.body.begin() + 2, m.body.begin() + 6), "mp4a");
			int track = m.body[6];
			if (m.body[1] == 0x00)
				starts[track]++;
			else if (m.body[1] == 0x01 && !starts[track])
				frame_before_start = true;
			else
				frames[track]++;
		}
	}
	EXPECT_EQ(publishes, 1);
	EXPECT_TRUE(map_seen);
	EXPECT_EQ(starts, (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));
	EXPECT_FALSE(frame_before_start);
	ASSERT_EQ(frames.size(), 3u);
	for (const auto &[track, count] : frames)
		EXPECT_GT(count, 150) << "track " << track; // ~4.5 s of 1024-sample frames

	// The test server kept it all as one stream: its message log names
	// the tracks too.
	auto lines = support::read_text_file(server.messages("mt"));
	EXPECT_NE(lines.find("\"tracks\": [{\"track\": 2, \"fourcc\": \"mp4a\""), std::string::npos);
	EXPECT_NE(lines.find("\"stream_id\": " + std::to_string(stream_id)), std::string::npos);

	support::Ffmpeg8Reading reading = support::read_with_ffmpeg8(node_av, server.recording("mt"));
	ASSERT_EQ(reading.error, "") << reading.output;
	auto video = reading.of_kind("video");
	auto audio = reading.of_kind("audio");
	ASSERT_EQ(video.size(), 1u) << reading.output;
	ASSERT_EQ(audio.size(), 3u) << reading.output;
	EXPECT_EQ(video[0]->codec, "hevc");
	EXPECT_GT(video[0]->packets, 120);
	EXPECT_EQ(video[0]->frames, video[0]->packets) << reading.output;
	EXPECT_EQ(video[0]->errors, 0) << reading.output;
	for (const auto *a : audio) {
		SCOPED_TRACE("stream " + std::to_string(a->index));
		EXPECT_EQ(a->codec, "aac");
		EXPECT_EQ(a->frames, a->packets) << reading.output;
		EXPECT_EQ(a->errors, 0) << reading.output;
		EXPECT_TRUE(a->monotonic);
		EXPECT_GT(a->last_dts_ms, 4000);
	}
	// Every frame of every track was found: the counts per track match
	// (FFmpeg numbers its streams in its own order).
	std::multiset<int> sent_counts, read_counts;
	for (const auto &[track, count] : frames)
		sent_counts.insert(count);
	for (const auto *a : audio)
		read_counts.insert(a->packets);
	EXPECT_EQ(read_counts, sent_counts) << reading.output;
	EXPECT_TRUE(reading.complaints.empty()) << reading.output;
}

// A server whose capsEx lacks Multitrack gets the tracks as streams, as
// every server always did, and the log says why.
TEST_F(NegotiatedStreamTest, WithoutMultitrackInCapsExTheTracksGoAsStreams)
{
	support::RtmpTestServer server({"--caps-ex", "1"});
	support::ThrottleProxy proxy(
		support::ThrottleProxyOptions{.upstream_port = server.port(), .capture = true});
	quarn::test::BlogCapture log;
	EXPECT_EQ(stream_through(proxy,
				 StreamOptions{.url = proxy_url(proxy),
					       .key = "st",
					       .audio_tracks = 3,
					       .audio_bitrate = 64,
					       .output_settings = packaging("enhanced", "multitrack")},
				 2000),
		  OBS_OUTPUT_SUCCESS);
	EXPECT_EQ(negotiation_of(m_rig.output()).audio, "streams");
	EXPECT_TRUE(log.contains("Audio tracks: the server does not say it takes multitrack"))
		<< log.all();
	m_rig.release();
	ASSERT_TRUE(server.stop());

	std::vector<std::string> published;
	std::set<uint8_t> audio_first_bytes;
	for (const auto &m : client_messages(proxy)) {
		if (m.type == 0x14 && m.command() == "publish")
			published.push_back(m.values()[3].string);
		if (m.type == 8 && !m.body.empty())
			audio_first_bytes.insert(m.body[0]);
	}
	EXPECT_EQ(published, (std::vector<std::string>{"st", "track2", "track3"}));
	EXPECT_EQ(audio_first_bytes, std::set<uint8_t>{0xAF});
}

// "auto" against the RTMP test server, which names hvc1 in its answer:
// enhanced, and the recording decodes with FFmpeg 8 frame for frame.
TEST_F(NegotiatedStreamTest, AutoPicksEnhancedWhereTheServerSaysItTakesHvc1)
{
	std::string why;
	std::filesystem::path node_av = support::find_node_av(&why);
	PEER_OR_SKIP(node_av, why);

	support::RtmpTestServer server;
	support::ThrottleProxy proxy(
		support::ThrottleProxyOptions{.upstream_port = server.port(), .capture = true});
	quarn::test::BlogCapture log;
	EXPECT_EQ(stream_through(proxy,
				 StreamOptions{.url = proxy_url(proxy),
					       .key = "auto",
					       .output_settings = packaging("auto", "streams")},
				 3000),
		  OBS_OUTPUT_SUCCESS);
	EXPECT_EQ(negotiation_of(m_rig.output()).video, "enhanced");
	EXPECT_TRUE(log.contains("Video packaging auto: the server takes hvc1")) << log.all();
	m_rig.release();
	ASSERT_TRUE(server.stop());

	int video_messages = 0;
	for (const auto &m : client_messages(proxy)) {
		if (m.type == 0x14 && m.command() == "connect") {
			auto values = m.values();
			ASSERT_GE(values.size(), 3u);
			const auto &obj = values[2];
			EXPECT_NE(obj.find("fourCcList"), nullptr);
			EXPECT_EQ(obj.number_at("capsEx"), 3.0) << "Reconnect and Multitrack";
		}
		if (m.type == 9) {
			if (video_messages++ == 0) {
				EXPECT_EQ(m.body[0], 0x90) << "the enhanced sequence start";
			}
			EXPECT_TRUE(m.body[0] & 0x80);
		}
	}
	ASSERT_GT(video_messages, 60);

	support::Ffmpeg8Reading reading =
		support::read_with_ffmpeg8(node_av, server.recording("auto"));
	ASSERT_EQ(reading.error, "") << reading.output;
	auto video = reading.of_kind("video");
	ASSERT_EQ(video.size(), 1u) << reading.output;
	EXPECT_EQ(video[0]->codec, "hevc");
	EXPECT_EQ(video[0]->packets, video_messages - 2) << "less the sequence start and end";
	EXPECT_EQ(video[0]->frames, video[0]->packets) << reading.output;
	EXPECT_EQ(video[0]->errors, 0) << reading.output;
}

// "auto" against servers that answer connect without a word of enhanced
// RTMP: codec id 12 on the wire, and nginx's recording decodes completely.
TEST_F(NegotiatedStreamTest, AutoPicksCodecId12WhereTheServerSaysNothing)
{
	struct Peer {
		const char *name;
		std::function<int()> start; // answers the port, or 0 to skip
	};
	std::unique_ptr<support::NginxRtmp> nginx;
	std::unique_ptr<support::NodeMediaServer> nms;
	std::unique_ptr<support::RtmpTestServer> plain;
	std::string why;
	std::filesystem::path nms_package = support::find_node_media_server(&why);
	if (nms_package.empty() && support::peers_required())
		FAIL() << why;

	const Peer peers[] = {
		{"nginx",
		 [&] {
			 nginx = std::make_unique<support::NginxRtmp>();
			 return nginx->port();
		 }},
		{"node-media-server",
		 [&] {
			 if (nms_package.empty())
				 return 0;
			 nms = std::make_unique<support::NodeMediaServer>(nms_package);
			 return nms->rtmp_port();
		 }},
		{"the RTMP test server answering as they do",
		 [&] {
			 plain = std::make_unique<support::RtmpTestServer>(
				 std::vector<std::string>{"--no-enhanced-answer"});
			 return plain->port();
		 }},
	};
	for (const auto &peer : peers) {
		SCOPED_TRACE(peer.name);
		int port = peer.start();
		if (!port) {
			std::cerr << "skipped " << peer.name << ": " << why << "\n";
			continue;
		}
		support::ThrottleProxy proxy(
			support::ThrottleProxyOptions{.upstream_port = port, .capture = true});
		quarn::test::BlogCapture log;
		EXPECT_EQ(stream_through(proxy,
					 StreamOptions{.url = proxy_url(proxy),
						       .key = "auto",
						       .output_settings = packaging("auto", "multitrack")},
					 2000),
			  OBS_OUTPUT_SUCCESS);
		Negotiation n = negotiation_of(m_rig.output());
		EXPECT_EQ(n.video, "codec12");
		EXPECT_EQ(n.audio, "streams");
		EXPECT_EQ(n.caps, "no enhanced RTMP answer");
		EXPECT_TRUE(log.contains("Video packaging auto: the server does not say it takes "
					 "hvc1 (no enhanced RTMP answer); codec id 12"))
			<< log.all();
		m_rig.release();

		int video_messages = 0;
		for (const auto &m : client_messages(proxy)) {
			if (m.type != 9)
				continue;
			EXPECT_EQ(m.body[0] & 0x0F, 12) << "codec id 12";
			EXPECT_FALSE(m.body[0] & 0x80);
			video_messages++;
		}
		EXPECT_GT(video_messages, 40);
	}

	ASSERT_TRUE(nginx && nginx->stop());
	auto flv = support::parse_flv(nginx->read_recording("auto"));
	EXPECT_TRUE(flv.ok());
	auto frames = quarn::test::video_frames(flv);
	ASSERT_GT(frames.size(), 40u);
	auto headers = flv.of_type(support::FlvTag::kVideo);
	auto header = support::parse_video_header(*headers.front());
	ASSERT_TRUE(header && header->packet_type == 0);
	std::vector<uint8_t> parameter_sets(headers.front()->body.begin() + header->payload_offset,
					    headers.front()->body.end());
	EXPECT_TRUE(quarn::test::decodes_completely(parameter_sets, frames));
	if (plain) {
		ASSERT_TRUE(plain->stop());
		auto recorded = quarn::test::video_frames(
			support::read_flv_file(plain->recording("auto")));
		EXPECT_GT(recorded.size(), 40u);
	}
}

// Extra data that cannot make a decoder configuration record ends an
// "enhanced" start, but "auto" can still stream: as codec id 12, offering
// nothing of enhanced RTMP, with a warning that says why.
TEST_F(NegotiatedStreamTest, AutoWithoutARecordStreamsAsCodecId12)
{
	support::RtmpTestServer server;
	support::ThrottleProxy proxy(
		support::ThrottleProxyOptions{.upstream_port = server.port(), .capture = true});
	auto script = quarn::test::fixture_script();
	script->extra_data = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60};
	quarn::test::BlogCapture log;
	EXPECT_EQ(stream_through(proxy,
				 StreamOptions{.url = proxy_url(proxy),
					       .key = "norecord",
					       .script = script,
					       .output_settings = packaging("auto", "streams")},
				 1500),
		  OBS_OUTPUT_SUCCESS);
	EXPECT_EQ(negotiation_of(m_rig.output()).video, "codec12");
	EXPECT_TRUE(log.contains("cannot make an HEVC decoder configuration record (there is no "
				 "SPS); using codec id 12"))
		<< log.all();
	m_rig.release();
	ASSERT_TRUE(server.stop());
	int video_messages = 0;
	for (const auto &m : client_messages(proxy)) {
		if (m.type == 0x14 && m.command() == "connect") {
			auto values = m.values();
			ASSERT_GE(values.size(), 3u);
			EXPECT_EQ(values[2].find("capsEx"), nullptr) << "nothing enhanced offered";
		}
		if (m.type == 9) {
			EXPECT_EQ(m.body[0] & 0x0F, 12);
			video_messages++;
		}
	}
	EXPECT_GT(video_messages, 20);
}

// Debian 13's FFmpeg 7.1 listening as the server takes an enhanced stream
// from the Quick Sync encoder (the stand-in runtime, libx265) with two
// B-frames, and decodes every frame the output wrote.
TEST_F(NegotiatedStreamTest, Debian13FfmpegListeningDecodesAnEnhancedStreamWithBFrames)
{
	std::string why;
	std::filesystem::path ffmpeg = support::find_debian13_ffmpeg(&why);
	PEER_OR_SKIP(ffmpeg, why);

	support::TempDir dir("debian13");
	int port = support::free_loopback_port();
	std::filesystem::path framemd5 = dir.path() / "frames.md5";
	support::Subprocess listener(support::SubprocessOptions{
		.argv = {ffmpeg.string(), "-hide_banner", "-nostdin", "-loglevel", "warning",
			 "-listen", "1", "-timeout", "30", "-i",
			 "rtmp://127.0.0.1:" + std::to_string(port) + "/live/b2", "-map", "0:v",
			 "-f", "framemd5", framemd5.string()},
		.stderr_path = dir.path() / "ffmpeg.log"});
	ASSERT_TRUE(wait_listening(port, std::chrono::seconds(20)))
		<< support::read_text_file(dir.path() / "ffmpeg.log");

	support::ThrottleProxy proxy(
		support::ThrottleProxyOptions{.upstream_port = port, .capture = true});
	obs_data_t *video = obs_data_create();
	obs_data_set_int(video, "bf", 2);
	obs_data_set_int(video, "bitrate", 300);
	obs_data_set_int(video, "keyint_sec", 1);
	obs_data_set_string(video, "target_usage", "speed");
	quarn::host::RigConfig config;
	config.video_encoder_id = "obs_quarn_qsv11";
	config.video_settings = video;
	config.audio_bitrate = 64;
	config.url = proxy_url(proxy);
	config.key = "b2";
	obs_data_t *output = obs_data_create();
	obs_data_set_string(output, "video_packaging", "enhanced");
	config.output_settings = output;
	proxy.set_bandwidth(support::Direction::to_server, kLinkBytesPerSecond);
	ASSERT_TRUE(m_rig.create(config)) << m_rig.error();
	obs_data_release(video);
	obs_data_release(output);
	ASSERT_TRUE(m_rig.start() && m_rig.wait_started(20000)) << m_rig.last_error();
	std::this_thread::sleep_for(std::chrono::seconds(4));
	m_rig.stop();
	int code = -100;
	ASSERT_TRUE(m_rig.wait_stopped(40000, &code));
	EXPECT_EQ(code, OBS_OUTPUT_SUCCESS);
	calldata_t cd = {};
	proc_handler_call(obs_output_get_proc_handler(m_rig.output()), "get_stream_totals", &cd);
	long long sent = calldata_int(&cd, "video_frames_sent");
	calldata_free(&cd);
	m_rig.release();

	auto status = listener.wait_for(std::chrono::seconds(30));
	std::string ffmpeg_log = support::read_text_file(dir.path() / "ffmpeg.log");
	ASSERT_TRUE(status) << ffmpeg_log;
	EXPECT_EQ(*status, 0) << ffmpeg_log;

	// The frames on the wire, and how many are presented before a frame
	// sent ahead of them (B-frames): the encoder really made them.
	int coded = 0, reordered = 0;
	int64_t latest_pts = -1;
	for (const auto &m : client_messages(proxy)) {
		if (m.type != 9 || m.body.size() < 5 || !(m.body[0] & 0x80))
			continue;
		int packet_type = m.body[0] & 0x0F;
		if (packet_type != 1 && packet_type != 3)
			continue;
		coded++;
		int64_t cts = 0;
		if (packet_type == 1 && m.body.size() >= 8) {
			cts = (m.body[5] << 16) | (m.body[6] << 8) | m.body[7];
			if (cts & 0x800000)
				cts -= 0x1000000;
		}
		int64_t pts = int64_t(m.timestamp) + cts;
		if (pts < latest_pts)
			reordered++;
		latest_pts = std::max(latest_pts, pts);
	}
	EXPECT_EQ(coded, sent);
	EXPECT_GT(coded, 100);
	EXPECT_GT(reordered, coded / 4) << "two B-frames in every three frames";

	std::string md5 = support::read_text_file(framemd5);
	int decoded = 0;
	std::istringstream lines(md5);
	for (std::string line; std::getline(lines, line);)
		if (!line.empty() && line[0] != '#')
			decoded++;
	EXPECT_EQ(decoded, coded) << ffmpeg_log;
	// The one line it writes at the end is about the connection closing
	// (FFmpeg's listener takes the end of the TCP connection for an input
	// error): nothing else, no decoder's complaint.
	std::istringstream log_lines(ffmpeg_log);
	for (std::string line; std::getline(log_lines, line);)
		if (line.find("Error during demuxing: Input/output error") == std::string::npos)
			ADD_FAILURE() << "FFmpeg said: " << line;
}

} // namespace
