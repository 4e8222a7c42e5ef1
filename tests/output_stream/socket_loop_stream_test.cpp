// Streams through the socket loop: the write buffer and socket thread carry
// the stream intact (plain and TLS), a graceful stop writes out what is
// buffered, a lost server ends the stream, and the buffer's size follows the
// stream's bitrate.
#include "tests/support/stream_fixture.h"

#include "tests/support/blog_capture.h"
#include "rtmp_stream_output.h"
#include "tests/support/decodes_completely.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_pki.h"

namespace {

// Runs real streams with the socket loop switched on and judges them by nginx's recording, the
// captured log and the output's own record. Three tests run to a stop the test asks for, the
// lost-server test cuts the proxy's connections instead, and the buffer-size test reads the live
// record. The tests share the fixture's rig, so a stream must be created and started before its
// record is read, and a recording is read only after the rig is released and nginx has stopped.
auto *env = quarn::test::install_host_environment({});

using quarn::test::hevc_fixture;
using quarn::test::StreamOptions;
using quarn::test::StreamTest;
using quarn::test::video_frames;
namespace support = quarn::support;

// Passed as the output_settings callback, which the fixture runs before it creates the output.
void socket_loop_on(obs_data_t *s)
{
	obs_data_set_bool(s, "new_socket_loop_enabled", true);
}

// The record behind the host's output object.
rtmp_stream_output *record_of(obs_output_t *output)
{
	// The cast is unchecked: the output must be of this plugin's type, and the pointer is good
	// only while that output lives.
	return static_cast<rtmp_stream_output *>(obs_obj_get_data(output));
}

class SocketLoopStream : public StreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SocketLoopStream, CarriesTheStreamIntactAndWritesOutTheBufferAtTheEnd)
{
	bool tls = GetParam();
	// Optional, so the plain run makes no certificates, while in the TLS run they outlive the
	// server declared after them.
	std::optional<support::TestPki> pki;
	std::optional<support::ScopedEnv> trust;
	support::NginxRtmpOptions options;
	if (tls) {
		pki.emplace();
		options.tls_fronts = {pki->localhost().front()};
		trust.emplace("SSL_CERT_FILE", pki->ca_cert().string());
	}
	support::NginxRtmp nginx(options);
	quarn::test::BlogCapture log;
	ASSERT_TRUE(create(StreamOptions{.url = tls ? nginx.tls_url() : nginx.url(),
					 .key = "looped",
					 .output_settings = socket_loop_on}));
	ASSERT_TRUE(start_streaming()) << m_rig.last_error();
	EXPECT_EQ(stream_for(std::chrono::milliseconds(2500)), OBS_OUTPUT_SUCCESS);
	// Read after the stop, so it may include frames made too late to be sent; it serves only as
	// the upper bound.
	int64_t sent = emitted();
	m_rig.release();
	ASSERT_TRUE(nginx.stop());

	EXPECT_TRUE(log.contains("New socket loop enabled by user"));
	EXPECT_TRUE(log.contains("socket_thread_windows: Normal exit")) << log.all();

	auto flv = support::parse_flv(nginx.read_recording("looped"));
	auto frames = video_frames(flv);
	const auto &fx = hevc_fixture();
	ASSERT_GT(frames.size(), 40u);
	// Every frame made before the stop arrived, as one unbroken run.
	EXPECT_LE(static_cast<int64_t>(frames.size()), sent);
	EXPECT_GE(static_cast<int64_t>(frames.size()), emitted_at_stop());
	// The first 5 body bytes are the FLV video header. The script loops, so the index wraps; a
	// lost frame would shift the comparison and fail at its index.
	for (size_t i = 0; i < frames.size(); i++)
		ASSERT_EQ(std::vector<uint8_t>(frames[i].body.begin() + 5, frames[i].body.end()),
			  fx.packets[i % fx.packets.size()].data)
			<< i;
	EXPECT_TRUE(quarn::test::decodes_completely(fx.extradata, frames));
}

INSTANTIATE_TEST_SUITE_P(Transports, SocketLoopStream, ::testing::Values(false, true),
			 [](const auto &param_info) {
				 return param_info.param ? "rtmps" : "rtmp";
			 });

struct BufferCase {
	int video_kbps;
	int audio_kbps;
	bool low_latency;
	// Expected size in bytes.
	size_t capacity;
	// Low latency mode as it should stand once streaming, which can differ from what was asked
	// for.
	bool low_latency_after;
};

class WriteBufferSize : public StreamTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(WriteBufferSize, FollowsTheStreamBitrate)
{
	const BufferCase &c = GetParam();
	support::NginxRtmp nginx;
	quarn::test::BlogCapture log;
	bool low_latency = c.low_latency;
	ASSERT_TRUE(create(StreamOptions{
		.url = nginx.url(),
		.audio_bitrate = c.audio_kbps,
		.output_settings =
			[low_latency](obs_data_t *s) {
				socket_loop_on(s);
				obs_data_set_bool(s, "low_latency_mode_enabled", low_latency);
			},
		.video_bitrate = c.video_kbps}));
	ASSERT_TRUE(start_streaming());
	rtmp_stream_output *stream = record_of(m_rig.output());
	EXPECT_EQ(stream->write_buffer_capacity, c.capacity);
	EXPECT_EQ(stream->low_latency_mode_enabled, c.low_latency_after);
	// Compares two booleans, so the warning must appear for a zero video bitrate and must be
	// absent otherwise.
	EXPECT_EQ(log.contains("Video encoder didn't return a valid bitrate, new network code may "
			       "function poorly. Low latency mode disabled."),
		  c.video_kbps == 0);
	EXPECT_EQ(stream_for(std::chrono::milliseconds(200)), OBS_OUTPUT_SUCCESS);
}

