// Every protocol on every send path over a link that pushes back. The
// program runs in a network namespace of its own whose loopback has an
// Ethernet MTU, and the link goes through the throttling proxy with small
// socket buffers, so the kernel no longer takes megabytes before a send
// blocks. This program serves one protocol (QUARN_MATRIX_PROTOCOL: rtmp,
// rtmps, rtmpt, rtmpts, rtmpe or rtmpte; one ctest program each, so that
// they run side by side), on {plain, socket loop, low latency} ×
// {a link slower than the stream, a 1.5 s stall, a reset}.
//
// Each case ends as it should: stop code 0 after the slow link (with frames
// dropped) and after the stall; after the reset "Disconnected from", the
// host's reconnect, and streaming again. The server reports no protocol
// error, and the recording is a clean HEVC stream: from its sequence header
// on, every frame decodes without an error.
#include "tests/support/netns.h"

namespace {
// Before any thread starts: see netns.h.
const bool entered_test_network = quarn::test::enter_test_network();
} // namespace

#include "fault_fixture.h"

#include <memory>
#include <optional>
#include <sstream>

#include "tools/support/hevc_decoder.h"
#include "tools/support/rtmp_test_server.h"

#ifndef QUARN_MATRIX_PROTOCOL
#error "QUARN_MATRIX_PROTOCOL names the protocol this program serves"
#endif

namespace {

auto *env = quarn::test::install_host_environment({});

using quarn::faults::FaultTest;
using quarn::faults::SendPath;
namespace support = quarn::support;
using namespace std::chrono_literals;

const std::string kProtocol = QUARN_MATRIX_PROTOCOL;

bool uses_tls()
{
	return kProtocol == "rtmps" || kProtocol == "rtmpts";
}

// nginx (with its TLS front for rtmps) serves rtmp and rtmps; the Python
// test server the tunnel and the encrypted forms. Either sits behind the
// throttling proxy, whose small buffers make the client feel the link.
class MatrixServer {
public:
	MatrixServer()
	{
		if (uses_tls()) {
			m_pki.emplace();
			m_trust.emplace("SSL_CERT_FILE", m_pki->ca_cert().string());
		}
		int upstream = 0;
		if (kProtocol == "rtmp" || kProtocol == "rtmps") {
			support::NginxRtmpOptions options;
			if (uses_tls())
				options.tls_fronts = {m_pki->localhost().front()};
			m_nginx = std::make_unique<support::NginxRtmp>(options);
			upstream = uses_tls() ? m_nginx->tls_port(0) : m_nginx->port();
		} else {
			std::vector<std::string> flags;
			if (uses_tls())
				flags = {"--tls-cert", m_pki->localhost().cert.string(),
					 "--tls-key", m_pki->localhost().key.string()};
			m_python = std::make_unique<support::RtmpTestServer>(flags);
			upstream = m_python->port();
		}
		support::ThrottleProxyOptions proxy;
		proxy.upstream_port = upstream;
		proxy.socket_buffer_bytes = 16384;
		proxy.pipe_bytes = 32 * 1024;
		m_proxy = std::make_unique<support::ThrottleProxy>(proxy);
		m_url = kProtocol + "://" + (uses_tls() ? "localhost" : "127.0.0.1") + ":" +
			std::to_string(m_proxy->port()) + "/live";
	}

	const std::string &url() const { return m_url; }
	support::ThrottleProxy &proxy() { return *m_proxy; }

	// The recording of a stream name, once the server wrote it out.
	support::FlvFile recording(const std::string &name)
	{
		if (m_nginx)
			return support::parse_flv(m_nginx->read_recording(name));
		m_python->wait_unpublished(name, 5s);
		return support::read_flv_file(m_python->recording(name));
	}

