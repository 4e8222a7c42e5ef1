// Servers that flood the client. While publishing, the output reads nothing
// but throws away what arrives, so media, protocol control messages,
// commands (even closing ones) and plain garbage change nothing: the stream
// goes on whole and stops cleanly, on both send paths. While connecting, the
// client reads everything: a flood of media before the answer to publish is
// ignored message by message, and messages beyond the client's limits end
// the attempt.
#include "fault_fixture.h"

#include <random>

#include "tools/support/rtmp_test_server.h"
#include "tests/support/wire.h"

namespace {

auto *env = quarn::test::install_host_environment({});

using quarn::faults::FaultTest;
using quarn::faults::SendPath;
using quarn::rtmp_test::Bytes;
using quarn::rtmp_test::ScriptedServer;
using quarn::test::StreamOptions;
using quarn::test::video_frames;
namespace support = quarn::support;
namespace wire = quarn::rtmp_test;
using namespace std::chrono_literals;

enum class Flood {
	media,
	control_and_commands,
	garbage
};

// About 256 KiB of what a flooding server sends, as chunk-stream bytes.
Bytes flood_piece(Flood kind, std::mt19937 &random)
{
	Bytes out;
	switch (kind) {
	case Flood::media:
		for (int i = 0; i < 256; i++) {
			Bytes audio(1000, uint8_t(i));
			audio[0] = 0xAF;
			auto chunks = wire::make_chunks(0, 6, uint32_t(i * 23), 8, 1, audio);
			out.insert(out.end(), chunks.begin(), chunks.end());
		}
		break;
	case Flood::control_and_commands: {
		const std::vector<Bytes> messages = {
			wire::make_chunks(0, 2, 0, 1, 0, wire::be32(0)),          // chunk size 0
			wire::make_chunks(0, 2, 0, 1, 0, wire::be32(0x7fffffff)), // and huge
			wire::make_chunks(0, 2, 0, 2, 0, wire::be32(3)),          // abort
			wire::make_chunks(0, 2, 0, 5, 0, wire::be32(1)),          // window ack 1
			wire::make_chunks(0, 2, 0, 6, 0, wire::cat({wire::be32(1), Bytes{2}})),
			wire::make_chunks(0, 2, 0, 4, 0,
					  wire::cat({wire::be16(6), wire::be32(99)})),
			wire::make_chunks(0, 3, 0, 0x14, 0,
					  wire::on_status("NetStream.Play.UnpublishNotify")),
			wire::make_chunks(0, 3, 0, 0x14, 0,
					  wire::cat({wire::amf_string("close"), wire::amf_number(0),
						     wire::amf_null()})),
			wire::make_chunks(0, 3, 0, 0x14, 0,
					  wire::cat({wire::amf_string("onFCUnsubscribe"),
						     wire::amf_number(0), wire::amf_null()})),
			wire::make_chunks(0, 3, 0, 0x14, 0, wire::result_number(4, 7)),
			wire::make_chunks(0, 3, 0, 0x14, 0,
					  wire::on_status("NetStream.Publish.Denied")),
		};
		while (out.size() < 256 * 1024) {
			const Bytes &m = messages[random() % messages.size()];
			out.insert(out.end(), m.begin(), m.end());
		}
		break;
	}
	case Flood::garbage:
		out.resize(256 * 1024);
		for (auto &b : out)
			b = uint8_t(random());
		break;
	}
	return out;
}

struct FloodCase {
	const char *name;
	Flood kind;
	SendPath path;
};

class FloodWhilePublishing : public FaultTest, public testing::WithParamInterface<FloodCase> {};

// 4 MiB toward the client over two seconds of streaming.
TEST_P(FloodWhilePublishing, ChangesNothing)
{
	const FloodCase &c = GetParam();
	support::NginxRtmp nginx;
	support::ThrottleProxy proxy(nginx.port());
	std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
	ASSERT_NO_FATAL_FAILURE(stream_on(url, c.name, c.path));

	quarn::faults::LogView log;
	std::mt19937 random(7);
	for (int i = 0; i < 16; i++) {
		ASSERT_TRUE(proxy.inject_to_client(flood_piece(c.kind, random)));
		std::this_thread::sleep_for(125ms);
	}
	std::this_thread::sleep_for(500ms);
	EXPECT_EQ(m_rig.stop_count(), 0) << log.all();

	int64_t emitted_before_stop = emitted();
	m_rig.stop();
	EXPECT_EQ(next_stop_code(0, 20s), OBS_OUTPUT_SUCCESS) << log.all();
	EXPECT_FALSE(log.contains("Disconnected from")) << log.all();
	EXPECT_EQ(obs_output_get_frames_dropped(m_rig.output()), 0);
	m_rig.release();
	ASSERT_TRUE(nginx.stop());

	// Everything the encoder made before the stop arrived, in order.
	auto frames = video_frames(support::parse_flv(nginx.read_recording(c.name)));
	const auto &fx = quarn::test::hevc_fixture();
	EXPECT_GE(static_cast<int64_t>(frames.size()), emitted_before_stop - 3);
	for (size_t i = 0; i < frames.size(); i++)
		ASSERT_EQ(std::vector<uint8_t>(frames[i].body.begin() + 5, frames[i].body.end()),
			  fx.packets[i % fx.packets.size()].data)
			<< i;
}

INSTANTIATE_TEST_SUITE_P(
	Faults, FloodWhilePublishing,
	testing::Values(FloodCase{"media_plain", Flood::media, SendPath::plain},
			FloodCase{"media_socket_loop", Flood::media, SendPath::socket_loop},
			FloodCase{"control_plain", Flood::control_and_commands, SendPath::plain},
			FloodCase{"control_socket_loop", Flood::control_and_commands,
				  SendPath::socket_loop},
			FloodCase{"garbage_plain", Flood::garbage, SendPath::plain},
			FloodCase{"garbage_socket_loop", Flood::garbage, SendPath::socket_loop}),
	[](const testing::TestParamInfo<FloodCase> &p) { return std::string(p.param.name); });

// The test server sends status messages, including ones that end a session
// and refusals, on the stream right after publishing started: none of them
// is read, and the stream is recorded whole.
TEST_F(FaultTest, CommandsAfterPublishStartAreNotRead)
{
	std::vector<std::string> flags;
	for (int i = 0; i < 200; i++) {
		flags.push_back("--send-after-publish");
		flags.push_back(
			i % 2 ? R"(["onStatus", 0, null, {"level": "error", "code": "NetStream.Publish.Denied"}])"
			      : R"(["onStatus", 0, null, {"level": "status", "code": "NetStream.Play.Stop"}])");
	}
	flags.push_back("--send-after-publish");
	flags.push_back(R"(["close", 0, null])");
	support::RtmpTestServer server(flags);
	ASSERT_TRUE(create(StreamOptions{.url = server.url(), .key = "told"})) << m_rig.error();
	ASSERT_TRUE(start_streaming()) << m_rig.last_error();
	std::this_thread::sleep_for(2000ms);
	EXPECT_EQ(m_rig.stop_count(), 0);
	int64_t emitted_before_stop = emitted();
	m_rig.stop();
	EXPECT_EQ(next_stop_code(0, 20s), OBS_OUTPUT_SUCCESS);
	m_rig.release();
	ASSERT_TRUE(server.wait_unpublished("told"));
	ASSERT_TRUE(server.stop());
	auto frames = video_frames(support::read_flv_file(server.recording("told")));
	EXPECT_GE(static_cast<int64_t>(frames.size()), emitted_before_stop - 3);
}

// The rest of a publishing exchange after the server's opening moves.
void answer_publish(ScriptedServer::Peer &peer)
{
	peer.send_command(wire::connect_result(1));
	peer.read_command("createStream");
	peer.send_command(wire::result_number(4, 1));
	peer.read_command("publish");
	peer.send_command(wire::on_status("NetStream.Publish.Start"), 1, 5);
	peer.wait_closed();
}

TEST_F(FaultTest, MediaFloodBeforePublishingIsIgnoredMessageByMessage)
{
	ScriptedServer server([](ScriptedServer::Peer &peer) {
		peer.read_command("connect");
		Bytes flood;
		for (int i = 0; i < 2000; i++) {
			auto m = wire::make_chunks(0, 6, uint32_t(i), i % 2 ? 8 : 9, 1,
						   Bytes(1000, 0x17));
			flood.insert(flood.end(), m.begin(), m.end());
		}
		peer.send(flood);
		answer_publish(peer);
	});
	quarn::faults::LogView log;
	ASSERT_TRUE(create(StreamOptions{.url = server.url(), .key = "early"})) << m_rig.error();
	ASSERT_TRUE(m_rig.start());
	ASSERT_TRUE(wait_active(0, 20s)) << log.all();
	EXPECT_GE(log.count("Received FLV packet before play()! Ignoring."), 2000);
	std::this_thread::sleep_for(1000ms);
	m_rig.stop();
	EXPECT_EQ(next_stop_code(0, 20s), OBS_OUTPUT_SUCCESS) << log.all();
	m_rig.release();
	EXPECT_EQ(server.join(), "");
}

struct LimitCase {
	const char *name;
	std::function<Bytes()> flood;
	const char *line;
};

class FloodPastTheLimits : public FaultTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(FloodPastTheLimits, EndsTheAttempt)
{
	const LimitCase &c = GetParam();
	ScriptedServer server([&c](ScriptedServer::Peer &peer) {
		peer.read_command("connect");
		peer.send(c.flood());
		peer.wait_closed();
	});
	quarn::faults::LogView log;
	ASSERT_TRUE(create(StreamOptions{.url = server.url(), .key = "limits"})) << m_rig.error();
	ASSERT_TRUE(m_rig.start());
	EXPECT_EQ(next_stop_code(0, 20s), OBS_OUTPUT_INVALID_STREAM) << log.all();
	EXPECT_TRUE(log.contains(c.line)) << log.all();
	EXPECT_EQ(server.join(), "");
}

// A message header of the given size on a chunk stream, and one chunk.
Bytes message_start(int channel, uint32_t size)
{
	Bytes header = wire::basic_header(0, channel);
	Bytes rest = {0, 0, 0, uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size), 8, 1,
		      0, 0, 0};
	return wire::cat({header, rest, Bytes(128, 0x33)});
}

INSTANTIATE_TEST_SUITE_P(
	Faults, FloodPastTheLimits,
	testing::Values(LimitCase{"one_huge_message", [] { return message_start(6, 0xFFFFFF); },
				  "message too large"},
			LimitCase{"many_unfinished_messages",
				  [] {
					  Bytes out;
					  for (int i = 0; i < 8; i++) {
						  auto m = message_start(1000 + i * 7000,
									 2 * 1024 * 1024);
						  out.insert(out.end(), m.begin(), m.end());
					  }
					  return out;
				  },
				  "too many unfinished messages"}),
	[](const testing::TestParamInfo<LimitCase> &p) { return std::string(p.param.name); });

} // namespace
