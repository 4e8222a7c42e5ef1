// Server URLs and stream names: what RTMP_ApplyURL and RTMP_NormalizePlaypath
// make of the texts users type.
#include <gtest/gtest.h>

#include <string>

#include <util/bmem.h>

#include "tests/support/log_capture.h"
#include "rtmp_session.h"

namespace {

// Reads by length, not up to a terminator, and leaves val alone when the length is 0, so an empty
// string may have a null val.
std::string text(const AmfString &s)
{
	return s.len ? std::string(s.val, static_cast<size_t>(s.len)) : std::string();
}

// One URL and the link it should give. When ok is false, only the result and the warning are
// checked.
struct UrlCase {
	const char *url;
	bool ok;
	int32_t protocol;
	const char *host;
	uint16_t port;
	const char *app;
	const char *tc_url;
	const char *warning; // a line the client must log, or null
};

class ApplyUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ApplyUrl, FillsTheLink)
{
	const UrlCase &c = GetParam();
	// The capture has to exist before the URL is applied, because the warnings are logged during
	// that call.
	quarn::test::LogCapture log;
	RTMPSession session;
	RTMP_SessionInit(&session);

	ASSERT_EQ(RTMP_ApplyURL(&session, c.url), c.ok) << c.url;
	if (c.ok) {
		EXPECT_EQ(session.link.protocol, c.protocol);
		EXPECT_EQ(text(session.link.hostname), c.host);
		EXPECT_EQ(session.link.port, c.port);
		EXPECT_EQ(text(session.link.app), c.app);
		EXPECT_EQ(text(session.link.tc_url), c.tc_url);
	}
	// Checked apart from ok, since some URLs are accepted with a warning: port 70000 is reported,
	// yet the call succeeds.
	if (c.warning) {
		EXPECT_TRUE(log.contains(c.warning)) << log.all();
	}
	RTMP_TLS_Release(&session);
}

// The protocol numbers are bits: rtmpt 1, rtmpe 2 and rtmps 4, so rtmpte is 3 and rtmpts 5. The
// default port is 443 with bit 4, otherwise 80 with bit 1, otherwise 1935. Port 70000 falls back
// to 1935, but tc_url keeps it as typed. A slash after the app is dropped from tc_url, while one
// with no app behind it stays.
INSTANTIATE_TEST_SUITE_P(
	Forms, ApplyUrl,
	::testing::Values(UrlCase{"rtmp://live.example.com/app", true, 0, "live.example.com", 1935,
				  "app", "rtmp://live.example.com/app", nullptr},
			  UrlCase{"RTMPS://Host/app/", true, 4, "Host", 443, "app",
				  "RTMPS://Host/app", nullptr},
			  UrlCase{"rtmp://[::1]:1936/live", true, 0, "[::1]", 1936, "live",
				  "rtmp://[::1]:1936/live", nullptr},
			  UrlCase{"rtmp://host:70000/live", true, 0, "host", 1935, "live",
				  "rtmp://host:70000/live", "Invalid port number!"},
			  UrlCase{"ftp://host/app", true, 0, "host", 1935, "app", "ftp://host/app",
				  "Unknown protocol!\n"},
			  UrlCase{"rtmp://host", true, 0, "host", 1935, "", "rtmp://host",
				  "No application or playpath in URL!"},
			  UrlCase{"rtmpt://host/app", true, 1, "host", 80, "app",
				  "rtmpt://host/app", nullptr},
			  UrlCase{"rtmpe://host/app", true, 2, "host", 1935, "app",
				  "rtmpe://host/app", nullptr},
			  UrlCase{"rtmpte://host/app", true, 3, "host", 80, "app",
				  "rtmpte://host/app", nullptr},
			  UrlCase{"rtmpts://host/app", true, 5, "host", 443, "app",
				  "rtmpts://host/app", nullptr},
			  UrlCase{"rtmfp://host/app", true, 8, "host", 1935, "app",
				  "rtmfp://host/app", nullptr},
			  UrlCase{"rtmp://host:1940/app/inst/", true, 0, "host", 1940, "app/inst",
				  "rtmp://host:1940/app/inst", nullptr},
			  UrlCase{"rtmps://host:8443/", true, 4, "host", 8443, "",
				  "rtmps://host:8443/", nullptr},
			  UrlCase{"host/app", false, 0, "", 0, "", "", "RTMP URL: No :// in url!"},
			  UrlCase{"rtmp://", false, 0, "", 0, "", "", "No hostname in URL!"}));

