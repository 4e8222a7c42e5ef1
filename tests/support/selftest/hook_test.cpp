/*
 * Checks the HTTP hook that answers nginx's on_publish calls, first with raw requests and then
 * behind a real nginx. The raw test sends form bodies over a socket and compares status lines and
 * recorded calls. The second has ffmpeg publish a refused and an allowed name, and reads the
 * effect from ffmpeg's exit status, the hook's calls and the recordings.
 */
#include "ffmpeg_publisher.h"
#include "tests/support/http_hook.h"
#include "tools/support/nginx_rtmp.h"
#include "tools/support/ports.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using namespace quarn::support;
using namespace std::chrono_literals;
using quarn::support::selftest::publish_with_ffmpeg;

namespace {

// Sends one raw request and returns the whole answer.
std::string http_exchange(int port, const std::string &request)
{
	int fd = connect_loopback(port);
	if (fd < 0)
		return {};
	// Written in two pieces to exercise reassembly of head and body.
	size_t half = request.size() / 2;
	(void)!::send(fd, request.data(), half, MSG_NOSIGNAL);
	// Without the pause the two pieces would likely reach the server in one read.
	usleep(20000);
	(void)!::send(fd, request.data() + half, request.size() - half, MSG_NOSIGNAL);
	std::string reply;
	char buf[1024];
	ssize_t n;
	// Reads until the server closes the connection; the answer's length is not looked at.
	while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0)
		reply.append(buf, static_cast<size_t>(n));
	::close(fd);
	return reply;
}

} // namespace

TEST(HttpHookTest, ParsesFormBodiesAndAnswersPerRule)
{
	HttpHook hook;
	hook.refuse_names({"bad name"});
	// A plus stands for a space, %41 for A and %2f for a slash, while %zz is no valid escape.
	const std::string body = "call=publish&app=live&name=bad+name&extra=%41%2f%zz";
	std::string reply =
		http_exchange(hook.port(), "POST /on_publish?q=1 HTTP/1.0\r\nContent-Type: "
					   "application/x-www-form-urlencoded\r\nContent-Length: " +
						   std::to_string(body.size()) + "\r\n\r\n" + body);
	EXPECT_EQ(reply.rfind("HTTP/1.0 403", 0), 0u) << reply;
	// The lower-case header name must be recognised too; 9 is the length of name=good.
	reply = http_exchange(hook.port(),
			      "POST /x HTTP/1.0\r\ncontent-length: 9\r\n\r\nname=good");
	EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << reply;

	ASSERT_TRUE(hook.wait_for_calls(2, 1s));
	auto calls = hook.calls();
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0].method, "POST");
	EXPECT_EQ(calls[0].path, "/on_publish");
	EXPECT_EQ(calls[0].query, "q=1");
	EXPECT_EQ(calls[0].call(), "publish");
	EXPECT_EQ(calls[0].name(), "bad name");
	EXPECT_EQ(calls[0].field("extra"), "A/%zz"); // a bad escape stays as it is
	EXPECT_EQ(calls[0].field("q"), "1");
	EXPECT_EQ(calls[0].status, 403);
	EXPECT_EQ(calls[1].name(), "good");
	EXPECT_EQ(calls[1].status, 200);
}

TEST(HttpHookTest, RefusedPublishIsRefusedByNginxAndArgumentsReachTheHook)
{
	HttpHook hook;
	hook.refuse_names({"denied"});
	NginxRtmpOptions o;
	o.on_publish_url = hook.url();
	// The hook comes first: nginx needs its URL, and reverse destruction then takes nginx down
	// before it.
	NginxRtmp nginx(o);

	CommandResult refused = publish_with_ffmpeg(nginx.url() + "/denied", 1);
	EXPECT_NE(refused.status, 0) << "ffmpeg published a refused name";
	CommandResult allowed = publish_with_ffmpeg(nginx.url() + "/allowed?token=abc", 1);
	EXPECT_EQ(allowed.status, 0) << allowed.err;
	nginx.stop();

	auto calls = hook.calls();
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0].call(), "publish");
	EXPECT_EQ(calls[0].name(), "denied");
	EXPECT_EQ(calls[0].field("app"), "live");
	EXPECT_EQ(calls[0].status, 403);
	EXPECT_EQ(calls[1].name(), "allowed");
	EXPECT_EQ(calls[1].field("token"), "abc");
	EXPECT_EQ(calls[1].status, 200);
	EXPECT_EQ(nginx.recording_names(), std::vector<std::string>{"allowed"});
}
