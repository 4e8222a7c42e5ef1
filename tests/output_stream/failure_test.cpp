// Failed streams reach the host as stop codes with last-error texts. Run
// twice by ctest: with the module's locale, and without one, where the texts
// are their lookup keys.
#include "tests/support/stream_fixture.h"

#include "tests/support/blog_capture.h"
#include "tests/support/http_hook.h"
#include "tools/support/ports.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_pki.h"

#include <cstdlib>

namespace {

bool without_locale()
{
	return quarn::test::without_locale_requested();
}

// The host's configuration comes from the environment, so one binary serves both runs. As a
// namespace-scope initializer it takes effect before a test body can create a rig.
auto *env = quarn::test::install_host_environment(quarn::test::config_from_environment());

using quarn::test::StreamOptions;
using quarn::test::StreamTest;
namespace support = quarn::support;

// Gives the last-error text to expect in the current run, so a test states both forms once and
// needs no branch: "HostNotFound" itself without a locale, the English sentence with one.
std::string text(const char *key, const char *english)
{
	return without_locale() ? key : english;
}

class FailureTest : public StreamTest {
protected:
	// Starts and waits for the stop; answers its code.
	int attempt()
	{
		// -100 and -101 lie outside the host's stop codes, which are 0 and small negative numbers.
		// A mismatch in the caller's check thus shows whether the start was refused or no stop
		// code came in.
		if (!m_rig.start())
			return -100;
		int code = -101;
		// EXPECT rather than ASSERT: gtest's fatal assertions return without a value, which does
		// not compile in a function returning int.
		EXPECT_TRUE(m_rig.wait_stopped(30000, &code));
		return code;
	}
};

TEST_F(FailureTest, NoServiceIsABadPath)
{
	quarn::host::RigConfig config;
	config.video_encoder_id = quarn::test::kScriptedEncoderId;
	config.service = false;
	obs_data_t *video = obs_data_create();
	// The encoder's settings carry only the script's name, so the script is registered under it
	// before the rig creates the encoder.
	quarn::test::set_encoder_script("failure-none", quarn::test::fixture_script());
	obs_data_set_string(video, "script", "failure-none");
	config.video_settings = video;
	ASSERT_TRUE(m_rig.create(config));
	obs_data_release(video);
	// The host may refuse to start an output that needs a service; if it
	// starts, the connect thread reports the missing service.
	if (m_rig.start()) {
		int code = 0;
		ASSERT_TRUE(m_rig.wait_stopped(10000, &code));
		EXPECT_EQ(code, OBS_OUTPUT_BAD_PATH);
	}
	// Holds on both paths, whether the host refused the start or the output stopped with the bad
	// path.
	EXPECT_EQ(m_rig.last_error(), "");
}

TEST_F(FailureTest, RefusedConnectionNamesTheHost)
{
	quarn::test::BlogCapture log;
	int port = support::free_loopback_port();
	ASSERT_TRUE(
		create(StreamOptions{.url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live"}));
	EXPECT_EQ(attempt(), OBS_OUTPUT_CONNECT_FAILED);
	EXPECT_TRUE(log.contains("127.0.0.1 is offline. Try a different server (ECONNREFUSED)."))
		<< log.all();
	// The -2 is the value of OBS_OUTPUT_CONNECT_FAILED, the stop code checked above.
	EXPECT_TRUE(log.contains("Connection to rtmp://127.0.0.1:" + std::to_string(port) +
				 "/live failed: -2"));
	EXPECT_EQ(m_rig.last_error(), "") << "10061 has no text of its own";
}

TEST_F(FailureTest, UnknownHost)
{
	// The .invalid top-level domain is reserved and never resolves, so the lookup fails without
	// depending on a real name.
	ASSERT_TRUE(create(StreamOptions{.url = "rtmp://no-such-host.invalid/live"}));
	EXPECT_EQ(attempt(), OBS_OUTPUT_CONNECT_FAILED);
	EXPECT_EQ(m_rig.last_error(),
		  text("HostNotFound",
		       "The server's host name could not be found. Check the server address."));
}

TEST_F(FailureTest, CertificateForAnotherNameFailsVerification)
{
	support::TestPki pki;
	support::NginxRtmp nginx(
		support::NginxRtmpOptions{.tls_fronts = {pki.other_host().front()}});
	// With the test's own CA trusted, the certificate's chain is acceptable and the name is left
	// as the one mismatch: the client asks for localhost, the front presents the other host's
	// certificate. The variable has to be set before the stream starts and stay set through the
	// attempt.
	support::ScopedEnv trust("SSL_CERT_FILE", pki.ca_cert().string());
	quarn::test::BlogCapture log;
	ASSERT_TRUE(create(StreamOptions{.url = nginx.tls_url(0, "localhost")}));
	EXPECT_EQ(attempt(), OBS_OUTPUT_CONNECT_FAILED);
	EXPECT_EQ(m_rig.last_error(),
		  text("SSLCertVerifyFailed",
		       "The server's certificate could not be verified. Check "
		       "the server address, or the system's trusted certificates."));
	EXPECT_TRUE(log.contains("RTMP_Connect1, Cert verify failed:")) << log.all();
}

TEST_F(FailureTest, RefusedPublishIsAnInvalidStreamWithoutText)
{
	support::HttpHook hook;
	// The server accepts the connection and asks the hook only at publish, so the refusal arrives
	// after connecting. That is why the code is INVALID_STREAM and not CONNECT_FAILED.
	hook.refuse_names({"refused"});
	support::NginxRtmp nginx(support::NginxRtmpOptions{.on_publish_url = hook.url()});
	ASSERT_TRUE(create(StreamOptions{.url = nginx.url(), .key = "refused"}));
	EXPECT_EQ(attempt(), OBS_OUTPUT_INVALID_STREAM);
	EXPECT_EQ(m_rig.last_error(), "");
}

TEST_F(FailureTest, ServerClosingMidStreamIsADisconnect)
{
	support::NginxRtmp nginx;
	support::ThrottleProxy proxy(nginx.port());
	quarn::test::BlogCapture log;
	std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
	ASSERT_TRUE(create(StreamOptions{.url = url}));
	ASSERT_TRUE(start_streaming());
	std::this_thread::sleep_for(std::chrono::milliseconds(1000));
	// The stream is known to be running by now, so the cut counts as a disconnect; before the
	// start completed it would be a failed connection.
	proxy.reset_all();
	int code = 0;
	ASSERT_TRUE(m_rig.wait_stopped(20000, &code));
	EXPECT_EQ(code, OBS_OUTPUT_DISCONNECTED);
	EXPECT_TRUE(log.contains("Disconnected from " + url)) << log.all();
}

// With the host's reconnects on, a lost connection is followed by a new one
// that streams again, and the stream still stops cleanly.
TEST_F(FailureTest, HostReconnectsAfterAResetAndStreamsOn)
{
	support::NginxRtmp nginx;
	support::ThrottleProxy proxy(nginx.port());
	std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
	quarn::host::RigConfig config;
	auto script = quarn::test::fixture_script();
	quarn::test::set_encoder_script("reconnect", script);
	obs_data_t *video = obs_data_create();
	obs_data_set_string(video, "script", "reconnect");
	config.video_encoder_id = quarn::test::kScriptedEncoderId;
	config.video_settings = video;
	config.url = url;
	config.key = "again";
	config.reconnect_retries = 3;
	config.reconnect_delay_sec = 1;
	ASSERT_TRUE(m_rig.create(config));
	obs_data_release(video);
	ASSERT_TRUE(start_streaming());
	std::this_thread::sleep_for(std::chrono::milliseconds(1000));
	proxy.reset_all();

	// The first connection already counts as one, so two means the host came back. The loop allows
	// it 100 steps of 100 ms, 10 s, against a configured delay of 1 s.
	for (int i = 0; i < 100 && proxy.connections_accepted() < 2; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	ASSERT_GE(proxy.connections_accepted(), 2) << "no reconnect";
	EXPECT_GE(m_rig.reconnect_count(), 1);
	uint64_t before = proxy.bytes_forwarded(support::Direction::to_server);
	std::this_thread::sleep_for(std::chrono::milliseconds(2000));
	// An accepted connection alone proves little: the client's side of the RTMP handshake is 3073
	// bytes (1 + 1536 + 1536). Asking for more than 10000 further bytes shows that media flows
	// again.
	EXPECT_GT(proxy.bytes_forwarded(support::Direction::to_server), before + 10000);

	m_rig.stop();
	// Starts at a value that is no stop code, because OBS_OUTPUT_SUCCESS is 0 and a zero left
	// unwritten would pass the check below.
	int code = -100;
	ASSERT_TRUE(m_rig.wait_stopped(20000, &code));
	EXPECT_EQ(code, OBS_OUTPUT_SUCCESS);
}

TEST_F(FailureTest, EncoderFailureWhileStoppingIsAnEncodeError)
{
	support::NginxRtmp nginx;
	auto script = quarn::test::fixture_script();
	// Set before the encoder is created, while the test is still the only user of the script.
	script->fail_after = 45;
	quarn::test::BlogCapture log;
	ASSERT_TRUE(create(StreamOptions{.url = nginx.url(), .script = script}));
	ASSERT_TRUE(start_streaming());
	int code = 0;
	// The host reports the failed encoder to the output; the stream ends
	// when the host stops it.
	if (!m_rig.wait_stopped(6000, &code)) {
		m_rig.stop();
		ASSERT_TRUE(m_rig.wait_stopped(20000, &code));
	}
	// The same code is required whether the stream ended by itself within 6 s or had to be stopped
	// here: a requested stop must not turn the encoder's failure into a success.
	EXPECT_EQ(code, OBS_OUTPUT_ENCODE_ERROR) << log.all();
}

} // namespace
