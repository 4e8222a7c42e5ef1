// Interrupting quarn-stream: Ctrl-C at a terminal (SIGINT to the whole
// foreground process group) stops gracefully and keeps the private display
// alive; a second one stops at once; a connection attempt to a server that
// accepts and never answers ends with the connect time-out, and an output
// that does not end even after a second interrupt still lets the program
// end at the third.
#include <gtest/gtest.h>

#include "streamer_process.h"
#include "tools/support/nginx_rtmp.h"
#include "tools/support/ports.h"
#include "tools/throttle-proxy/throttle_proxy.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <functional>
#include <unistd.h>

using quarn::stream_test::Streamer;
using quarn::stream_test::StreamerOptions;
using quarn::stream_test::wait_for_text;

namespace {

constexpr auto kStartTimeout = std::chrono::milliseconds(60000);

// What a terminal does on Ctrl-C: the signal goes to the whole foreground
// process group, which the program leads here.
void terminal_interrupt(Streamer &streamer)
{
	::kill(-streamer.process().pid(), SIGINT);
}

TEST(Interrupt, CtrlCStopsGracefullyAndTheRecordingChecksOut)
{
	struct Case {
		const char *duration;
		int status; // 130 cut short, 0 for an open-ended stream
		bool ok;
	} const cases[] = {{"60", 130, false}, {"0", 0, true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string("--duration ") + c.duration);
		// Without DISPLAY the program runs its own Xvfb, which must
		// survive the group-wide interrupt for the graceful stop.
		Streamer streamer({"--duration", c.duration},
				  StreamerOptions{.unset_env = {"DISPLAY"}});
		ASSERT_TRUE(wait_for_text(streamer.stdout_path(), "streaming to", kStartTimeout));
		std::this_thread::sleep_for(std::chrono::seconds(2));
		terminal_interrupt(streamer);
		auto r = streamer.finish(std::chrono::seconds(90));
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, c.status) << r.out << r.err;
		ASSERT_NE(r.report, nullptr) << r.out << r.err;
		const auto &report = *r.report;
		EXPECT_EQ(report.boolean("ok"), c.ok);
		EXPECT_TRUE(report.boolean("interrupted"));
		EXPECT_FALSE(report.boolean("forced_stop"));
		EXPECT_EQ(report.integer("stop_code"), 0);
		obs_data_t *video = report.recording_stream(0);
		ASSERT_NE(video, nullptr);
		EXPECT_TRUE(obs_data_get_bool(video, "ok")) << r.report_text;
		EXPECT_GE(obs_data_get_int(video, "video_frames"),
			  report.integer("frames_before_stop"));
		EXPECT_GT(obs_data_get_int(video, "video_frames"), 0);
		EXPECT_NE(r.out.find("interrupted: stopping gracefully"), std::string::npos)
			<< r.out;
	}
}

TEST(Interrupt, SecondCtrlCStopsAtOnceWhileTheQueueStillDrains)
{
	quarn::support::NginxRtmp nginx;
	// Small socket buffers, so that the queue stays in the output.
	quarn::support::ThrottleProxy proxy(quarn::support::ThrottleProxyOptions{
		.upstream_port = nginx.port(), .socket_buffer_bytes = 8192, .pipe_bytes = 8192});
	std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
	// A drop threshold of 10 s lets the queue hold seconds of video.
	Streamer streamer({"--url", url, "--key", "slow", "--duration", "60", "--bitrate", "6000",
			   "--drop-threshold-ms", "10000"});
	ASSERT_TRUE(wait_for_text(streamer.stdout_path(), "streaming to", kStartTimeout));
	// The link now carries a sixtieth of the stream. Once the sender's
	// socket buffer (up to 4 MB on loopback) is full the output's queue
	// grows, and a graceful stop would send it for its whole shutdown time.
	proxy.set_bandwidth(quarn::support::Direction::to_server, 12000);
	std::this_thread::sleep_for(std::chrono::seconds(10));
	terminal_interrupt(streamer);
	ASSERT_TRUE(wait_for_text(streamer.stdout_path(), "stopping gracefully",
				  std::chrono::seconds(10)));
	std::this_thread::sleep_for(std::chrono::seconds(2));
	ASSERT_TRUE(streamer.process().running())
		<< "the graceful stop ended before it could be cut short";
	terminal_interrupt(streamer);
	auto r = streamer.finish(std::chrono::seconds(60));
	ASSERT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 130) << r.out << r.err;
	ASSERT_NE(r.report, nullptr);
	EXPECT_TRUE(r.report->boolean("interrupted"));
	EXPECT_TRUE(r.report->boolean("forced_stop"));
	EXPECT_FALSE(r.report->boolean("output_stuck"));
	EXPECT_TRUE(r.report->boolean("started"));
	EXPECT_NE(r.out.find("interrupted again: stopping at once"), std::string::npos) << r.out;
}

