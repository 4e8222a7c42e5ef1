// Publisher authentication: the tokens PublisherAuth appends for the adobe
// and llnw schemes (checked against MD5 and Base64 computed here), every
// refusal line, and full logins against the independent test server.
#include "secure_fixture.h"

#include <fstream>
#include <map>
#include <set>

#include <mbedtls/base64.h>
#include <mbedtls/md5.h>

#include "tools/support/temp_dir.h"

using namespace quarn::rtmp_test;
namespace support = quarn::support;

namespace {

// Captured log lines are searched for this text verbatim, so it has to stay unlike any other text
// the client logs, such as the user name, the application or the stream name.
const std::string kPassword = "s3cr3t-Pa55";

// Returns the 16 digest bytes themselves, built with an explicit length because a digest may
// contain zero bytes. The adobe checks pass them on to base64(), the llnw checks to hex().
std::string md5_raw(const std::string &text)
{
	unsigned char out[16];
	mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(text.data()), text.size(), out);
	return std::string(reinterpret_cast<char *>(out), 16);
}

// Reading the bytes as unsigned char keeps both table indexes within 0 to 15. The byte 0xC3 gives
// "c3"; as a negative char its shift would index before the table.
std::string hex(const std::string &bytes)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (unsigned char c : bytes) {
		out += digits[c >> 4];
		out += digits[c & 15];
	}
	return out;
}

// The buffer takes the encoding of up to 93 input bytes, which is 124 characters plus the
// terminating zero that mbedtls also writes. Callers pass 16-byte digests, which become 24
// characters; n leaves the terminator out.
std::string base64(const std::string &bytes)
{
	unsigned char out[128];
	size_t n = 0;
	mbedtls_base64_encode(out, sizeof(out), &n,
			      reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
	return std::string(reinterpret_cast<char *>(out), n);
}

// The query pairs after the first '?' of a text.
std::map<std::string, std::string> query_of(const std::string &text)
{
	std::map<std::string, std::string> out;
	auto q = text.find('?');
	if (q == std::string::npos)
		return out;
	std::string rest = text.substr(q + 1);
	size_t start = 0;
	// The comparison includes rest.size(), so a trailing '&' gives one last empty pair, which is
	// skipped for lack of a '='. After the last pair start becomes size + 1 and the loop ends.
	while (start <= rest.size()) {
		size_t end = rest.find('&', start);
		if (end == std::string::npos)
			end = rest.size();
		std::string pair = rest.substr(start, end - start);
		// Splitting at the first '=' leaves Base64 padding in the value: "response=ab==" yields
		// "ab==". A pair without '=' is dropped, and a repeated name keeps its last value.
		auto eq = pair.find('=');
		if (eq != std::string::npos)
			out[pair.substr(0, eq)] = pair.substr(eq + 1);
		start = end + 1;
	}
	return out;
}

// Copies by the stored length instead of looking for a terminator. An unset or zero-length string
// comes back empty.
std::string text(AmfString s)
{
	return s.len > 0 ? std::string(s.val, size_t(s.len)) : std::string();
}

// A session prepared as the output prepares one, with credentials.
struct AuthClient : PublishingClient {
	// Members, not constructor locals, so that the text handed to the link through c_str() still
	// exists when later calls use the credentials.
	std::string user, password;
	AuthClient(const std::string &server_url, std::string u, std::string p)
	    : PublishingClient(server_url, {"key"}), user(std::move(u)), password(std::move(p))
	{
		// An empty credential goes in as a null pointer, the same as one that was not configured.
		// The "need to set pubUser & pubPasswd" cases depend on this.
		r->link.pub_user = amf_string_of(user.empty() ? nullptr : user.c_str());
		r->link.pub_passwd = amf_string_of(password.empty() ? nullptr : password.c_str());
	}
	// Feeds one server refusal straight to PublisherAuth, with no connection involved. A result of
	// 1 means that the app and tcUrl were extended for another attempt. A result of 0 means there
	// is nothing further to try, either because the text names no known scheme or because the
	// login has failed.
	int auth(const std::string &description)
	{
		AmfString d{description.data(), int32_t(description.size())};
		return PublisherAuth(r.get(), d);
	}
	std::string app() const { return text(r->link.app); }
	std::string tc_url() const { return text(r->link.tc_url); }
};

// The same text has two outcomes, depending on how far the login is. With no authmod in the app
// yet, it makes the client name its user; with authmod and user already there, it means the
// credentials were refused.
const std::string kNeedAuthAdobe =
	"[ AccessManager.Reject ] : [ code=403 need auth; authmod=adobe ] : ";
const std::string kNeedAuthLlnw =
	"[ AccessManager.Reject ] : [ code=403 need auth; authmod=llnw ] : ";

// Looks for the password as a substring of single lines. An empty password would match the first
// line of any capture, so callers must not pass one.
bool password_logged(const LogCapture &log, const std::string &password)
{
	for (const auto &line : log.lines())
		if (line.text.find(password) != std::string::npos)
			return true;
	return false;
}

// Every level reaches the capture, hex dumps included.
struct VerboseLog {
	// The initialiser runs before the constructor body raises the threshold, so the destructor
	// puts back the level that was in force before.
	RTMPLogLevel saved = RTMP_LogGetThreshold();
	VerboseLog() { RTMP_LogSetThreshold(RTMP_LOGALL); }
	~VerboseLog() { RTMP_LogSetThreshold(saved); }
};

} // namespace

