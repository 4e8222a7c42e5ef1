// Naming the cause from what the output said: its stop code, its last-error
// text and the log lines of the output and its RTMP client, as they read
// for each kind of failure (the lines are the ones the output and client
// write). The streamer's failures test meets most of them for real; these
// are the cases a test cannot easily make (an expired certificate, a reset
// mid-stream, a bind that fails) and the order in which the rules apply.
#include <gtest/gtest.h>

#include "failure_cause.h"

using quarn::stream::classify_failure;
using quarn::stream::FailureFacts;

namespace {

// Builds the facts the tests share: one host, port 1935, and an attempt of 0.2 s against a limit
// of 5 s, so no case looks like a time-out unless it changes attempt_s itself. Fields not set
// here, such as tls, started, start_timed_out and the server's answer, keep their defaults, and a
// test that needs them sets them on the returned copy.
FailureFacts facts(int code, std::vector<std::string> lines, std::string last_error = "")
{
	FailureFacts f;
	f.stop_code = code;
	f.lines = std::move(lines);
	f.last_error = std::move(last_error);
	f.host = "live.example.com";
	f.port = 1935;
	f.attempt_s = 0.2;
	f.connect_timeout_s = 5;
	return f;
}

TEST(FailureCause, ReadsTheOutputsLines)
{
	// Only the resolver case carries this line, ahead of the one that matters: a line that reports
	// no failure must not hide the cause in a later one.
	const std::string connecting =
		"[rtmp stream: 'test stream'] Connecting to RTMP URL rtmp://live.example.com/a...";
	// The id must match exactly, while says need only occur somewhere in the text, so wording
	// around it can change without breaking a case.
	struct Case {
		const char *what;
		FailureFacts facts;
		const char *id;
		const char *says;
	};
	// The system's trailing error number is left out of the text: "No such host is known. (11001)"
	// must be followed by a line break right after "known.". The bind case expects the words of
	// last_error, not those of its log line. A message without a full stop gains one, as "Some
	// text" becomes "Some text.". The codes -8, -1 and -4 come with no lines at all, so there the
	// stop code alone has to decide.
	std::vector<Case> cases = {
		{"resolver",
		 facts(-2, {connecting, "Could not resolve live.example.com: No such "
					"host is known. (11001)"}),
		 "name_resolution",
		 "the server name live.example.com could not be resolved: No "
		 "such host is known.\n"},
		{"family of the bind address",
		 facts(-2, {"Could not resolve server 'live.example.com': no valid address found"}),
		 "no_usable_address", "has no address of the family"},
		{"bind",
		 facts(-2,
		       {"RTMP_Connect0, failed to bind socket: The requested address "
			"is not valid in its context. (10049)"},
		       "The address to bind to is not available on this computer."),
		 "bind_failed", "not available on this computer."},
		{"refused",
		 facts(-2, {"live.example.com is offline. Try a different server "
			    "(ECONNREFUSED)."}),
		 "connection_refused", "nothing accepts connections on live.example.com:1935"},
		{"TCP time-out",
		 facts(-2, {"The connection timed out. Try a different server, or "
			    "check that the connection is not being blocked by a "
			    "firewall or other security software (ETIMEDOUT)."}),
		 "connect_timeout", "no TCP connection to live.example.com:1935 within 5.0 s"},
		{"other socket error",
		 facts(-2, {"RTMP_Connect0, failed to connect socket: A socket operation was "
			    "attempted to an unreachable network. (10051)"}),
		 "connect_failed",
		 "failed: A socket operation was attempted to an unreachable "
		 "network."},
		{"handshake closed", facts(-2, {"RTMP_Connect1, handshake failed."}),
		 "handshake_failed", "closed the connection during the RTMP handshake"},
		{"connect refused", facts(-3, {"HandleInvoke, connect refused: no such app"}),
		 "connect_refused", "the server refused the connection: (no such app)"},
		{"credentials missing",
		 facts(-3, {"PublisherAuth, need to set pubUser & pubPasswd for publisher auth"}),
		 "auth_refused", "give --user and a password"},
		{"no such user", facts(-3, {"PublisherAuth, Authentication failed: no such user"}),
		 "auth_refused",
		 "the server refused the publisher login: Authentication failed: "
		 "no such user."},
		{"publish closed", facts(-3, {}), "publish_refused",
		 "the server closed the connection when asked to publish"},
		{"publish not answered",
		 facts(-2, {"[rtmp stream: 'x'] No answer from the server within 5 seconds"}),
		 "no_publish_answer", "did not answer the publish within 5.0 s"},
		{"encoder", facts(-8, {}), "encoder_failed", "the video encoder failed"},
		{"URL", facts(-1, {}), "bad_url", "did not accept the server URL"},
		{"threads", facts(-4, {}), "output_error", "could not start streaming"},
		{"nothing to go by", facts(-2, {}, "Some text"), "unknown",
		 "the connection to live.example.com:1935 failed: Some text."},
	};

	// Same stop code and empty lines as "publish closed", and the same id, but a recorded answer
	// changes the text: it quotes the code and puts the description in brackets without its own
	// full stop, so "Already publishing." ends as "(Already publishing).".
	FailureFacts answered = facts(-3, {});
	answered.answer_code = "NetStream.Publish.BadName";
	answered.answer_description = "Already publishing.";
	cases.push_back({"publish answer", answered, "publish_refused",
			 "refused to publish the stream: NetStream.Publish.BadName (Already "
			 "publishing)."});

	// The same line and stop code as "handshake closed"; only the time differs. At 0.2 s the
	// server hung up, at 5.01 s the 5 s limit had run out, so the id changes from handshake_failed
	// to no_handshake_answer.
	FailureFacts silent = facts(-2, {"RTMP_Connect1, handshake failed."});
	silent.attempt_s = 5.01;
	cases.push_back({"handshake not answered", silent, "no_handshake_answer",
			 "accepted the TCP connection but did not answer the RTMP handshake within "
			 "5.0 s"});

	FailureFacts guard = facts(0, {});
	// No stop code is a state of its own, distinct from 0, and facts() can only pass a number, so
	// it is cleared here. attempt_s stays at 0.2, so the "5.0 s" in the text has to come from
	// connect_timeout_s.
	guard.stop_code.reset();
	guard.start_timed_out = true;
	cases.push_back({"the streamer's own time-out", guard, "start_timeout",
			 "did not start within 5.0 s"});

	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto cause = classify_failure(c.facts);
		EXPECT_EQ(cause.id, c.id);
		EXPECT_NE(cause.text.find(c.says), std::string::npos) << cause.text;
		// The text may run over several lines, as in the resolver case, but does not end with a
		// line break.
		EXPECT_NE(cause.text.back(), '\n');
	}
}

