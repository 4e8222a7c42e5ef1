// The "bind_ip" setting and the interface line: what the server sees as the
// client's address, and what the output logs.
#include "tests/support/stream_fixture.h"

#include "tests/support/blog_capture.h"
#include "tests/support/http_hook.h"

namespace {

auto *env = quarn::test::install_host_environment({});

using quarn::test::StreamOptions;
using quarn::test::StreamTest;
namespace support = quarn::support;

struct BindCase {
	const char *bind_ip;
	const char *server_sees; // the client address nginx reports
	const char *line;        // a line the output logs, or null
};

class BindTest : public StreamTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(BindTest, ConnectsFromTheChosenAddress)
{
	const BindCase &c = GetParam();
	support::HttpHook hook;
	support::NginxRtmp nginx(support::NginxRtmpOptions{.on_publish_url = hook.url()});
	quarn::test::BlogCapture log;
	std::string bind = c.bind_ip;
	ASSERT_TRUE(create(StreamOptions{
		.url = nginx.url(), .key = "bound", .output_settings = [bind](obs_data_t *s) {
			obs_data_set_string(s, "bind_ip", bind.c_str());
		}}));
	ASSERT_TRUE(start_streaming()) << log.all();
	ASSERT_TRUE(hook.wait_for_calls(1, std::chrono::seconds(5)));
	EXPECT_EQ(hook.calls()[0].field("addr"), c.server_sees);
	if (c.line) {
		EXPECT_TRUE(log.contains(c.line)) << log.all();
	}
	// The connection from 127.x.x.x goes over the loopback interface.
	EXPECT_TRUE(log.contains("Interface: lo (type 24, 0 mbps)")) << log.all();
	EXPECT_EQ(stream_for(std::chrono::milliseconds(300)), OBS_OUTPUT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
	Addresses, BindTest,
	::testing::Values(BindCase{"127.0.0.2", "127.0.0.2", "Binding to IPv4"},
			  BindCase{"default", "127.0.0.1", nullptr},
			  BindCase{"", "127.0.0.1", nullptr},
			  // Not the keyword: parsed as an address, which fails, so the
			  // connection is not bound.
			  BindCase{"Default", "127.0.0.1",
				   "[net if] Could not parse address, error code: 10022"}));

TEST_F(StreamTest, BindAddressOfTheWrongFamilyFindsNoServerAddress)
{
	quarn::test::BlogCapture log;
	ASSERT_TRUE(create(StreamOptions{.url = "rtmp://127.0.0.1:1935/live",
					 .output_settings = [](obs_data_t *s) {
						 obs_data_set_string(s, "bind_ip", "::1");
					 }}));
	ASSERT_TRUE(m_rig.start());
	int code = 0;
	ASSERT_TRUE(m_rig.wait_stopped(10000, &code));
	EXPECT_EQ(code, OBS_OUTPUT_CONNECT_FAILED);
	EXPECT_TRUE(log.contains("Binding to IPv6")) << log.all();
	EXPECT_TRUE(log.contains("Could not resolve server '127.0.0.1': no valid address found"));
	EXPECT_EQ(m_rig.last_error(),
		  "The host name was found, but has no address usable for this connection.");
}

} // namespace