// The last two descriptions are near misses: one asks for authentication with an unknown authmod,
// the other gives a needauth reason with no authmod at all. Neither may touch the state, extend
// the app or log a line, since these are ordinary connection failures and not failed logins.
TEST(PublisherAuth, DescriptionsWithoutASchemeChangeNothing)
{
	for (const char *description :
	     {"", "Connection failed: application rejected", "code=403 need auth; authmod=other",
	      "?reason=needauth&user=u&nonce=1"}) {
		AuthClient client("rtmp://host/live", "bob", kPassword);
		LogCapture log;
		EXPECT_EQ(client.auth(description), 0) << description;
		EXPECT_EQ(client->link.auth_state, 0);
		EXPECT_EQ(client.app(), "live");
		EXPECT_TRUE(log.lines().empty()) << log.dump();
	}
}

// The same query must end up on both the app and the tcUrl, because the next connection sends
// both. For adobe, "live" becomes "live?authmod=adobe&user=bob", and the tcUrl keeps its port in
// front of it.
TEST(PublisherAuth, FirstRefusalNamesTheUser)
{
	for (const auto &[description, scheme] : {std::pair{kNeedAuthAdobe, std::string("adobe")},
						  std::pair{kNeedAuthLlnw, std::string("llnw")}}) {
		VerboseLog verbose;
		LogCapture log;
		AuthClient client("rtmp://host:1935/live", "bob", kPassword);
		EXPECT_EQ(client.auth(description), 1);
		EXPECT_EQ(client.app(), "live?authmod=" + scheme + "&user=bob");
		EXPECT_EQ(client.tc_url(), "rtmp://host:1935/live?authmod=" + scheme + "&user=bob");
		// An exact comparison, so it also proves that no response has been recorded and that final
		// cleanup is not yet due; the login has to survive the coming reconnect.
		EXPECT_EQ(client->link.auth_state, RTMP_AUTH_USER_NAMED | RTMP_AUTH_OWNS_URL_TEXTS);
		EXPECT_TRUE(log.contains(RTMP_LOGDEBUG, "PublisherAuth, pubToken1: ?authmod=" +
								scheme + "&user=bob"))
			<< log.dump();
		EXPECT_TRUE(log.contains(RTMP_LOGDEBUG,
					 "PublisherAuth, new app: live?authmod=" + scheme +
						 "&user=bob tcUrl: rtmp://host:1935/live?authmod=" +
						 scheme + "&user=bob playpath: key"))
			<< log.dump();
		EXPECT_FALSE(password_logged(log, kPassword));
	}
}