	// What the server said about the client's bytes that it should not
	// have had to: nginx's error lines, the test server's errors and
	// anomalies (a chunk stream it could not follow, a tunnel out of
	// sequence, a message that starts with a format-3 header).
	std::string protocol_errors() const
	{
		std::string found;
		if (m_nginx) {
			std::istringstream lines(m_nginx->error_log());
			for (std::string line; std::getline(lines, line);)
				if (line.find("[error]") != std::string::npos ||
				    line.find("[alert]") != std::string::npos)
					found += line + "\n";
		} else {
			for (const auto &line : m_python->event_lines()) {
				// A format-3 header that starts a message repeats the
				// previous delta, as the chunk stream format lets it
				// (audio at a steady 21 ms does): the server notes it,
				// it is no error.
				bool noted =
					line.find("format-3 header implies") != std::string::npos;
				if (line.find("\"event\": \"error\"") != std::string::npos ||
				    (line.find("\"event\": \"anomaly\"") != std::string::npos &&
				     !noted))
					found += line + "\n";
			}
		}
		return found;
	}

private:
	std::optional<support::TestPki> m_pki;
	std::optional<support::ScopedEnv> m_trust;
	std::unique_ptr<support::NginxRtmp> m_nginx;
	std::unique_ptr<support::RtmpTestServer> m_python;
	std::unique_ptr<support::ThrottleProxy> m_proxy;
	std::string m_url;
};

// From the first sequence header on, every frame of the recording decodes
// without an error (a new sequence header, after a reconnect, starts anew).
// Answers the frames decoded.
int expect_clean_hevc(const support::FlvFile &flv)
{
	std::unique_ptr<support::HevcDecoder> decoder;
	int frames = 0, errors = 0;
	std::string last_error;
	auto finish = [&] {
		if (!decoder)
			return;
		decoder->flush();
		errors += decoder->errors();
		if (decoder->errors())
			last_error = decoder->last_error();
		frames += decoder->frames_decoded();
	};
	for (const support::FlvTag *tag : flv.of_type(support::FlvTag::kVideo)) {
		auto header = support::parse_video_header(*tag);
		if (!header || tag->body.size() < header->payload_offset)
			continue;
		const uint8_t *payload = tag->body.data() + header->payload_offset;
		size_t size = tag->body.size() - header->payload_offset;
		if (header->packet_type == 0) {
			finish();
			decoder = std::make_unique<support::HevcDecoder>(
				std::vector<uint8_t>(payload, payload + size), false);
		} else if (header->packet_type == 1 && decoder) {
			decoder->decode(payload, size);
		}
	}
	finish();
	EXPECT_NE(decoder, nullptr) << "no sequence header in the recording";
	EXPECT_EQ(errors, 0) << last_error;
	return frames;
}

enum class Fault {
	slow_link,
	stall,
	reset
};

struct MatrixCase {
	SendPath path;
	Fault fault;
};

std::string case_name(const testing::TestParamInfo<MatrixCase> &p)
{
	static const char *faults[] = {"slow_link", "stall", "reset"};
	return std::string(quarn::faults::name_of(p.param.path)) + "_" +
	       faults[static_cast<int>(p.param.fault)];
}

// The committed fixture made heavier with filler (which decoders skip):
// about 0.9 Mbit/s of video and 128 kbit/s of audio, so that a link at 60 %
// of it backs up within a second or two.
constexpr size_t kFillerBytes = 3000;
constexpr uint64_t kStreamBytesPerSecond = 30 * (750 + kFillerBytes) + 16000;

// The matrix's stream: the heavier fixture on a send path, a short
// shutdown time, and the host's reconnects.
quarn::test::StreamOptions matrix_stream(const std::string &url, const std::string &key,
					 SendPath path, int reconnect_retries)
{
	return quarn::test::StreamOptions{
		.url = url,
		.key = key,
		.script = quarn::test::fixture_script(true, kFillerBytes),
		.output_settings =
			[path](obs_data_t *s) {
				quarn::faults::apply_send_path(s, path);
				obs_data_set_int(s, "max_shutdown_time_sec", 3);
			},
		// What the stream really carries, so that the output sizes its
		// buffers for it.
		.video_bitrate = 900,
		.reconnect_retries = reconnect_retries,
	};
}

class ProtocolMatrix : public FaultTest, public testing::WithParamInterface<MatrixCase> {};

TEST_P(ProtocolMatrix, EndsAsItShouldWithACleanRecording)
{
	const MatrixCase c = GetParam();
	if (entered_test_network) {
		ASSERT_EQ(quarn::test::loopback_mtu(), quarn::test::kEthernetMtu);
	}
	MatrixServer server;
	const std::string key = "matrix";
	quarn::faults::LogView log;
	ASSERT_TRUE(
		create(matrix_stream(server.url(), key, c.path, c.fault == Fault::reset ? 3 : 0)))
		<< m_rig.error();
	ASSERT_TRUE(start_streaming()) << m_rig.last_error() << log.all();
	std::this_thread::sleep_for(1000ms);

	switch (c.fault) {
	case Fault::slow_link:
		server.proxy().set_bandwidth(support::Direction::to_server,
					     kStreamBytesPerSecond * 6 / 10);
		std::this_thread::sleep_for(5000ms);
		EXPECT_EQ(m_rig.stop_count(), 0) << log.all();
		EXPECT_GT(obs_output_get_frames_dropped(m_rig.output()), 0)
			<< "a link slower than the stream drops frames";
		server.proxy().set_bandwidth(support::Direction::to_server, 0);
		break;
	case Fault::stall:
		server.proxy().stall(support::Direction::to_server, 1500ms);
		std::this_thread::sleep_for(3000ms);
		EXPECT_EQ(m_rig.stop_count(), 0) << log.all();
		break;
	case Fault::reset: {
		server.proxy().reset_all();
		auto deadline = Clock::now() + 15s;
		while (m_rig.reconnect_count() == 0 && m_rig.stop_count() == 0 &&
		       Clock::now() < deadline)
			std::this_thread::sleep_for(20ms);
		EXPECT_EQ(m_rig.stop_count(), 0) << "the host reconnects instead" << log.all();
		ASSERT_GE(m_rig.reconnect_count(), 1) << log.all();
		EXPECT_TRUE(log.contains("Disconnected from " + server.url())) << log.all();
		// Streaming again on a new connection.
		ASSERT_TRUE(server.proxy().wait_for_connections(2, 15s)) << log.all();
		uint64_t before = server.proxy().bytes_forwarded(support::Direction::to_server);
		std::this_thread::sleep_for(2500ms);
		EXPECT_GT(server.proxy().bytes_forwarded(support::Direction::to_server),
			  before + 50000)
			<< "no data after the reconnect" << log.all();
		break;
	}
	}

	m_rig.stop();
	EXPECT_EQ(next_stop_code(0, 20s), OBS_OUTPUT_SUCCESS) << log.all();
	EXPECT_TRUE(wait_inactive(5s));

	if (c.fault != Fault::reset) {
		EXPECT_EQ(server.protocol_errors(), "");
	}
	int frames = expect_clean_hevc(server.recording(key));
	EXPECT_GT(frames, 30) << "the recording holds the stream";
}

INSTANTIATE_TEST_SUITE_P(Faults, ProtocolMatrix,
			 testing::Values(MatrixCase{SendPath::plain, Fault::slow_link},
					 MatrixCase{SendPath::plain, Fault::stall},
					 MatrixCase{SendPath::plain, Fault::reset},
					 MatrixCase{SendPath::socket_loop, Fault::slow_link},
					 MatrixCase{SendPath::socket_loop, Fault::stall},
					 MatrixCase{SendPath::socket_loop, Fault::reset},
					 MatrixCase{SendPath::low_latency, Fault::slow_link},
					 MatrixCase{SendPath::low_latency, Fault::stall},
					 MatrixCase{SendPath::low_latency, Fault::reset}),
			 case_name);

// A tunnel request that blocks for longer than any write inside the client
// waits on its own (5 s): tunnel requests go through the send path, so the
// plain path's bounded send waits on through its time-outs and the socket
// loop's write buffer takes them, and the stream lives through the stall.
// Written straight to the socket, the request would fail ("WriteN, RTMP send
// error 10060") and the stream end. Served by the rtmpt program only.
class TunnelStall : public FaultTest, public testing::WithParamInterface<SendPath> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TunnelStall);

