/*
 * Turns the facts of a failed stream (stop code, timings, server answer, log lines) into a short
 * tag and a text for the user. classify_failure first settles the cases that the stop code
 * decides, then tries the connection stages and after them the server's refusal. The helpers for
 * these search the log for fixed texts and return nothing when none fits, which passes the case on
 * to the next test. Order matters throughout: a specific finding must come before a general one
 * that would also match.
 */
#include "failure_cause.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace quarn::stream {
namespace {

// "text (123)" as the text and the number; the number is empty when the
// text does not end so.
std::pair<std::string, std::string> split_code(const std::string &text)
{
	// The last " (" is taken, so parentheses earlier in the text stay part of it: "Connection
	// refused (111)" splits into "Connection refused" and "111".
	size_t open = text.rfind(" (");
	if (open == std::string::npos || text.empty() || text.back() != ')')
		return {text, ""};
	std::string number = text.substr(open + 2, text.size() - open - 3);
	bool digits =
		!number.empty() && number.find_first_not_of("-0123456789") == std::string::npos;
	return digits ? std::make_pair(text.substr(0, open), number)
		      : std::make_pair(text, std::string());
}

// The number at the start of `text` (decimal, or hexadecimal with `base`
// 16), or nothing.
std::optional<long> leading_number(const std::string &text, int base = 10)
{
	char *end = nullptr;
	// strtol stops at the first character that is no digit, so "10054 (12 bytes)" gives 10054. An
	// unmoved end pointer means that no number was there, which a plain 0 would not show.
	long value = std::strtol(text.c_str(), &end, base);
	if (end == text.c_str())
		return std::nullopt;
	return value;
}

// The output's stop codes (libobs OBS_OUTPUT_*).
constexpr int kBadPath = -1;
constexpr int kConnectFailed = -2;
constexpr int kInvalidStream = -3;
constexpr int kError = -4;
constexpr int kDisconnected = -5;
constexpr int kEncodeError = -8;

// Certificate verification flags (mbedTLS MBEDTLS_X509_BADCERT_*).
constexpr unsigned kCertExpired = 0x01;
constexpr unsigned kCertNameMismatch = 0x04;
constexpr unsigned kCertNotTrusted = 0x08;
constexpr unsigned kCertFuture = 0x0200;

// mbedTLS error codes the TLS handshake ends with.
constexpr int kTlsPeerClosed = -0x7280;    // the connection ended mid-handshake
constexpr int kTlsAlert = -0x7780;         // the server sent a fatal alert
constexpr int kTlsNoCaChain = -0x7680;     // no trusted roots to verify with
constexpr int kNetReceiveFailed = -0x004C; // includes the receive time-out
constexpr int kNetConnectionReset = -0x0050;

// Winsock codes of the output's send errors.
constexpr int kConnectionAborted = 10053;
constexpr int kConnectionReset = 10054;
constexpr int kTimedOut = 10060;

// Searches the collected log by text. It keeps a reference to the caller's vector and find returns
// a pointer into it, so the vector must outlive both and stay unchanged.
class Lines {
public:
	explicit Lines(const std::vector<std::string> &lines) : m_lines(lines) {}