// Each row ends the login in a single call. The rows with an app_query start as if the user had
// already been named, which makes a plain "need auth" a rejection of the credentials. The rest
// start from a bare app and fail on missing credentials, on the reason given, or on a
// 300-character nonce against the bound of 256.
TEST(PublisherAuth, RefusalsLogTheirLineAndMarkTheFinalCleanup)
{
	struct Case {
		const char *app_query; // already appended to the app
		std::string user, password, description, line;
	} cases[] = {
		{"?authmod=adobe&user=bob", "bob", kPassword, kNeedAuthAdobe,
		 "PublisherAuth, wrong pubUser & pubPasswd for publisher auth"},
		{"?authmod=llnw&user=bob", "bob", kPassword, kNeedAuthLlnw,
		 "PublisherAuth, wrong pubUser & pubPasswd for publisher auth"},
		{"", "", kPassword, kNeedAuthAdobe,
		 "PublisherAuth, need to set pubUser & pubPasswd for publisher auth"},
		{"", "bob", "", kNeedAuthLlnw,
		 "PublisherAuth, need to set pubUser & pubPasswd for publisher auth"},
		{"", "bob", kPassword,
		 "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=authfailed",
		 "PublisherAuth, Authentication failed: wrong password"},
		{"", "bob", kPassword,
		 "[ AccessManager.Reject ] : [ authmod=llnw ] : ?reason=authfail",
		 "PublisherAuth, Authentication failed"},
		{"", "bob", kPassword,
		 "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=nosuchuser",
		 "PublisherAuth, Authentication failed: no such user"},
		{"", "bob", kPassword,
		 "[ AccessManager.Reject ] : [ authmod=llnw ] : ?reason=nosuchuser",
		 "PublisherAuth, Authentication failed: no such user"},
		{"", "bob", kPassword, "[ authmod=adobe ] : ?reason=bogus",
		 "PublisherAuth, Authentication failed: unknown auth mode: [ authmod=adobe ] : "
		 "?reason=bogus"},
		// A value the client would have to echo back beyond its bound.
		{"", "bob", kPassword,
		 "[ authmod=llnw ] : ?reason=needauth&user=bob&nonce=" + std::string(300, 'n'),
		 "PublisherAuth, Authentication failed: challenge values longer than 256 "
		 "characters"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.description);
		LogCapture log;
		AuthClient client(std::string("rtmp://host/live") + c.app_query, c.user,
				  c.password);
		// Taken before the call so that the check at the end can show that a refused login appends
		// nothing, not even the user name.
		std::string app = client.app();
		EXPECT_EQ(client.auth(c.description), 0);
		EXPECT_TRUE(log.contains(RTMP_LOGERROR, c.line)) << log.dump();
		// The flag tells the next close that no further login connection follows, so it may
		// release what was kept between connections.
		EXPECT_TRUE(client->link.auth_state & RTMP_AUTH_FINAL_CLEANUP);
		EXPECT_EQ(client.app(), app);
	}
}

