// quarn-publish on Linux: its command line and file errors, a refused
// connection, and a file published in real time on both send paths through
// a link held below the stream's bitrate, in a network of the test's own:
// the server records exactly the tags of the file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/test_flv.h"
#include "tools/support/files.h"
#include "tools/support/ports.h"
#include "tools/support/rtmp_test_server.h"
#include "tools/support/subprocess.h"
#include "tools/support/temp_dir.h"
#include "tools/throttle-proxy/throttle_proxy.h"

using namespace quarn::support;

namespace {

// Runs during static initialisation, before main and so before any test starts a server or proxy.
// The result is kept because the tests run either way; the slow-link test only prints a note when
// it is false.
const bool entered_test_network = quarn::test::enter_test_network();

std::string publish_binary()
{
	// QUARN_BUILD_DIR must be set in the environment, since a std::string cannot be built from a
	// null pointer.
	return std::string(std::getenv("QUARN_BUILD_DIR")) + "/bin/quarn-publish";
}

CommandResult publish(const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {publish_binary()};
	argv.insert(argv.end(), args.begin(), args.end());
	return run_command(argv, std::chrono::seconds(60));
}

// The file's tags, after its header and first trailer.
std::vector<uint8_t> tags_of(const std::vector<uint8_t> &flv)
{
	// Bytes 5 to 8 hold the header's length, high byte first: 0, 0, 0, 9 gives 9, and with the
	// 4-byte trailer the tags start at offset 13. Nothing is checked here, so the caller must pass
	// at least that many bytes.
	size_t header = (size_t(flv[5]) << 24) | (size_t(flv[6]) << 16) | (size_t(flv[7]) << 8) |
			flv[8];
	return std::vector<uint8_t>(flv.begin() + (long)(header + 4), flv.end());
}

} // namespace

TEST(Publish, CommandLineAndFileErrors)
{
	TempDir dir("quarn-publish");
	write_file(dir / "text.flv", "not a video\n");
	// A whole 9-byte header and its zero trailer, then only the first four bytes of a video tag
	// (type 9) that announces 50 bytes of data. The file thus passes as FLV and fails inside its
	// first tag.
	std::vector<uint8_t> cut = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0, 9, 0, 0, 50};
	write_file(dir / "cut.flv", std::string(cut.begin(), cut.end()));

	const struct {
		std::vector<std::string> args;
		std::string says;
	} cases[] = {
		{{}, "usage: quarn-publish"},
		{{"--url", "rtmp://127.0.0.1/live", "--key", "k"}, "a file are needed"},
		{{"--url", "rtmp://127.0.0.1/live", "--key", "k", "--bogus", "x.flv"},
		 "unknown option --bogus"},
		{{"--url", "rtmp://127.0.0.1/live", "--key", "k", (dir / "none.flv").string()},
		 "cannot open"},
		{{"--url", "rtmp://127.0.0.1/live", "--key", "k", (dir / "text.flv").string()},
		 "is not an FLV file"},
		{{"--url", "rtmp://127.0.0.1/live", "--key", "k", (dir / "cut.flv").string()},
		 "cut off"},
	};
	for (const auto &c : cases) {
		CommandResult r = publish(c.args);
		EXPECT_EQ(r.status, 2) << c.says;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
	}
}

TEST(Publish, RefusedConnectionEndsWithItsStopCode)
{
	TempDir dir("quarn-publish");
	quarn::test::TestFlvOptions options;
	options.seconds = 0.5;
	quarn::test::write_test_flv(dir / "in.flv", options);
	int port = free_loopback_port();
	CommandResult r = publish({"--url", "rtmp://127.0.0.1:" + std::to_string(port) + "/live",
				   "--key", "k", (dir / "in.flv").string()});
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	EXPECT_NE(r.out.find("stop code -2 (connect failed)"), std::string::npos) << r.out;
	// 10061 is Winsock's WSAECONNREFUSED, expected on Linux as well.
	EXPECT_NE(r.out.find("(10061)"), std::string::npos) << r.out;
}

TEST(Publish, BothSendPathsThroughASlowLinkRecordTheFileExactly)
{
	if (!entered_test_network)
		std::printf("note: %s\n", quarn::test::private_netns_error().c_str());
	TempDir dir("quarn-publish");
	quarn::test::TestFlvOptions options;
	options.seconds = 2;
	options.video_kbps = 2500;
	quarn::test::write_test_flv(dir / "in.flv", options);
	const std::vector<uint8_t> file = read_binary_file(dir / "in.flv");
	// The file's average rate over its 2 seconds, cut to 60 %: 625,000 bytes would give 187,500
	// bytes per second, so sending takes about 3.3 s. The divisor must follow options.seconds.
	const uint64_t bytes_per_second = uint64_t(file.size()) / 2 * 60 / 100;

	RtmpTestServer server;
	for (bool socket_loop : {false, true}) {
		SCOPED_TRACE(socket_loop ? "socket loop" : "plain send path");
		ThrottleProxy proxy(server.port());
		proxy.set_bandwidth(Direction::to_server, bytes_per_second);
		// Both rounds share one server, so each needs its own key to get its own recording.
		const std::string key = socket_loop ? "loop" : "plain";
		std::vector<std::string> args = {
			"--url", "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live", "--key",
			key};
		if (socket_loop)
			args.push_back("--new-socket-loop");
		args.push_back((dir / "in.flv").string());
		CommandResult r = publish(args);
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_NE(r.out.find("stop code 0 (success)"), std::string::npos) << r.out;
		// The recording is read only after the server has seen the stream end; earlier it could
		// still lack its last tags.
		ASSERT_TRUE(server.wait_unpublished(key, std::chrono::seconds(10)));
		std::vector<uint8_t> recorded = read_binary_file(server.recording(key));
		// Guards tags_of, which indexes the header unchecked; 13 bytes would be a header and
		// trailer without tags.
		ASSERT_GT(recorded.size(), 13u);
		EXPECT_TRUE(tags_of(recorded) == tags_of(file))
			<< "recorded " << recorded.size() << " bytes of " << file.size();
	}
}