// A server that completes TCP connections and then never says a word.
class SilentServer {
public:
	SilentServer() : m_fd(quarn::support::listen_loopback(0, &m_port, "silent server", 8)) {}
	~SilentServer() { close(m_fd); }
	std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live"; }

private:
	int m_port = 0;
	int m_fd = -1;
};

TEST(Interrupt, SilentServerEndsByConnectTimeoutOrThirdCtrlC)
{
	SilentServer server;
	{
		SCOPED_TRACE("connect time-out");
		Streamer streamer({"--url", server.url(), "--key", "k", "--connect-timeout", "2"});
		auto r = streamer.finish(std::chrono::seconds(90));
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 1) << r.out << r.err;
		ASSERT_NE(r.report, nullptr);
		EXPECT_FALSE(r.report->boolean("ok"));
		EXPECT_FALSE(r.report->boolean("started"));
		// The output's own waits end with the time-out: nothing is stuck.
		EXPECT_FALSE(r.report->boolean("output_stuck"));
		EXPECT_EQ(r.report->integer("stop_code"), -2);
		EXPECT_EQ(r.report->text("cause"), "no_handshake_answer");
	}
	{
		SCOPED_TRACE("three interrupts");
		Streamer streamer(
			{"--url", server.url(), "--key", "k", "--connect-timeout", "600"});
		std::this_thread::sleep_for(std::chrono::seconds(3));
		for (int i = 0; i < 3 && streamer.process().running(); i++) {
			terminal_interrupt(streamer);
			std::this_thread::sleep_for(std::chrono::milliseconds(500));
		}
		auto r = streamer.finish(std::chrono::seconds(30));
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 130) << r.out << r.err;
		EXPECT_NE(r.err.find("interrupted three times"), std::string::npos) << r.err;
	}
}

} // namespace

namespace {

// The text after `label` on its line of `text`.
std::string after(const std::string &text, const std::string &label)
{
	size_t at = text.find(label);
	if (at == std::string::npos)
		return "";
	size_t from = at + label.size();
	return text.substr(from, text.find_first_of(" ,\n", from) - from);
}

// A child of `parent` whose program is called `name`; 0 when none is.
pid_t child_named(pid_t parent, const std::string &name)
{
	for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
		std::ifstream stat_file(entry.path() / "stat");
		std::string stat;
		if (!std::getline(stat_file, stat))
			continue;
		// "pid (comm) state ppid ...": the name may hold spaces and parentheses.
		size_t open = stat.find('('), close = stat.rfind(')');
		if (open == std::string::npos || close == std::string::npos)
			continue;
		std::istringstream rest(stat.substr(close + 1));
		char state = 0;
		pid_t ppid = 0;
		rest >> state >> ppid;
		if (ppid == parent && stat.substr(open + 1, close - open - 1) == name)
			return static_cast<pid_t>(std::stol(stat.substr(0, open)));
	}
	return 0;
}

bool gone_within(std::chrono::seconds limit, const std::function<bool()> &gone)
{
	auto deadline = std::chrono::steady_clock::now() + limit;
	while (std::chrono::steady_clock::now() < deadline) {
		if (gone())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	return gone();
}

TEST(Interrupt, KilledStreamerLeavesNoServersBehind)
{
	Streamer streamer({"--duration", "60"}, StreamerOptions{.unset_env = {"DISPLAY"}});
	ASSERT_TRUE(wait_for_text(streamer.stdout_path(), "streaming to", kStartTimeout));
	std::string out = quarn::support::read_text_file(streamer.stdout_path());
	std::string display = after(out, "started Xvfb on :");
	std::filesystem::path record_dir = after(out, "recording into ");
	ASSERT_FALSE(display.empty()) << out;
	ASSERT_FALSE(record_dir.empty()) << out;
	pid_t nginx_pid = 0;
	{
		std::ifstream pid_file(record_dir.parent_path() / "nginx.pid");
		pid_file >> nginx_pid;
	}
	ASSERT_GT(nginx_pid, 0);
	// Xvfb's own process, the streamer's child: once it is gone, another
	// streamer's Xvfb may take the same display number (tests run side by
	// side), so the display's socket says nothing about this one.
	pid_t xvfb_pid = child_named(streamer.process().pid(), "Xvfb");
	ASSERT_GT(xvfb_pid, 0) << "no Xvfb child of the streamer for display :" << display;

	// Killed outright (the whole group, as a test runner does): no
	// destructor runs, and both servers live in groups of their own.
	streamer.process().kill();
	EXPECT_TRUE(
		gone_within(std::chrono::seconds(10), [&] { return ::kill(nginx_pid, 0) != 0; }))
		<< "nginx " << nginx_pid << " outlived the streamer";
	EXPECT_TRUE(
		gone_within(std::chrono::seconds(10), [&] { return ::kill(xvfb_pid, 0) != 0; }))
		<< "Xvfb :" << display << " (" << xvfb_pid << ") outlived the streamer";
}

} // namespace