// The adobe response: b64(md5(b64(md5(user salt password)) (opaque or
// challenge) challenge2)), with challenge2 the client's own.
TEST(PublisherAuth, AdobeChallengeResponse)
{
	// With an opaque value the client hashes that in place of the challenge; without one it hashes
	// the challenge. The two runs cover both choices.
	struct Case {
		bool with_opaque;
	} cases[] = {{true}, {false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.with_opaque ? "opaque" : "no opaque");
		VerboseLog verbose;
		LogCapture log;
		AuthClient client("rtmp://host/live", "bob", kPassword);
		// The user has to be named before a challenge can be answered: the response is appended to
		// the query that this call puts on the app.
		ASSERT_EQ(client.auth(kNeedAuthAdobe), 1);
		std::string challenge_text = "[ AccessManager.Reject ] : [ authmod=adobe ] : "
					     "?reason=needauth&user=bob&salt=S4lt&challenge=Ch4l";
		if (c.with_opaque)
			challenge_text += "&opaque=0p4q";
		ASSERT_EQ(client.auth(challenge_text), 1);

		auto query = query_of(client.app());
		EXPECT_EQ(client.app().rfind("live?authmod=adobe&user=bob&challenge=", 0), 0u)
			<< client.app();
		// The client picks this value itself, so the expected response can only be computed after
		// reading it back from the query.
		std::string challenge2 = query["challenge"];
		ASSERT_EQ(challenge2.size(), 8u);
		// The inner digest is encoded before it is hashed again: 16 raw bytes become 24 Base64
		// characters, and the outer MD5 runs over those characters, not over the raw bytes.
		std::string hash1 = base64(md5_raw("bobS4lt" + kPassword));
		std::string expected =
			base64(md5_raw(hash1 + (c.with_opaque ? "0p4q" : "Ch4l") + challenge2));
		EXPECT_EQ(query["response"], expected);
		EXPECT_EQ(query["opaque"], c.with_opaque ? "0p4q" : "");
		// Reading query["opaque"] above created that entry if the app had none. The maps therefore
		// match only if the tcUrl carries the opaque key too, with an empty value in the run
		// without one.
		EXPECT_EQ(query_of(client.tc_url()), query);
		EXPECT_EQ(client->link.auth_state, RTMP_AUTH_USER_NAMED | RTMP_AUTH_RESPONSE_SENT |
							   RTMP_AUTH_OWNS_URL_TEXTS |
							   RTMP_AUTH_RESPONSE_ROUND);

		EXPECT_TRUE(
			log.contains(RTMP_LOGDEBUG, "PublisherAuth, par:\"salt\" = val:\"S4lt\""))
			<< log.dump();
		// Eight asterisks stand for a password of eleven characters, so the logged line does not
		// give away its length either.
		EXPECT_TRUE(log.contains(RTMP_LOGDEBUG, "PublisherAuth, md5(bobS4lt********) =>"));
		EXPECT_TRUE(log.contains(RTMP_LOGDEBUG, "PublisherAuth, b64(md5_1) = " + hash1));
		EXPECT_TRUE(log.contains(RTMP_LOGDEBUG,
					 "PublisherAuth, pubToken2: &challenge=" + challenge2));
		EXPECT_FALSE(password_logged(log, kPassword)) << log.dump();

		// Challenged again after answering: the login ends.
		EXPECT_EQ(client.auth(challenge_text), 0);
		EXPECT_TRUE(client->link.auth_state & RTMP_AUTH_FINAL_CLEANUP);
	}
}

// The llnw response: md5(md5(user:live:password):nonce:nc:cnonce:auth:
// md5(publish:/APP)), hex, where APP is the app up to '?' with
// "/_definst_" when it names no instance.
TEST(PublisherAuth, LlnwDigestOverTheApplicationPath)
{
	// The path loses everything from '?' on, and then gains "/_definst_" if no instance follows
	// the application. So "live?authmod=llnw&user=bob" hashes as "publish:/live/_definst_", while
	// "live/inst?x=1" hashes as "publish:/live/inst".
	struct Case {
		const char *url;
		bool name_user_first; // as in a login: the app then carries the query
		const char *hashed_path;
	} cases[] = {
		{"rtmp://host/live", true, "publish:/live/_definst_"},
		{"rtmp://host/live/inst", true, "publish:/live/inst"},
		{"rtmp://host/live?authmod=llnw&user=bob", false, "publish:/live/_definst_"},
		{"rtmp://host/live/inst?x=1", true, "publish:/live/inst"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		VerboseLog verbose;
		LogCapture log;
		AuthClient client(c.url, "bob", kPassword);
		// The row that skips this step has authmod and user in its URL already, so the challenge
		// can be answered at once.
		if (c.name_user_first) {
			ASSERT_EQ(client.auth(kNeedAuthLlnw), 1);
		}
		ASSERT_EQ(client.auth("[ AccessManager.Reject ] : [ authmod=llnw ] : "
				      "?reason=needauth&user=bob&nonce=n0nc3"),
			  1);
		auto query = query_of(client.app());
		EXPECT_EQ(query["nonce"], "n0nc3");
		EXPECT_EQ(query["nc"], "00000001");
		std::string cnonce = query["cnonce"];
		ASSERT_EQ(cnonce.size(), 8u);
		EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);

		// The middle part stays "live" even for live/inst; the instance enters the response
		// through hash2 alone. Both inner digests go into the outer hash as 32 lowercase hex
		// characters, unlike the Base64 of the adobe scheme.
		std::string hash1 = hex(md5_raw("bob:live:" + kPassword));
		std::string hash2 = hex(md5_raw(c.hashed_path));
		std::string expected =
			hex(md5_raw(hash1 + ":n0nc3:00000001:" + cnonce + ":auth:" + hash2));
		EXPECT_EQ(query["response"], expected);
		EXPECT_TRUE(log.contains(RTMP_LOGDEBUG, std::string("PublisherAuth, md5(") +
								c.hashed_path + ") =>"))
			<< log.dump();
		EXPECT_TRUE(
			log.contains(RTMP_LOGDEBUG, "PublisherAuth, md5(bob:live:********) =>"));
		EXPECT_FALSE(password_logged(log, kPassword)) << log.dump();
	}
}

