// The plain send path's socket: what the kernel holds unsent is bounded to
// about 100 ms of the stream (TCP_NOTSENT_LOWAT), and the send buffer is
// left to the kernel's autotuning, which grows it with the connection's
// window. A buffer sized once at connect from the first congestion window
// turns the autotuning off for the whole session and caps what is in
// flight: on a long fat link the stream then cannot get through (the WAN
// bench's "long-fat" scenario measures that). Here the output's plain path
// is begun on the client end of a TCP connection on the loopback of a
// network namespace of the test's own (Ethernet MTU); its send buffer must
// be the one the kernel gives a twin connection that nobody tuned.
#include <gtest/gtest.h>

#include <obs.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>


#include "tests/support/host_environment.h"
#include "tests/support/netns.h"
#include "tests/support/scripted_encoder.h"
#include "host/stream_rig.h"
#include "rtmp_client.h"
#include "rtmp_stream_output.h"
#include "send_path.h"

namespace {

const std::string netns_error = quarn::test::enter_private_netns();
auto *env = quarn::test::install_host_environment({});

// A connected loopback pair: the client end and the accepted end.
bool tcp_connection(int &client, int &server)
{
	int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof(address);
	bool ok = listener >= 0 && bind(listener, (sockaddr *)&address, sizeof(address)) == 0 &&
		  listen(listener, 1) == 0 &&
		  getsockname(listener, (sockaddr *)&address, &length) == 0;
	client = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
	ok = ok && client >= 0 && connect(client, (sockaddr *)&address, sizeof(address)) == 0;
	server = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
	if (listener >= 0)
		close(listener);
	return ok && server >= 0;
}

int int_option(int fd, int level, int name)
{
	int value = -1;
	socklen_t length = sizeof(value);
	return getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

TEST(SendBuffer, PlainPathBoundsUnsentAndLeavesTheBufferToAutotuning)
{
	if (!netns_error.empty())
		GTEST_SKIP() << netns_error;
	auto script = std::make_shared<quarn::test::EncoderScript>();
	quarn::test::set_encoder_script("send-buffer", script);
	obs_data_t *video = obs_data_create();
	obs_data_set_string(video, "script", "send-buffer");
	obs_data_set_int(video, "bitrate", 6000);
	quarn::host::RigConfig config;
	config.video_encoder_id = quarn::test::kScriptedEncoderId;
	config.video_settings = video;
	config.audio_bitrate = 160;
	config.url = "rtmp://127.0.0.1:1/live";
	config.pattern_source = false;
	config.tone_source = false;
	quarn::host::StreamRig rig;
	bool created = rig.create(config);
	obs_data_release(video);
	ASSERT_TRUE(created) << rig.error();
	auto *stream =
		static_cast<rtmp_stream_output *>(rtmp_stream_create(nullptr, rig.output()));
	ASSERT_NE(stream, nullptr);

	int client = -1, server = -1, twin_client = -1, twin_server = -1;
	ASSERT_TRUE(tcp_connection(client, server));
	ASSERT_TRUE(tcp_connection(twin_client, twin_server));
	stream->session.sock_buf.socket = client;
	choose_send_path(stream);
	ASSERT_EQ(stream->send_path.ops->begin(stream), OBS_OUTPUT_SUCCESS);

	// 100 ms of 6000 + 160 kbit/s.
	EXPECT_EQ(int_option(client, IPPROTO_TCP, TCP_NOTSENT_LOWAT), 6160 * 1000 / 8 / 10);
	EXPECT_EQ(int_option(client, SOL_SOCKET, SO_SNDBUF),
		  int_option(twin_client, SOL_SOCKET, SO_SNDBUF))
		<< "the send buffer was set, which turns its autotuning off";

	RTMP_CloseSession(&stream->session);
	rtmp_stream_destroy(stream);
	for (int fd : {server, twin_client, twin_server})
		close(fd);
}

} // namespace