	// The last line holding `text`, or null.
	const std::string *find(const std::string &text) const
	{
		// Searching from the end lets the latest line win over earlier ones with the same text.
		for (auto it = m_lines.rbegin(); it != m_lines.rend(); ++it) {
			if (it->find(text) != std::string::npos)
				return &*it;
		}
		return nullptr;
	}
	// What follows `marker` on the last line holding it; empty when none.
	std::optional<std::string> after(const std::string &marker) const
	{
		const std::string *line = find(marker);
		if (!line)
			return std::nullopt;
		return line->substr(line->find(marker) + marker.size());
	}

private:
	const std::vector<std::string> &m_lines;
};

// A text from the system or the server, to be set inside a sentence of ours.
std::string clause(std::string text)
{
	// The sentence around the text brings its own full stop, so "Host not found. " is cut to "Host
	// not found".
	while (!text.empty() && (text.back() == '.' || text.back() == ' '))
		text.pop_back();
	return text;
}

std::string where(const FailureFacts &f)
{
	return f.port ? f.host + ":" + std::to_string(f.port) : f.host;
}

std::string seconds(double s)
{
	char text[32];
	std::snprintf(text, sizeof(text), s < 10 ? "%.1f s" : "%.0f s", s);
	return text;
}

bool waited_out(const FailureFacts &f)
{
	// Half a second of slack counts an attempt that ended just short of the limit as timed out:
	// with a limit of 10 s, 9.6 s is enough.
	return f.attempt_s >= f.connect_timeout_s - 0.5 || f.start_timed_out;
}

// Called once the roots are known to be missing, so a file that exists is described as holding no
// certificate. SSL_CERT_FILE is looked at first; with both set the directory goes unmentioned.
std::string trusted_roots_text(const FailureFacts &f)
{
	std::error_code ec;
	if (!f.ssl_cert_file.empty()) {
		if (!std::filesystem::exists(f.ssl_cert_file, ec))
			return "SSL_CERT_FILE names " + f.ssl_cert_file + ", which does not exist";
		return "SSL_CERT_FILE names " + f.ssl_cert_file + ", which holds no certificate";
	}
	if (!f.ssl_cert_dir.empty())
		return "SSL_CERT_DIR names " + f.ssl_cert_dir + ", which holds no certificate";
	return "the system's trusted certificates (the ca-certificates package) are missing";
}

// Reads the verification flags as a decimal bit mask. Several bits can be set, and the first test
// that matches names the cause: 12 (8 + 4) is reported as untrusted and not as a wrong name, 5 (4
// + 1) as expired.
std::optional<Cause> certificate_cause(const FailureFacts &f, const Lines &lines)
{
	// "Cert verify failed: FLAGS (TEXT)"
	auto rest = lines.after("Cert verify failed: ");
	auto number = rest ? leading_number(*rest) : std::nullopt;
	if (!number)
		return std::nullopt;
	unsigned flags = static_cast<unsigned>(*number);
	size_t open = rest->find('(');
	std::string reason = open == std::string::npos ? *rest : rest->substr(open + 1);
	if (!reason.empty() && reason.back() == ')')
		reason.pop_back();
	const std::string subject = "the certificate of " + where(f);
	if (flags & kCertNotTrusted)
		return Cause{"tls_untrusted",
			     subject + " is not signed by a trusted authority (untrusted issuer).\n"
				       "SSL_CERT_FILE or SSL_CERT_DIR name the roots to trust."};
	if (flags & (kCertExpired | kCertFuture))
		return Cause{
			"tls_expired",
			subject + (flags & kCertExpired ? " has expired." : " is not valid yet.") +
				"\nCheck the server's certificate and this "
				"machine's clock."};
	if (flags & kCertNameMismatch)
		return Cause{"tls_wrong_name",
			     subject + " is not issued for " + f.host +
				     " (wrong name).\nUse the host name the certificate names."};
	return Cause{"tls_untrusted", subject + " failed verification: " + clause(reason) + "."};
}

std::optional<Cause> tls_cause(const FailureFacts &f, const Lines &lines)
{
	// Without trusted roots every certificate is one of an untrusted issuer.
	if (!f.no_trusted_roots) {
		if (auto cert = certificate_cause(f, lines))
			return cert;
	}
	bool no_roots_text =
		f.no_trusted_roots ||
		f.last_error.find("Failed to load root certificates") != std::string::npos;
	int code = 0;
	// The marker already takes the minus sign and 0x, so the digits are read as a positive number
	// and negated: "7280" becomes -0x7280, kTlsPeerClosed. Without such a line code stays 0.
	if (auto rest = lines.after("TLS_Connect failed: -0x")) {
		if (auto number = leading_number(*rest, 16))
			code = -static_cast<int>(*number);
	}
	if (no_roots_text || code == kTlsNoCaChain)
		return Cause{"tls_no_roots", "no trusted root certificates were found to check " +
						     where(f) + " with: " + trusted_roots_text(f) +
						     "."};
	if (!code)
		return std::nullopt;
	// A receive failure means a silent server just when the time ran out; otherwise it ends in the
	// general text below as -0x004c.
	if (code == kNetReceiveFailed && waited_out(f))
		return Cause{"tls_no_answer",
			     where(f) +
				     " accepted the TCP connection but did not answer the TLS "
				     "handshake within " +
				     seconds(f.connect_timeout_s) +
				     ".\nIs it a TLS port? rtmp:// speaks plain RTMP."};
	if (code == kTlsPeerClosed || code == kNetConnectionReset)
		return Cause{"tls_handshake_failed",
			     where(f) + " closed the connection during the TLS handshake.\n"
					"Is it a TLS port? rtmp:// speaks plain RTMP."};
	if (code == kTlsAlert)
		return Cause{"tls_handshake_failed",
			     where(f) + " refused the TLS handshake (it sent an alert)."};
	char text[96];
	std::snprintf(text, sizeof(text), "the TLS handshake with %s failed (mbedTLS -0x%04x).",
		      where(f).c_str(), static_cast<unsigned>(-code));
	return Cause{"tls_handshake_failed", text};
}

// Tests follow the order of the connection's stages. The one for "Could not resolve server '" has
// to precede the shorter "Could not resolve ", which matches the same line and would blame the
// host name.
std::optional<Cause> connect_cause(const FailureFacts &f, const Lines &lines)
{
	// "Could not resolve server 'HOST': no valid address found"
	if (auto rest = lines.after("Could not resolve server '");
	    rest && rest->find("': no valid address") != std::string::npos)
		return Cause{"no_usable_address",
			     "the server name " +
				     rest->substr(0, rest->find("': no valid address")) +
				     " has no address of the family this connection can use"
				     " (--bind chooses IPv4 or IPv6)."};
	// "Could not resolve HOST: TEXT (CODE)"
	if (auto rest = lines.after("Could not resolve ");
	    rest && rest->find(": ") != std::string::npos) {
		// "media: Host not found (11001)" gives the host "media" and the reason "Host not found";
		// split_code takes the number off.
		size_t colon = rest->find(": ");
		return Cause{"name_resolution",
			     "the server name " + rest->substr(0, colon) +
				     " could not be resolved: " +
				     clause(split_code(rest->substr(colon + 2)).first) +
				     ".\nCheck the host in --url."};
	}
	if (lines.find("failed to bind socket"))
		return Cause{"bind_failed", "the connection could not be made from the --bind "
					    "address: " +
						    clause(f.last_error) + "."};
	// Refused and timed out connections have their own texts and are tested before the general
	// "failed to connect socket", which would hide them if both were logged.
	if (lines.find("is offline. Try a different server (ECONNREFUSED)"))
		return Cause{"connection_refused",
			     "nothing accepts connections on " + where(f) +
				     " (connection refused).\nIs the server running, and is the "
				     "port right?"};
	if (lines.find("The connection timed out. Try a different server"))
		return Cause{"connect_timeout",
			     "no TCP connection to " + where(f) + " within " +
				     seconds(f.connect_timeout_s) +
				     " (no answer at all).\nThe server may be down, the address or "
				     "port wrong, or a firewall drops the connection."};
	// "RTMP_Connect0, failed to connect socket: TEXT (CODE)"
	if (auto rest = lines.after("failed to connect socket: "))
		return Cause{"connect_failed", "the TCP connection to " + where(f) + " failed: " +
						       clause(split_code(*rest).first) + "."};
	// TLS runs before the RTMP handshake, so its errors are looked for first; a TLS failure could
	// otherwise be taken for a failed RTMP handshake.
	if (f.tls) {
		if (auto tls = tls_cause(f, lines))
			return tls;
	}
	if (lines.find("handshake failed.")) {
		if (waited_out(f) || f.last_error.find("timed out") != std::string::npos)
			return Cause{"no_handshake_answer",
				     where(f) +
					     " accepted the TCP connection but did not answer "
					     "the RTMP handshake within " +
					     seconds(f.connect_timeout_s) +
					     ".\nIs it an RTMP server" +
					     (f.tls ? "" : " (for TLS use rtmps://)") + "?"};
		return Cause{"handshake_failed", where(f) +
							 " closed the connection during the RTMP "
							 "handshake.\nIs it an RTMP server?"};
	}
	return std::nullopt;
}

// Looks at what the server answered. Login texts come first because they say more than the answer
// code, which is the last test and takes any code but the publish success for a refusal.
std::optional<Cause> refusal_cause(const FailureFacts &f, const Lines &lines)
{
	if (lines.find("need to set pubUser & pubPasswd"))
		return Cause{"auth_refused", "the server asks for publisher credentials: give "
					     "--user and a password (--password-file or "
					     "QUARN_STREAM_PASSWORD)."};
	if (lines.find("wrong pubUser & pubPasswd"))
		return Cause{"auth_refused",
			     "the server refused the user name and password (authentication "
			     "refused)."};
	if (auto rest = lines.after("PublisherAuth, Authentication failed"))
		return Cause{"auth_refused", "the server refused the publisher login: "
					     "Authentication failed" +
						     clause(*rest) + "."};
	if (auto rest = lines.after("connect refused: "))
		return Cause{"connect_refused",
			     "the server refused the connection: " +
				     (f.answer_code.empty() ? std::string() : f.answer_code + " ") +
				     "(" + clause(*rest) + ").\nCheck the application in --url."};
	if (!f.answer_code.empty() && f.answer_code != "NetStream.Publish.Start")
		return Cause{"publish_refused",
			     "the server refused to publish the stream: " + f.answer_code +
				     (f.answer_description.empty()
					      ? std::string()
					      : " (" + clause(f.answer_description) + ")") +
				     "."};
	return std::nullopt;
}

// Works out the reason from a socket error number, so "send error 10054 (12 bytes)" reads as a
// connection reset. Without such a line the last error is searched for "reset"; other codes fall
// back to that error's text.
Cause disconnect_cause(const FailureFacts &f, const Lines &lines)
{
	// "WriteN, RTMP send error CODE (N bytes)", or the plain path's
	// "recv error: CODE (N bytes)" while it discards what the server sends.
	int code = 0;
	auto rest = lines.after("send error ");
	if (!rest)
		rest = lines.after("recv error: ");
	if (rest)
		code = static_cast<int>(leading_number(*rest).value_or(0));
	else if (f.last_error.find("reset") != std::string::npos)
		code = kConnectionReset;
	std::string how;
	switch (code) {
	case kConnectionReset:
		how = "the server or the network closed it (connection reset)";
		break;
	case kConnectionAborted:
		how = "this machine aborted it (connection aborted)";
		break;
	case kTimedOut:
		how = "the network stopped carrying it (timed out)";
		break;
	default:
		how = f.last_error.empty() ? "the server or the network ended it"
					   : clause(f.last_error);
		break;
	}
	return Cause{"disconnected", "the connection to " + where(f) + " was lost after " +
					     seconds(f.streamed_s) + " of streaming: " + how + "."};
}

} // namespace