// A new client is needed per round, as a second challenge to the same one ends its login. The set
// drops duplicates, so a repeated value shows as a size below 8. With eight random hex digits, a
// chance repeat among eight values is about 28 in 2^32.
TEST(PublisherAuth, ClientChallengesAreFresh)
{
	std::set<std::string> seen;
	for (int i = 0; i < 8; i++) {
		AuthClient client("rtmp://host/live", "bob", kPassword);
		ASSERT_EQ(client.auth(kNeedAuthLlnw), 1);
		ASSERT_EQ(client.auth("[ authmod=llnw ] : ?reason=needauth&user=bob&nonce=n"), 1);
		seen.insert(query_of(client.app())["cnonce"]);
	}
	EXPECT_EQ(seen.size(), 8u);
}

// ---- logins against the test server ----

namespace {

// The fixture owns the directory while the test body owns the server, so the server is gone before
// its users file is deleted.
class ServerLogin : public ::testing::Test {
protected:
	// A server that knows bob with kPassword, the password in a file.
	std::unique_ptr<support::RtmpTestServer> start(const std::string &scheme,
						       std::vector<std::string> extra = {})
	{
		// The temporary stream is closed at the end of this statement, so the file is complete
		// before the server that reads it starts.
		std::ofstream(dir / "users") << "bob:" << kPassword << "\n";
		std::vector<std::string> flags = {"--auth", scheme, "--users-file",
						  (dir / "users").string()};
		flags.insert(flags.end(), extra.begin(), extra.end());
		return std::make_unique<support::RtmpTestServer>(flags);
	}
	support::TempDir dir{"quarn-auth"};
};

} // namespace

