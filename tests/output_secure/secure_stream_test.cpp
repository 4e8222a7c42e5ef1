// The output streams from the host through the encrypted handshake, the
// HTTP tunnel and publisher authentication to the independent test server;
// every video frame must arrive as the scripted encoder made it.
#include "tests/support/stream_fixture.h"

#include <fstream>

#include "tests/support/blog_capture.h"
#include "tools/support/rtmp_test_server.h"
#include "tools/support/temp_dir.h"

namespace {

auto *env = quarn::test::install_host_environment({});

using quarn::test::BlogCapture;
using quarn::test::hevc_fixture;
using quarn::test::StreamOptions;
using quarn::test::StreamTest;
using quarn::test::video_frames;
namespace support = quarn::support;

const std::string kPassword = "Str3am-S3cret";

// The recording: the HEVC sequence header, then the fixture's packets in
// order, and audio.
void expect_stream_recorded(const support::RtmpTestServer &server, const std::string &name)
{
	support::FlvFile flv = support::read_flv_file(server.recording(name));
	ASSERT_TRUE(flv.ok());
	const auto &fx = hevc_fixture();
	auto videos = flv.of_type(support::FlvTag::kVideo);
	ASSERT_FALSE(videos.empty());
	EXPECT_EQ(std::vector<uint8_t>(videos[0]->body.begin() + 5, videos[0]->body.end()),
		  fx.extradata);
	auto frames = video_frames(flv);
	ASSERT_GT(frames.size(), 30u);
	for (size_t i = 0; i < frames.size(); i++)
		ASSERT_EQ(std::vector<uint8_t>(frames[i].body.begin() + 5, frames[i].body.end()),
			  fx.packets[i % fx.packets.size()].data)
			<< "frame " << i;
	EXPECT_FALSE(flv.of_type(support::FlvTag::kAudio).empty());
	EXPECT_FALSE(flv.of_type(support::FlvTag::kScript).empty());
}

class SecureStreamTest : public StreamTest {
protected:
	// Streams to the server for two seconds and stops gracefully.
	void stream_to(support::RtmpTestServer &server, StreamOptions options)
	{
		ASSERT_TRUE(create(options)) << m_rig.error();
		ASSERT_TRUE(start_streaming()) << m_rig.last_error();
		EXPECT_EQ(stream_for(std::chrono::milliseconds(2000)), OBS_OUTPUT_SUCCESS);
		m_rig.release();
		ASSERT_TRUE(server.wait_unpublished(options.key)) << server.stderr_text();
	}

	std::vector<std::string> events_with(const support::RtmpTestServer &server,
					     const std::string &needle)
	{
		std::vector<std::string> out;
		for (const auto &line : server.event_lines())
			if (line.find(needle) != std::string::npos)
				out.push_back(line);
		return out;
	}

	std::string users_file()
	{
		std::ofstream(m_dir / "users") << "bob:" << kPassword << "\n";
		return (m_dir / "users").string();
	}

	support::TempDir m_dir{"quarn-secure"};
};

// Sent directly and through the socket loop, whose write buffer takes the
// bytes after RC4.
TEST_F(SecureStreamTest, EncryptedRtmp)
{
	for (bool socket_loop : {false, true}) {
		SCOPED_TRACE(socket_loop ? "socket loop" : "direct");
		support::RtmpTestServer server;
		stream_to(server, StreamOptions{.url = server.url("live", "rtmpe"),
						.key = "enc",
						.output_settings = [socket_loop](obs_data_t *s) {
							obs_data_set_bool(s,
									  "new_socket_loop_enabled",
									  socket_loop);
						}});
		expect_stream_recorded(server, "enc");
		auto handshakes = events_with(server, "\"event\": \"handshake\"");
		ASSERT_EQ(handshakes.size(), 1u);
		EXPECT_NE(handshakes[0].find("\"variant\": \"encrypted\""), std::string::npos);
		EXPECT_NE(handshakes[0].find("\"rc4\": true"), std::string::npos);
	}
}

TEST_F(SecureStreamTest, HttpTunnel)
{
	support::RtmpTestServer server;
	stream_to(server, StreamOptions{.url = server.url("live", "rtmpt"), .key = "tunnelled"});
	expect_stream_recorded(server, "tunnelled");
	EXPECT_NE(events_with(server, "\"event\": \"handshake\"")
			  .at(0)
			  .find("\"transport\": \"rtmpt\""),
		  std::string::npos);
	EXPECT_TRUE(events_with(server, "\"event\": \"anomaly\"").empty());
}

TEST_F(SecureStreamTest, AuthenticatedRtmp)
{
	for (const char *scheme : {"adobe", "llnw"}) {
		SCOPED_TRACE(scheme);
		support::RtmpTestServer server({"--auth", scheme, "--users-file", users_file()});
		BlogCapture log;
		stream_to(server, StreamOptions{.url = server.url("live"),
						.key = std::string("auth_") + scheme,
						.username = "bob",
						.password = kPassword});
		expect_stream_recorded(server, std::string("auth_") + scheme);
		EXPECT_EQ(events_with(server, "\"step\": \"accepted\"").size(), 1u);
		EXPECT_FALSE(log.contains(kPassword)) << log.all();
	}
}

// A wrong password ends the start with the stream refused, and the host's
// log shows the client's reason but never the password.
TEST_F(SecureStreamTest, WrongPasswordIsRefused)
{
	support::RtmpTestServer server({"--auth", "adobe", "--users-file", users_file()});
	BlogCapture log;
	const std::string wrong = "N0t-The-Pa55word";
	ASSERT_TRUE(create(StreamOptions{.url = server.url("live"),
					 .key = "refused",
					 .username = "bob",
					 .password = wrong}));
	ASSERT_TRUE(m_rig.start());
	int code = 0;
	ASSERT_TRUE(m_rig.wait_stopped(20000, &code));
	EXPECT_NE(code, OBS_OUTPUT_SUCCESS);
	m_rig.release();
	EXPECT_TRUE(log.contains("PublisherAuth, Authentication failed: wrong password"))
		<< log.all();
	EXPECT_FALSE(log.contains(wrong)) << log.all();
	EXPECT_TRUE(events_with(server, "\"event\": \"publish\"").empty());
}

} // namespace