TEST(ApplyUrlLimits, HostLongerThan255IsLeftEmpty)
{
	quarn::test::LogCapture log;
	std::string url = "rtmp://" + std::string(256, 'h') + "/app";
	RTMPSession session;
	RTMP_SessionInit(&session);
	// An overlong host does not fail the call: the host stays empty and the app is still parsed.
	// The second URL shows that 255 is the last length kept.
	ASSERT_TRUE(RTMP_ApplyURL(&session, url.c_str()));
	EXPECT_EQ(session.link.hostname.len, 0);
	EXPECT_EQ(text(session.link.app), "app");
	EXPECT_TRUE(log.contains("Hostname exceeds 255 characters!"));

	std::string exact = "rtmp://" + std::string(255, 'h') + "/app";
	// Clears the first URL's link, so the values checked next come from the second URL alone.
	RTMP_ResetLink(&session);
	ASSERT_TRUE(RTMP_ApplyURL(&session, exact.c_str()));
	EXPECT_EQ(session.link.hostname.len, 255);
	RTMP_TLS_Release(&session);
}

struct NameCase {
	const char *in;
	const char *out;
};

class NormalizePlaypath : public ::testing::TestWithParam<NameCase> {};

TEST_P(NormalizePlaypath, GivesTheWireName)
{
	const NameCase &c = GetParam();
	AmfString out = RTMP_NormalizePlaypath(amf_string_of(c.in));
	EXPECT_EQ(text(out), c.out) << c.in;
	// The caller owns the returned text and frees it with bfree; the cast is needed because val
	// points to const. The comparison above works on a copy made by text().
	bfree(const_cast<char *>(out.val));
}

// An slist value ends at the '&' and is then treated like a typed name, so b.mp4 becomes mp4:b. A
// name that already has its prefix keeps its extension, and a query survives the removal of one:
// clip.mp4?x=1 gives mp4:clip?x=1. Incomplete or non-hex escapes such as 100% and 50%zz stay as
// they are.
INSTANTIATE_TEST_SUITE_P(
	Names, NormalizePlaypath,
	::testing::Values(
		NameCase{"name.flv", "name"}, NameCase{"?slist=a.flv&x", "a.flv"},
		NameCase{"?slist=b.mp4", "mp4:b"}, NameCase{"mp4:clip.mp4", "mp4:clip.mp4"},
		NameCase{"clip.mp4?x=1", "mp4:clip?x=1"}, NameCase{"clip.f4v", "mp4:clip"},
		NameCase{"song.mp3", "mp3:song"}, NameCase{"mp3:song.mp3", "mp3:song.mp3"},
		NameCase{"%41bc", "Abc"}, NameCase{"a%2Fb", "a/b"}, NameCase{"100%", "100%"},
		NameCase{"50%zz", "50%zz"}, NameCase{"live_key?token=abc", "live_key?token=abc"},
		NameCase{".flv", ""}, NameCase{"flv", "flv"}, NameCase{"", ""}));

TEST(AppendStream, KeepsEightNamesAndRefusesMore)
{
	quarn::test::LogCapture log;
	RTMPSession session;
	RTMP_SessionInit(&session);
	// Names track0 to track7 fill the list and track8 is refused with a log line. Each temporary
	// string dies at the end of its statement, so the session must hold its own copy for the name
	// check below to work.
	for (int i = 0; i < 9; i++)
		RTMP_AppendStream(&session, ("track" + std::to_string(i)).c_str());
	EXPECT_EQ(session.link.stream_count, 8);
	EXPECT_EQ(text(session.link.streams[7].name), "track7");
	EXPECT_EQ(session.link.streams[7].id, -1);
	EXPECT_TRUE(log.contains("track8"));

	RTMP_AppendStream(&session, nullptr);
	RTMP_ResetLink(&session);
	EXPECT_EQ(session.link.stream_count, 0);
	RTMP_TLS_Release(&session);
}

TEST(SessionInit, StartsWithTheClientDefaults)
{
	RTMPSession session;
	RTMP_SessionInit(&session);
	EXPECT_EQ(session.in_chunk_size, 128);
	EXPECT_EQ(session.out_chunk_size, 128);
	EXPECT_EQ(session.server_bw, 2500000);
	EXPECT_EQ(session.client_bw, 2500000);
	EXPECT_EQ(session.client_bw_limit, 2);
	EXPECT_EQ(session.send_chunk_size_info, 1);
	EXPECT_EQ(session.link.timeout, 30);
	EXPECT_EQ(session.sock_buf.socket, INVALID_SOCKET);
	// RTMP_SessionInit allocates the TLS state, which is why the tests here end with
	// RTMP_TLS_Release.
	ASSERT_NE(session.tls, nullptr);
	RTMP_SetPublishMode(&session);
	// Masking with the write bit leaves any other protocol bits out of the check.
	EXPECT_EQ(session.link.protocol & RTMP_FEATURE_WRITE, RTMP_FEATURE_WRITE);
	RTMP_TLS_Release(&session);
	// The release also resets the pointer, so the repeated call starts from null.
	EXPECT_EQ(session.tls, nullptr);
	RTMP_TLS_Release(&session); // a second release is harmless
}

} // namespace