// RTMP_Connect makes the first connection; the two refusals arrive while RTMP_AwaitStreamStart
// waits, and it reconnects inside that one call. The first connection is told to authenticate, the
// second names the user and gets the challenge, and the third carries the response.
TEST_F(ServerLogin, ThreeConnectionLoginPublishes)
{
	struct Case {
		const char *scheme;
		const char *url_scheme;
		std::vector<std::string> extra;
		const char *app;
	} cases[] = {
		{"adobe", "rtmp", {}, "live"},
		{"llnw", "rtmp", {}, "live"},
		{"llnw", "rtmp", {}, "live/inst"},
		{"adobe", "rtmp", {"--auth-fault", "no-opaque"}, "live"},
		// Every connection of the login is encrypted, each with its own
		// key exchange.
		{"llnw", "rtmpe", {}, "live"},
		{"adobe", "rtmpt", {}, "live"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.scheme) + " " + c.url_scheme + " " + c.app);
		auto server = start(c.scheme, c.extra);
		auto track = sample_track(9);
		VerboseLog verbose;
		LogCapture log;
		{
			AuthClient client(server->url(c.app, c.url_scheme), "bob", kPassword);
			ASSERT_TRUE(RTMP_Connect(client.get()));
			ASSERT_TRUE(RTMP_AwaitStreamStart(client.get())) << log.dump();
			// Success sets the flag as well: once the stream has started, the next close is the
			// last one and may release the login's texts.
			EXPECT_TRUE(client->link.auth_state & RTMP_AUTH_FINAL_CLEANUP);
			write_track(client.get(), track);
			RTMP_CloseSession(client.get());
			ASSERT_TRUE(server->wait_unpublished("key"));
		}
		expect_recorded(*server, "key", track);
		auto steps = events_with(*server, {"\"event\": \"auth\""});
		ASSERT_EQ(steps.size(), 3u);
		EXPECT_NE(steps[0].find("\"step\": \"need-auth\""), std::string::npos);
		EXPECT_NE(steps[1].find("\"step\": \"challenge\""), std::string::npos);
		EXPECT_NE(steps[2].find("\"step\": \"accepted\""), std::string::npos);
		// One TCP connection per login step.
		EXPECT_EQ(events_with(*server, {"\"event\": \"accept\""}).size(), 3u);
		EXPECT_FALSE(password_logged(log, kPassword));
		// The two refusals on the way are part of a normal login, so they must not appear at error
		// level.
		EXPECT_FALSE(log.contains(RTMP_LOGERROR, "PublisherAuth")) << log.dump();
	}
}

// The wrong password and the unknown user are turned down by the server after the full exchange.
// The empty credentials fail in the client at the first refusal. The repeat-need-auth fault asks
// again after the user was named, which the client takes as wrong credentials.
TEST_F(ServerLogin, RefusedLogins)
{
	struct Case {
		const char *scheme;
		std::vector<std::string> extra;
		std::string user, password;
		const char *line;
	} cases[] = {
		{"adobe",
		 {},
		 "bob",
		 "Wr0ng-pw-9",
		 "PublisherAuth, Authentication failed: wrong password"},
		{"llnw", {}, "bob", "Wr0ng-pw-9", "PublisherAuth, Authentication failed"},
		{"adobe",
		 {},
		 "eve",
		 kPassword,
		 "PublisherAuth, Authentication failed: no such user"},
		{"llnw",
		 {},
		 "eve",
		 kPassword,
		 "PublisherAuth, Authentication failed: no such user"},
		{"adobe",
		 {},
		 "",
		 "",
		 "PublisherAuth, need to set pubUser & pubPasswd for publisher auth"},
		{"llnw",
		 {"--auth-fault", "repeat-need-auth"},
		 "bob",
		 kPassword,
		 "PublisherAuth, wrong pubUser & pubPasswd for publisher auth"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.scheme) + " " + c.line);
		auto server = start(c.scheme, c.extra);
		VerboseLog verbose;
		LogCapture log;
		AuthClient client(server->url("live"), c.user, c.password);
		// Connecting succeeds even for a login that is going to fail, because the refusal comes as
		// a reply read later, in RTMP_AwaitStreamStart.
		ASSERT_TRUE(RTMP_Connect(client.get()));
		EXPECT_FALSE(RTMP_AwaitStreamStart(client.get()));
		EXPECT_FALSE(RTMP_SocketOpen(client.get()));
		EXPECT_TRUE(log.contains(RTMP_LOGERROR, c.line)) << log.dump();
		// The final close released the stream names and the owned texts.
		EXPECT_EQ(client->link.stream_count, 0);
		EXPECT_FALSE(client->link.auth_state & RTMP_AUTH_OWNS_URL_TEXTS);
		// A search for an empty password would succeed on any line, so the row without credentials
		// skips this check.
		if (!c.password.empty()) {
			EXPECT_FALSE(password_logged(log, c.password)) << log.dump();
		}
		EXPECT_TRUE(events_with(*server, {"\"event\": \"publish\""}).empty());
	}
}