// Capacity is the summed kbps times 128, about one second of stream: (2500 + 160) * 128 = 340480.
// 500 + 64 would give only 72192, so the 131072 floor applies. A zero video bitrate counts as
// 10000 and turns low latency off.
INSTANTIATE_TEST_SUITE_P(Bitrates, WriteBufferSize,
			 ::testing::Values(BufferCase{2500, 160, false, 340480, false},
					   BufferCase{500, 64, false, 131072, false},
					   BufferCase{0, 128, true, (10000 + 128) * 128, false},
					   BufferCase{6000, 160, true, 788480, true}));

TEST_F(StreamTest, ServerClosingEndsTheStreamAndAStopCountsTheLostBytes)
{
	support::NginxRtmp nginx;
	{
		// The scope ends this proxy and log before the second half, so its lines cannot satisfy
		// the later checks.
		support::ThrottleProxy proxy(nginx.port());
		quarn::test::BlogCapture log;
		std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
		ASSERT_TRUE(create(StreamOptions{.url = url, .output_settings = socket_loop_on}));
		ASSERT_TRUE(start_streaming());
		std::this_thread::sleep_for(std::chrono::milliseconds(800));
		proxy.close_all();
		int code = 0;
		ASSERT_TRUE(m_rig.wait_stopped(20000, &code));
		EXPECT_EQ(code, OBS_OUTPUT_DISCONNECTED);
		// A cut connection can surface as a close event or as a socket error, so either line
		// passes.
		EXPECT_TRUE(
			log.contains("socket_thread_windows: Aborting due to FD_CLOSE, error") ||
			log.contains("socket_thread_windows: Socket error"))
			<< log.all();
		EXPECT_TRUE(log.contains("Disconnected from " + url));
		m_rig.release();
	}

	// During a stop: the buffer still holds bytes when the server goes.
	support::ThrottleProxy proxy(support::ThrottleProxyOptions{.upstream_port = nginx.port(),
								   .socket_buffer_bytes = 16384});
	quarn::test::BlogCapture log;
	std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
	// The filler makes about 900 kB/s at 30 fps, while the buffer is sized from the declared
	// bitrates: (2500 + 128) * 128 = 336384 bytes, well under a second of this stream.
	ASSERT_TRUE(create(StreamOptions{.url = url,
					 .key = "lost",
					 .script = quarn::test::fixture_script(true, 30000),
					 .output_settings = socket_loop_on}));
	ASSERT_TRUE(start_streaming());
	proxy.pause_client_reads(true);
	float peak = 0.0f;
	for (int i = 0; i < 60; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		// Keeps the highest sample, since congestion may fall again between polls.
		peak = std::max(peak, obs_output_get_congestion(m_rig.output()));
	}
	EXPECT_GT(peak, 0.9f) << "the write buffer fills behind a stalled link";
	m_rig.stop();
	// Lets the graceful stop begin before the connection goes. Client reads are still paused, so
	// the buffer cannot drain in the meantime.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	proxy.close_all();
	int code = 0;
	ASSERT_TRUE(m_rig.wait_stopped(20000, &code));
	EXPECT_TRUE(
		log.contains("socket_thread_windows: Aborting due to FD_CLOSE during shutdown, "))
		<< log.all();
	EXPECT_TRUE(log.contains(" bytes lost, error "));
}

TEST_F(StreamTest, SendBufferGrowsToTheIdealBacklog)
{
	support::NginxRtmp nginx;
	// A network-sized segment: the send buffer starts small, and grows as
	// the congestion window opens.
	support::ThrottleProxy proxy(
		support::ThrottleProxyOptions{.upstream_port = nginx.port(), .client_mss = 1460});
	quarn::test::BlogCapture log;
	std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
	ASSERT_TRUE(create(StreamOptions{.url = url,
					 .script = quarn::test::fixture_script(true, 20000),
					 .output_settings = socket_loop_on}));
	ASSERT_TRUE(start_streaming());
	// 400000 bytes per second is below the roughly 600 kB/s of filler alone, so data keeps waiting
	// to be sent.
	proxy.set_bandwidth(support::Direction::to_server, 400000);
	std::this_thread::sleep_for(std::chrono::milliseconds(3000));
	// The stream has already run for three seconds, hence the zero duration; the stop is forced so
	// that the backlog need not drain through the slow link.
	EXPECT_EQ(stream_for(std::chrono::milliseconds(0), true), OBS_OUTPUT_SUCCESS);
	EXPECT_TRUE(log.contains("socket_thread_windows: Increasing send buffer to ISB "))
		<< log.all();
}

} // namespace