// The verification number is a set of flags that can be combined: 12 is 8 (untrusted) plus 4
// (wrong name). That case has "(...)" for its explanation, so the number has to decide, not the
// words. Flags 1 and 512 share the id tls_expired and differ only in the text.
TEST(FailureCause, TlsFromTheVerificationFlagsAndTheHandshakeCode)
{
	struct Case {
		const char *what;
		std::vector<std::string> lines;
		// Set for each case because "no answer" lasts the whole 5 s limit, while the others end
		// after 0.1 s.
		double attempt_s;
		const char *id;
		const char *says;
	} const cases[] = {
		{"wrong name",
		 {"RTMP_Connect1, Cert verify failed: 4 (The certificate Common Name (CN) does not "
		  "match with the expected CN)"},
		 0.1,
		 "tls_wrong_name",
		 "is not issued for live.example.com (wrong name)"},
		{"untrusted",
		 {"RTMP_Connect1, Cert verify failed: 8 (The certificate is not "
		  "correctly signed by the trusted CA)"},
		 0.1,
		 "tls_untrusted",
		 "untrusted issuer"},
		// An untrusted issuer outweighs the name it was issued for.
		{"untrusted and the wrong name",
		 {"RTMP_Connect1, Cert verify failed: 12 (...)"},
		 0.1,
		 "tls_untrusted",
		 "untrusted issuer"},
		{"expired",
		 {"RTMP_Connect1, Cert verify failed: 1 (The certificate validity has "
		  "expired)"},
		 0.1,
		 "tls_expired",
		 "has expired"},
		{"not valid yet",
		 {"RTMP_Connect1, Cert verify failed: 512 (The certificate validity "
		  "starts in the future)"},
		 0.1,
		 "tls_expired",
		 "is not valid yet"},
		{"closed mid-handshake",
		 {"RTMP_Connect1, TLS_Connect failed: -0x7280"},
		 0.1,
		 "tls_handshake_failed",
		 "closed the connection during the TLS handshake"},
		{"alert",
		 {"RTMP_Connect1, TLS_Connect failed: -0x7780"},
		 0.1,
		 "tls_handshake_failed",
		 "refused the TLS handshake (it sent an alert)"},
		{"no answer",
		 {"RTMP_Connect1, TLS_Connect failed: -0x4c"},
		 5.0,
		 "tls_no_answer",
		 "did not answer the TLS handshake within 5.0 s"},
		{"another code",
		 {"RTMP_Connect1, TLS_Connect failed: -0x7100"},
		 0.1,
		 "tls_handshake_failed",
		 "(mbedTLS -0x7100)"},
		{"no CA chain",
		 {"RTMP_Connect1, TLS_Connect failed: -0x7680"},
		 0.1,
		 "tls_no_roots",
		 "the system's trusted certificates"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		FailureFacts f = facts(-2, c.lines);
		f.tls = true;
		f.attempt_s = c.attempt_s;
		auto cause = classify_failure(f);
		EXPECT_EQ(cause.id, c.id);
		EXPECT_NE(cause.text.find(c.says), std::string::npos) << cause.text;
	}

	// Without roots every certificate looks untrusted: the missing roots
	// are the cause, with what the client was pointed at.
	FailureFacts f = facts(-2, {"RTMP_Connect1, Cert verify failed: 8 (...)"});
	f.tls = true;
	// The line carries the same flag 8 as the "untrusted" case; this field alone turns
	// tls_untrusted into tls_no_roots.
	f.no_trusted_roots = true;
	f.ssl_cert_dir = "/nonexistent/roots.d";
	auto cause = classify_failure(f);
	EXPECT_EQ(cause.id, "tls_no_roots");
	EXPECT_NE(cause.text.find("SSL_CERT_DIR names /nonexistent/roots.d"), std::string::npos)
		<< cause.text;
}

// Every case has stop code -5 and must give the id disconnected; only the wording of how it ended
// varies. A reset is recognised from a send error, a receive error or, with no lines, the
// last-error text. With none of these the text falls back to a general phrase.
TEST(FailureCause, ALostConnectionSaysHowAndAfterHowLong)
{
	struct Case {
		// The error number comes before the byte count in brackets: in "10054 (4096 bytes)" it is
		// 10054 that means a reset.
		std::vector<std::string> lines;
		std::string last_error;
		const char *says;
	} const cases[] = {
		{{"WriteN, RTMP send error 10054 (4096 bytes)"},
		 "",
		 "closed it (connection reset)"},
		{{"WriteN, RTMP send error 10053 (17 bytes)"}, "", "(connection aborted)"},
		{{"WriteN, RTMP send error 10060 (17 bytes)"},
		 "",
		 "stopped carrying it (timed out)"},
		{{"[rtmp stream: 'x'] recv error: 10054 (0 bytes)"}, "", "(connection reset)"},
		{{}, "The connection was reset by the server.", "(connection reset)"},
		{{}, "", "the server or the network ended it"},
	};
	for (const auto &c : cases) {
		FailureFacts f = facts(-5, c.lines, c.last_error);
		f.started = true;
		// The text gives whole seconds of streaming, 62 for 62.4, and not the 0.2 s that facts()
		// set for the connection attempt.
		f.streamed_s = 62.4;
		auto cause = classify_failure(f);
		EXPECT_EQ(cause.id, "disconnected");
		EXPECT_NE(cause.text.find("was lost after 62 s of streaming"), std::string::npos)
			<< cause.text;
		EXPECT_NE(cause.text.find(c.says), std::string::npos) << cause.text;
	}
}

} // namespace