TEST_P(TunnelStall, ALongStallDoesNotEndTheStream)
{
	const SendPath path = GetParam();
	MatrixServer server;
	const std::string key = "tunnel_stall";
	quarn::faults::LogView log;
	ASSERT_TRUE(create(matrix_stream(server.url(), key, path, 0))) << m_rig.error();
	ASSERT_TRUE(start_streaming()) << m_rig.last_error() << log.all();
	std::this_thread::sleep_for(1000ms);

	server.proxy().stall(support::Direction::to_server, 6500ms);
	std::this_thread::sleep_for(8000ms);
	EXPECT_EQ(m_rig.stop_count(), 0) << log.all();
	for (const char *failure : {"send error", "10060", "10035", "WaitForMultipleObjects"})
		EXPECT_FALSE(log.contains(failure)) << failure << "\n" << log.all();
	uint64_t before = server.proxy().bytes_forwarded(support::Direction::to_server);
	std::this_thread::sleep_for(1500ms);
	EXPECT_GT(server.proxy().bytes_forwarded(support::Direction::to_server), before)
		<< "streaming again after the stall" << log.all();

	m_rig.stop();
	EXPECT_EQ(next_stop_code(0, 20s), OBS_OUTPUT_SUCCESS) << log.all();
	EXPECT_TRUE(wait_inactive(5s));
	EXPECT_EQ(server.protocol_errors(), "");
	EXPECT_GT(expect_clean_hevc(server.recording(key)), 30);
}

std::vector<SendPath> tunnel_stall_paths()
{
	if (kProtocol != "rtmpt")
		return {};
	return {SendPath::plain, SendPath::socket_loop};
}

INSTANTIATE_TEST_SUITE_P(Faults, TunnelStall, testing::ValuesIn(tunnel_stall_paths()),
			 [](const testing::TestParamInfo<SendPath> &p) {
				 return std::string(quarn::faults::name_of(p.param));
			 });

} // namespace
