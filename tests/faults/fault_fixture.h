// Bad links and bad servers between our output (in the test host) and a
// real RTMP server: nginx, optionally behind its TLS front, reached through a
// ThrottleProxy that resets, stalls, stops reading or floods on demand.
#pragma once

#include <gtest/gtest.h>

#include <obs.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/blog_capture.h"
#include "tests/support/stream_fixture.h"
#include "tools/support/nginx_rtmp.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_pki.h"
#include "tools/throttle-proxy/throttle_proxy.h"

namespace quarn::faults {

// The host's log lines from the moment of construction on, through the
// program-wide handler that is installed before any thread starts.
using LogView = quarn::test::BlogCapture;

// How the output sends: straight from the send thread, or through the
// write buffer and socket thread (optionally in low latency mode).
enum class SendPath {
	plain,
	socket_loop,
	low_latency
};

inline const char *name_of(SendPath path)
{
	switch (path) {
	case SendPath::plain:
		return "plain";
	case SendPath::socket_loop:
		return "socket_loop";
	default:
		return "low_latency";
	}
}

inline void apply_send_path(obs_data_t *settings, SendPath path)
{
	obs_data_set_bool(settings, "new_socket_loop_enabled", path != SendPath::plain);
	obs_data_set_bool(settings, "low_latency_mode_enabled", path == SendPath::low_latency);
}

// nginx (plain, or with a TLS front for rtmps) behind a throttling proxy.
// The TLS case trusts the test CA from construction on, so the output must
// be created afterwards.
class ProxiedServer {
public:
	explicit ProxiedServer(bool tls, int proxy_socket_buffer = 0)
	{
		support::NginxRtmpOptions options;
		if (tls) {
			m_pki.emplace();
			options.tls_fronts = {m_pki->localhost().front()};
			m_trust.emplace("SSL_CERT_FILE", m_pki->ca_cert().string());
		}
		m_nginx = std::make_unique<support::NginxRtmp>(options);
		support::ThrottleProxyOptions proxy;
		proxy.upstream_port = tls ? m_nginx->tls_port(0) : m_nginx->port();
		proxy.socket_buffer_bytes = proxy_socket_buffer;
		m_proxy = std::make_unique<support::ThrottleProxy>(proxy);
		m_url = std::string(tls ? "rtmps://localhost:" : "rtmp://127.0.0.1:") +
			std::to_string(m_proxy->port()) + "/live";
	}

	const std::string &url() const { return m_url; }
	support::ThrottleProxy &proxy() { return *m_proxy; }
	support::NginxRtmp &nginx() { return *m_nginx; }

private:
	std::optional<support::TestPki> m_pki;
	std::optional<support::ScopedEnv> m_trust;
	std::unique_ptr<support::NginxRtmp> m_nginx;
	std::unique_ptr<support::ThrottleProxy> m_proxy;
	std::string m_url;
};

class FaultTest : public test::StreamTest {
protected:
	using Clock = std::chrono::steady_clock;

	// The rig's start and stop waits see every signal since the rig was
	// made; these see only those after a count taken before.
	bool wait_active(int stops_before, std::chrono::milliseconds limit)
	{
		auto deadline = Clock::now() + limit;
		while (Clock::now() < deadline) {
			if (obs_output_active(m_rig.output()))
				return true;
			if (m_rig.stop_count() > stops_before)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return false;
	}

	// libobs ends data capture on a thread of its own, a moment after the
	// stop signal.
	bool wait_inactive(std::chrono::milliseconds limit)
	{
		auto deadline = Clock::now() + limit;
		while (obs_output_active(m_rig.output())) {
			if (Clock::now() >= deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return true;
	}

	// Creates the stream on a send path and starts it; it has streamed
	// half a second when this returns. Extra settings go on top.
	void stream_on(const std::string &url, const std::string &key, SendPath path,
		       std::shared_ptr<test::EncoderScript> script = nullptr,
		       std::function<void(obs_data_t *)> extra = {})
	{
		ASSERT_TRUE(create(test::StreamOptions{.url = url,
						       .key = key,
						       .script = std::move(script),
						       .output_settings =
							       [&](obs_data_t *s) {
								       apply_send_path(s, path);
								       if (extra)
									       extra(s);
							       }}))
			<< m_rig.error();
		ASSERT_TRUE(start_streaming()) << m_rig.last_error();
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
	}

	// The code of the first stop after `stops_before` stops, or -100 when
	// none comes within `limit` (a hang, as far as the test is concerned).
	int next_stop_code(int stops_before, std::chrono::milliseconds limit)
	{
		auto deadline = Clock::now() + limit;
		while (m_rig.stop_count() <= stops_before) {
			if (Clock::now() >= deadline)
				return -100;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		int code = -100;
		m_rig.wait_stopped(0, &code);
		return code;
	}

	// The output is usable again after a fault: the same instance connects
	// anew, streams and stops gracefully with success. It publishes under
	// another name, since the server may not yet have seen the end of the
	// connection the fault took (nginx refuses a name still published).
	void expect_streams_again(const std::string &key)
	{
		SCOPED_TRACE("streaming again after the fault");
		obs_data_t *settings = obs_data_create();
		obs_data_set_string(settings, "key", key.c_str());
		obs_service_update(m_rig.service(), settings);
		obs_data_release(settings);
		int stops = m_rig.stop_count();
		ASSERT_TRUE(wait_inactive(std::chrono::seconds(5)));
		ASSERT_TRUE(m_rig.start());
		ASSERT_TRUE(wait_active(stops, std::chrono::seconds(15))) << m_rig.last_error();
		std::this_thread::sleep_for(std::chrono::milliseconds(1000));
		m_rig.stop();
		EXPECT_EQ(next_stop_code(stops, std::chrono::seconds(20)), OBS_OUTPUT_SUCCESS);
	}
};

} // namespace quarn::faults
