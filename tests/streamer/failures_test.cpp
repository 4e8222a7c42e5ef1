// Every way a connection can fail, against real servers this test starts
// inside a network namespace of its own: each run names its cause on the
// terminal's last line and in the report, ends with exit status 1 (0 for
// the one that must succeed), and its connection attempt ends within the
// connect time-out plus 2 s.
#include <gtest/gtest.h>

#include "streamer_process.h"
#include "tests/support/http_hook.h"
#include "tests/support/netns.h"
#include "tests/support/test_pki.h"
#include "tools/support/nginx_rtmp.h"
#include "tools/support/ports.h"
#include "tools/support/rtmp_test_server.h"

#include <unistd.h>

using quarn::stream_test::run_streamer;
using quarn::stream_test::StreamerOptions;
namespace support = quarn::support;

namespace {

// Before any thread starts (the servers' helpers start threads).
const std::string netns_error = quarn::test::enter_private_netns();

constexpr double kConnectTimeout = 4.0;

// Completes TCP connections (the kernel does) and never reads or writes.
class SilentListener {
public:
	SilentListener() : m_fd(support::listen_loopback(0, &m_port, "silent listener", 8)) {}
	~SilentListener() { close(m_fd); }
	int port() const { return m_port; }

private:
	int m_port = 0;
	int m_fd = -1;
};

std::string local_url(int port, const char *scheme = "rtmp")
{
	return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/live";
}

TEST(Failures, EachNamesItsCauseWithinItsTimeOut)
{
	if (!netns_error.empty())
		GTEST_SKIP() << netns_error;

	support::TestPki pki;
	support::HttpHook hook;
	hook.refuse_names({"refused"});
	support::NginxRtmp nginx(support::NginxRtmpOptions{
		.on_publish_url = hook.url(),
		.tls_fronts = {pki.other_host().front(), pki.untrusted_localhost().front(),
			       pki.loopback_address().front(), pki.other_address().front()},
	});
	support::RtmpTestServer bad_name({"--publish-status", "NetStream.Publish.BadName"});
	support::RtmpTestServer login({"--auth", "adobe", "--user", "alice:right"});
	SilentListener silent;
	const int refused_port = support::free_loopback_port();
	const int dropped_port = support::free_loopback_port();
	ASSERT_EQ(quarn::test::drop_tcp_to_port(dropped_port), "");
	const auto trust = pki.trust_env();

	struct Case {
		const char *what;
		std::string url;
		std::string key = "k";
		std::vector<std::string> extra = {};
		std::map<std::string, std::string> env = {};
		const char *cause; // "" for a run that must succeed
		int stop_code;
		const char *says; // in the last line (the cause's first line)
	} const cases[] = {
		{"unresolvable name",
		 "rtmp://name.invalid/live",
		 "k",
		 {},
		 {},
		 "name_resolution",
		 -2,
		 "the server name name.invalid could not be resolved"},
		{"refused port",
		 local_url(refused_port),
		 "k",
		 {},
		 {},
		 "connection_refused",
		 -2,
		 "(connection refused)"},
		{"no answer to the TCP connection",
		 local_url(dropped_port),
		 "k",
		 {},
		 {},
		 "connect_timeout",
		 -2,
		 "no TCP connection to 127.0.0.1:"},
		{"silent listener",
		 local_url(silent.port()),
		 "k",
		 {},
		 {},
		 "no_handshake_answer",
		 -2,
		 "did not answer the RTMP handshake within 4.0 s"},
		{"certificate for another name",
		 nginx.tls_url(0, "localhost"),
		 "k",
		 {},
		 trust,
		 "tls_wrong_name",
		 -2,
		 "is not issued for localhost (wrong name)"},
		{"certificate of an untrusted issuer",
		 nginx.tls_url(1, "localhost"),
		 "k",
		 {},
		 trust,
		 "tls_untrusted",
		 -2,
		 "is not signed by a trusted authority"},
		{"certificate naming the URL's address",
		 nginx.tls_url(2, "127.0.0.1"),
		 "k",
		 {},
		 trust,
		 "",
		 0,
		 ""},
		{"certificate naming another address",
		 nginx.tls_url(3, "127.0.0.1"),
		 "k",
		 {},
		 trust,
		 "tls_wrong_name",
		 -2,
		 "is not issued for 127.0.0.1 (wrong name)"},
		// (SSL_CERT_DIR, which may name the system's roots, is unset.)
		{"no trusted roots",
		 nginx.tls_url(0, "localhost"),
		 "k",
		 {},
		 {{"SSL_CERT_FILE", "/nonexistent/roots.pem"}},
		 "tls_no_roots",
		 -2,
		 "SSL_CERT_FILE names /nonexistent/roots.pem, which does not exist"},
		// nginx waits for the rest of an RTMP handshake it never gets.
		{"TLS to a plain RTMP port",
		 local_url(nginx.port(), "rtmps"),
		 "k",
		 {},
		 trust,
		 "tls_no_answer",
		 -2,
		 "did not answer the TLS handshake within 4.0 s"},
		{"publish refused by nginx",
		 nginx.url(),
		 "refused",
		 {},
		 {},
		 "publish_refused",
		 -3,
		 "the server closed the connection when asked to publish"},
		{"publish refused with an unlisted status",
		 bad_name.url(),
		 "taken",
		 {},
		 {},
		 "publish_refused",
		 -3,
		 "refused to publish the stream: NetStream.Publish.BadName (Publishing … refused)"},
		{"wrong password",
		 login.url(),
		 "k",
		 {"--user", "alice", "--password", "not-right"},
		 {},
		 "auth_refused",
		 -3,
		 "Authentication failed: wrong password"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> args = {
			"--url", c.url, "--key", c.key, "--duration", "2", "--connect-timeout",
			"4"};
		args.insert(args.end(), c.extra.begin(), c.extra.end());
		auto r = run_streamer(args, std::chrono::seconds(60),
				      StreamerOptions{.env = c.env, .unset_env = {"SSL_CERT_DIR"}});
		ASSERT_FALSE(r.timed_out);
		ASSERT_NE(r.report, nullptr) << r.err;
		const auto &report = *r.report;
		EXPECT_EQ(report.text("cause"), c.cause) << r.err;
		EXPECT_EQ(report.integer("stop_code"), c.stop_code) << r.err;
		EXPECT_LE(report.number("attempt_s"), kConnectTimeout + 2.0);
		if (!*c.cause) {
			EXPECT_EQ(r.status, 0) << r.out << r.err;
			EXPECT_TRUE(report.boolean("ok"));
			continue;
		}
		EXPECT_EQ(r.status, 1) << r.out << r.err;
		EXPECT_FALSE(report.boolean("started"));
		std::string last = r.err.substr(r.err.rfind("quarn-stream: "));
		EXPECT_NE(last.find(c.says), std::string::npos) << r.err;
		EXPECT_NE(report.text("cause_text").find(c.says), std::string::npos)
			<< report.text("cause_text");
		// The output's own lines stay off the terminal.
		EXPECT_EQ(r.err.find("[rtmp stream:"), std::string::npos) << r.err;
		EXPECT_EQ(r.out.find("[rtmp stream:"), std::string::npos) << r.out;
		EXPECT_EQ(r.report_text.find("\"" + c.key + "\""), std::string::npos)
			<< "the stream key is a secret";
	}
}

} // namespace
