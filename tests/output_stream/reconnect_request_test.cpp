// The server's reconnect request in the middle of a stream: the RTMP test
// server asks after a while to move to its second port; the output
// connects there while streaming on, moves at the next keyframe, and the
// server's recording of both connections, joined, holds every frame once.
// On the plain send path, the socket loop, and with dynamic bitrate; every
// connection through a throttling proxy, in a network namespace of the
// test's own. QUARN_RECONNECT_SECONDS sets the stream's length (8 s by
// default, the request at its middle).
#include "tests/support/netns.h"

#include "tests/support/stream_fixture.h"

#include "tests/support/blog_capture.h"
#include "tests/support/decodes_completely.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_pki.h"
#include "tools/support/files.h"
#include "tools/support/ports.h"
#include "tools/support/rtmp_test_server.h"

#include <cstdlib>
#include <set>

namespace {

namespace support = quarn::support;
using quarn::test::StreamOptions;
using quarn::test::StreamTest;

const bool entered_test_network = quarn::test::enter_test_network();
auto *env = quarn::test::install_host_environment({});

constexpr uint64_t kLinkBytesPerSecond = 100000;

int stream_seconds()
{
	const char *env_value = std::getenv("QUARN_RECONNECT_SECONDS");
	int seconds = env_value ? std::atoi(env_value) : 0;
	return seconds >= 4 ? seconds : 8;
}

// One message the server recorded, with the connection it came on.
struct Recorded {
	int connection = 0;
	support::FlvTag tag;
};

// The FLV recording and the message log hold the same messages in the same
// order; the log says which connection each came on.
std::vector<Recorded> recorded_messages(const support::RtmpTestServer &server,
					const std::string &name)
{
	auto flv = support::read_flv_file(server.recording(name));
	EXPECT_TRUE(flv.ok());
	std::string log = support::read_text_file(server.messages(name));
	const std::string field = "\"connection\": ";
	std::vector<int> connections;
	for (size_t at = log.find(field); at != std::string::npos; at = log.find(field, at + 1))
		connections.push_back(std::atoi(log.c_str() + at + field.size()));
	std::vector<Recorded> out;
	EXPECT_EQ(connections.size(), flv.tags.size());
	for (size_t i = 0; i < flv.tags.size() && i < connections.size(); i++)
		out.push_back({connections[i], flv.tags[i]});
	return out;
}

struct Mode {
	const char *name;
	bool socket_loop;
	bool dyn_bitrate;
	// "rtmps": the moved connection keeps its TLS state; "rtmpe": the
	// server's messages are deciphered to be read.
	const char *scheme = "rtmp";
};

class ReconnectRequest : public StreamTest, public ::testing::WithParamInterface<Mode> {
protected:
	void SetUp() override
	{
		if (entered_test_network) {
			EXPECT_EQ(quarn::test::loopback_mtu(), quarn::test::kEthernetMtu);
		}
	}
};

std::string proxy_url(const support::ThrottleProxy &proxy, const std::string &scheme = "rtmp")
{
	// The test certificate names localhost.
	return scheme + (scheme == "rtmps" ? "://localhost:" : "://127.0.0.1:") +
	       std::to_string(proxy.port()) + "/live";
}

TEST_P(ReconnectRequest, TheJoinedRecordingsHoldEveryFrameOnce)
{
	const Mode &mode = GetParam();
	const int seconds = stream_seconds();
	// The second port sits behind a proxy of its own: the request names
	// the proxy.
	int second_port = support::free_loopback_port();
	support::ThrottleProxy second_proxy(
		support::ThrottleProxyOptions{.upstream_port = second_port});
	std::vector<std::string> flags = {"--second-port", std::to_string(second_port),
					  "--reconnect-request-after", std::to_string(seconds / 2),
					  "--reconnect-tcurl",
					  proxy_url(second_proxy, mode.scheme)};
	std::optional<support::TestPki> pki;
	std::optional<support::ScopedEnv> trust;
	if (std::string(mode.scheme) == "rtmps") {
		pki.emplace();
		trust.emplace("SSL_CERT_FILE", pki->ca_cert().string());
		flags.insert(flags.end(), {"--tls-cert", pki->localhost().cert.string(), "--tls-key",
					   pki->localhost().key.string()});
	}
	support::RtmpTestServer server(flags);
	support::ThrottleProxy proxy(support::ThrottleProxyOptions{.upstream_port = server.port()});
	proxy.set_bandwidth(support::Direction::to_server, kLinkBytesPerSecond);
	second_proxy.set_bandwidth(support::Direction::to_server, kLinkBytesPerSecond);

	quarn::test::BlogCapture log;
	ASSERT_TRUE(create(StreamOptions{
		.url = proxy_url(proxy, mode.scheme),
		.key = "rc",
		.output_settings =
			[&](obs_data_t *s) {
				obs_data_set_bool(s, "new_socket_loop_enabled", mode.socket_loop);
				obs_data_set_bool(s, "dyn_bitrate", mode.dyn_bitrate);
			},
		.encoder_id = mode.dyn_bitrate ? quarn::test::kScriptedDbrEncoderId
					       : quarn::test::kScriptedEncoderId}))
		<< m_rig.error();
	ASSERT_TRUE(start_streaming()) << m_rig.last_error();
	EXPECT_EQ(stream_for(std::chrono::seconds(seconds)), OBS_OUTPUT_SUCCESS);
	EXPECT_EQ(m_rig.stop_count(), 1);
	EXPECT_EQ(m_rig.reconnect_count(), 0) << "no stop and no reconnect of the host's";
	calldata_t cd = {};
	proc_handler_call(obs_output_get_proc_handler(m_rig.output()), "get_stream_totals", &cd);
	long long sent = calldata_int(&cd, "video_frames_sent");
	long long dropped = calldata_int(&cd, "video_frames_dropped");
	calldata_free(&cd);
	m_rig.release();
	ASSERT_TRUE(server.wait_unpublished("rc", std::chrono::seconds(10)));
	ASSERT_TRUE(server.stop());

	EXPECT_TRUE(log.contains("The server asks to reconnect to " + proxy_url(second_proxy, mode.scheme)))
		<< log.all();
	EXPECT_TRUE(log.contains("Reconnected to " + proxy_url(second_proxy, mode.scheme))) << log.all();
	EXPECT_EQ(second_proxy.connections_accepted(), 1u);

	auto messages = recorded_messages(server, "rc");
	ASSERT_FALSE(messages.empty());
	// The old connection's messages, then the new one's: no interleaving.
	size_t first_of_new = 0;
	while (first_of_new < messages.size() && messages[first_of_new].connection == 1)
		first_of_new++;
	ASSERT_LT(first_of_new, messages.size()) << "nothing came on the new connection";
	for (size_t i = first_of_new; i < messages.size(); i++)
		ASSERT_NE(messages[i].connection, 1) << "message " << i << " on the old connection";

	// The new half starts as a stream does: metadata, the audio and video
	// sequence headers, then a keyframe.
	std::vector<const support::FlvTag *> fresh;
	for (size_t i = first_of_new; i < messages.size(); i++)
		fresh.push_back(&messages[i].tag);
	ASSERT_GE(fresh.size(), 4u);
	EXPECT_EQ(fresh[0]->type, support::FlvTag::kScript);
	EXPECT_EQ(fresh[1]->type, support::FlvTag::kAudio);
	EXPECT_EQ(std::vector<uint8_t>(fresh[1]->body.begin(), fresh[1]->body.begin() + 2),
		  (std::vector<uint8_t>{0xAF, 0x00}));
	EXPECT_EQ(fresh[2]->type, support::FlvTag::kVideo);
	EXPECT_EQ(std::vector<uint8_t>(fresh[2]->body.begin(), fresh[2]->body.begin() + 2),
		  (std::vector<uint8_t>{0x1C, 0x00}))
		<< "the video sequence header";
	const support::FlvTag *first_frame = nullptr;
	for (const auto *tag : fresh)
		if (tag->type == support::FlvTag::kVideo && tag->body[1] == 1) {
			first_frame = tag;
			break;
		}
	ASSERT_NE(first_frame, nullptr);
	EXPECT_EQ(first_frame->body[0], 0x1C) << "the new half's first frame is a keyframe";

	// Joined, every frame once: decode times only grow, one per frame the
	// output wrote, in the encoder's order; every audio frame once too.
	std::vector<support::FlvTag> frames;
	std::set<uint32_t> audio_times;
	int audio_frames = 0;
	uint32_t last_video = 0;
	for (const auto &m : messages) {
		const auto &tag = m.tag;
		if (tag.type == support::FlvTag::kVideo) {
			if (tag.body[1] != 1)
				continue;
			if (!frames.empty()) {
				EXPECT_GT(tag.timestamp, last_video) << "a frame repeated or out of order";
			}
			last_video = tag.timestamp;
			frames.push_back(tag);
		} else if (tag.type == support::FlvTag::kAudio && tag.body.size() > 1 &&
			   tag.body[1] == 0x01) {
			audio_frames++;
			audio_times.insert(tag.timestamp);
		}
	}
	EXPECT_EQ(static_cast<long long>(frames.size()), sent);
	EXPECT_EQ(dropped, 0);
	EXPECT_GE(frames.size(), static_cast<size_t>(seconds * 30 - 45));
	EXPECT_EQ(static_cast<int>(audio_times.size()), audio_frames) << "an audio frame twice";

	// In the encoder's order, each frame's own bytes, and the joined
	// frames decode in one go across the switch.
	const auto &fx = quarn::test::hevc_fixture();
	for (size_t i = 0; i < frames.size(); i++) {
		const auto &packet = fx.packets[i % fx.packets.size()];
		ASSERT_EQ(std::vector<uint8_t>(frames[i].body.begin() + 5, frames[i].body.end()),
			  packet.data)
			<< "frame " << i;
	}
	EXPECT_TRUE(quarn::test::decodes_completely(fx.extradata, frames));
}

INSTANTIATE_TEST_SUITE_P(Paths, ReconnectRequest,
			 ::testing::Values(Mode{"plain", false, false},
					   Mode{"socket_loop", true, false},
					   Mode{"dynamic_bitrate", false, true},
					   Mode{"rtmps_socket_loop", true, false, "rtmps"},
					   Mode{"rtmpe", false, false, "rtmpe"}),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// A new connection that cannot be made leaves the old one streaming, and
// the log says why.
TEST_F(ReconnectRequest, AFailedNewConnectionLeavesTheOldOneStreaming)
{
	int nobody = support::free_loopback_port();
	support::RtmpTestServer server({"--second-port", "0", "--reconnect-request-after", "1",
					"--reconnect-tcurl",
					"rtmp://127.0.0.1:" + std::to_string(nobody) + "/{app}"});
	support::ThrottleProxy proxy(support::ThrottleProxyOptions{.upstream_port = server.port()});
	proxy.set_bandwidth(support::Direction::to_server, kLinkBytesPerSecond);
	quarn::test::BlogCapture log;
	ASSERT_TRUE(create(StreamOptions{.url = proxy_url(proxy), .key = "stay"}))
		<< m_rig.error();
	ASSERT_TRUE(start_streaming()) << m_rig.last_error();
	EXPECT_EQ(stream_for(std::chrono::seconds(3)), OBS_OUTPUT_SUCCESS);
	calldata_t cd = {};
	proc_handler_call(obs_output_get_proc_handler(m_rig.output()), "get_stream_totals", &cd);
	long long sent = calldata_int(&cd, "video_frames_sent");
	calldata_free(&cd);
	m_rig.release();
	ASSERT_TRUE(server.stop());

	EXPECT_TRUE(log.contains("Reconnect to rtmp://127.0.0.1:" + std::to_string(nobody) +
				 "/live failed (cannot connect: "))
		<< log.all();
	EXPECT_FALSE(log.contains("Reconnected to")) << log.all();
	auto messages = recorded_messages(server, "stay");
	int frames = 0;
	for (const auto &m : messages) {
		EXPECT_EQ(m.connection, 1);
		if (m.tag.type == support::FlvTag::kVideo && m.tag.body[1] == 1)
			frames++;
	}
	EXPECT_EQ(frames, sent);
	EXPECT_GT(frames, 60);
}

} // namespace
