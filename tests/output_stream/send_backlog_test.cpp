// Bytes the output has written that the link has not carried yet are lag as
// much as the packets still queued: while the link stalls, what the kernel
// holds unsent (and, on the socket loop, what its write buffer holds) is
// counted toward the span the drop passes measure, at the stream's bitrate,
// every byte of both as the socket and the buffer hold them; once the link
// carries again it falls back. On both send paths, inside a
// network namespace of the test's own whose loopback has an Ethernet MTU,
// through the throttling proxy with small buffers, to nginx; the recording
// must decode.
#include "tests/support/stream_fixture.h"

#include "tests/support/decodes_completely.h"
#include "tests/support/linked_output.h"
#include "tests/support/netns.h"

#include "send_path.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace {

const std::string netns_error = [] {
	std::string error = quarn::test::enter_private_netns();
	return error.empty() ? quarn::test::limit_tcp_buffers(65536, 65536) : error;
}();
auto *env = quarn::test::install_host_environment({});

constexpr const char *kLinkedOutputId = "quarn_test_linked_rtmp_output";
namespace support = quarn::support;
using namespace std::chrono_literals;

// The stream time the queue's last check took for the bytes on their way.
int64_t sampled_backlog_usec(rtmp_stream_output *stream)
{
	packet_queue_lock(&stream->packet_queue);
	int64_t usec = stream->packet_queue.backlog_usec;
	packet_queue_unlock(&stream->packet_queue);
	return usec;
}

// The same in bytes, at the stream's bitrate (kbit/s), as the output turned
// bytes into time; kRounding covers the truncation of both divisions.
uint64_t sampled_backlog_bytes(rtmp_stream_output *stream)
{
	int64_t kbps = __atomic_load_n(&stream->send_path.stream_kbps, __ATOMIC_RELAXED);
	return uint64_t(sampled_backlog_usec(stream)) * uint64_t(kbps) / 8000;
}
constexpr uint64_t kRounding = 16;

size_t write_buffer_bytes(rtmp_stream_output *stream)
{
	pthread_mutex_lock(&stream->write_buffer_mutex);
	size_t used = stream->write_buffer_used;
	pthread_mutex_unlock(&stream->write_buffer_mutex);
	return used;
}

// What the socket holds that it has not sent yet.
int socket_unsent(int fd)
{
	int n = -1;
	return ioctl(fd, SIOCOUTQNSD, &n) == 0 ? n : -1;
}

class SendBacklog : public ::testing::TestWithParam<bool> {};

TEST_P(SendBacklog, CountsWhileTheLinkStallsAndFallsBackAfter)
{
	if (!netns_error.empty())
		GTEST_SKIP() << netns_error;
	const bool socket_loop = GetParam();
	quarn::test::register_linked_output(kLinkedOutputId, "RTMP output (linked)");
	support::NginxRtmp nginx;
	support::ThrottleProxy proxy(support::ThrottleProxyOptions{
		.upstream_port = nginx.port(), .socket_buffer_bytes = 16384, .client_mss = 1460});

	const std::string key = socket_loop ? "backlog-loop" : "backlog-plain";
	quarn::test::set_encoder_script(key, quarn::test::fixture_script(true, 4000));
	obs_data_t *video = obs_data_create();
	obs_data_set_string(video, "script", key.c_str());
	obs_data_set_int(video, "bitrate", 2500);
	obs_data_t *output = obs_data_create();
	obs_data_set_bool(output, "new_socket_loop_enabled", socket_loop);
	quarn::host::RigConfig config;
	config.output_id = kLinkedOutputId;
	config.video_encoder_id = quarn::test::kScriptedEncoderId;
	config.video_settings = video;
	config.output_settings = output;
	config.url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
	config.key = key;
	quarn::host::StreamRig rig;
	bool started = rig.create(config) && rig.start() && rig.wait_started(15000);
	obs_data_release(video);
	obs_data_release(output);
	ASSERT_TRUE(started) << rig.error() << " " << rig.last_error();
	rtmp_stream_output *stream = quarn::test::linked_record(rig.output());

	std::this_thread::sleep_for(1s);
	proxy.pause_client_reads(true);
	// Once the kernel holds its bound of unsent bytes (100 ms of the
	// stream) the writes wait: the queue must have seen at least half.
	int64_t peak = 0;
	for (int i = 0; i < 40 && peak < 50000; i++) {
		std::this_thread::sleep_for(100ms);
		peak = std::max(peak, sampled_backlog_usec(stream));
	}
	EXPECT_GE(peak, 50000) << "the bytes held while the link stalled were not counted";

	// Once nothing moves any more, what the queue last counted must be
	// every byte on its way: what the write buffer holds (the socket
	// loop) and what the kernel holds unsent, as the socket itself says.
	// Either alone may pass the bar above; only both together make this.
	size_t buffered = write_buffer_bytes(stream);
	for (int i = 0; i < 40; i++) {
		std::this_thread::sleep_for(250ms);
		size_t now = write_buffer_bytes(stream);
		if (now == buffered)
			break;
		buffered = now;
	}
	if (socket_loop) {
		EXPECT_GT(buffered, 0u) << "the write buffer held nothing while the link stalled";
	}
	const uint64_t counted = sampled_backlog_bytes(stream);
	const int unsent = socket_unsent(stream->session.sock_buf.socket);
	ASSERT_GE(unsent, 0);
	EXPECT_GE(counted + kRounding, buffered + uint64_t(unsent))
		<< "counted " << counted << " bytes of " << buffered << " in the write buffer and "
		<< unsent << " unsent in the kernel";
	proxy.pause_client_reads(false);

	// The link carries again: the backlog drains to what one frame leaves.
	int64_t after = peak;
	for (int i = 0; i < 50 && after >= 50000; i++) {
		std::this_thread::sleep_for(100ms);
		after = sampled_backlog_usec(stream);
	}
	EXPECT_LT(after, 50000) << "the backlog never drained";

	rig.stop();
	ASSERT_TRUE(rig.wait_stopped(20000));
	rig.release();
	ASSERT_TRUE(nginx.stop());

	auto frames = quarn::test::video_frames(support::parse_flv(nginx.read_recording(key)));
	ASSERT_GT(frames.size(), 30u);
	const auto &fx = quarn::test::hevc_fixture();
	EXPECT_TRUE(quarn::test::decodes_completely(fx.extradata, frames));
}

INSTANTIATE_TEST_SUITE_P(Paths, SendBacklog, ::testing::Values(false, true),
			 [](const ::testing::TestParamInfo<bool> &path) {
				 return path.param ? "SocketLoop" : "Plain";
			 });

} // namespace