Cause classify_failure(const FailureFacts &f)
{
	Lines lines(f.lines);
	int code = f.stop_code.value_or(0);

	// Once streaming had started, an old line from connecting must not be taken for the cause, so
	// this comes before the log tests. A missing stop code counts as a lost connection too.
	if (f.started && (code == kDisconnected || !f.stop_code))
		return disconnect_cause(f, lines);
	if (code == kEncodeError)
		return {"encoder_failed", "the video encoder failed while streaming."};
	if (code == kBadPath)
		return {"bad_url", "the output did not accept the server URL."};
	if (code == kError)
		return {"output_error", "the output could not start streaming (a thread or the "
					"socket could not be set up)."};

	// The log is searched before the remaining stop codes are used, because its lines say more
	// than kInvalidStream or kConnectFailed do.
	if (auto cause = connect_cause(f, lines))
		return *cause;
	if (auto cause = refusal_cause(f, lines))
		return *cause;
	if (code == kInvalidStream)
		return {"publish_refused",
			"the server closed the connection when asked to publish: it refused the "
			"stream key, the application or the publisher."};
	// waited_out is also true when start_timed_out is set, so the test after this one is left with
	// the other stop codes or none.
	if (lines.find("No answer from the server within") ||
	    (code == kConnectFailed && waited_out(f)))
		return {"no_publish_answer", where(f) + " did not answer the publish within " +
						     seconds(f.connect_timeout_s) + "."};
	if (f.start_timed_out)
		return {"start_timeout",
			"the stream did not start within " + seconds(f.connect_timeout_s) + "."};
	// A disconnect before the start gets here after the more precise causes have been ruled out.
	if (code == kDisconnected)
		return disconnect_cause(f, lines);
	std::string text = "the connection to " + where(f) + " failed";
	if (!f.last_error.empty())
		text += ": " + clause(f.last_error);
	return {"unknown", text + "."};
}

} // namespace quarn::stream
