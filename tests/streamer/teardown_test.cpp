// After the stream, quarn-stream ends whatever libobs's teardown does: with
// an encoder slower than real time the teardown does not wait for its
// backlog, one that stays stuck (a runtime whose close blocks) is cut off
// at --teardown-timeout with the report and the status the run would have
// had; and a streamer that does not end at all is a test failure that says
// what its threads were doing.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "streamer_process.h"

#include <csignal>
#include <thread>

using quarn::stream_test::Streamer;
using quarn::stream_test::StreamerOptions;
using quarn::stream_test::wait_for_text;

namespace {

constexpr auto kStartTimeout = std::chrono::milliseconds(60000);

// A device that takes 150 ms a frame keeps 30 fps ever behind: libobs owes
// the encoder the last frame again for every tick it missed, a backlog that
// grows as long as frames keep coming (through the graceful stop's drain
// too). Once the stream has ended it is no longer worked off: the teardown
// is done well inside its limit.
TEST(Teardown, EncoderBehindRealTimeDoesNotHoldTheEndUp)
{
	auto r = quarn::stream_test::run_streamer(
		{"--duration", "2.5", "--teardown-timeout", "5"}, std::chrono::seconds(90),
		StreamerOptions{.env = {{"QUARN_MFX_FRAME_MS", "150"}}});
	ASSERT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	ASSERT_NE(r.report, nullptr) << r.out << r.err;
	EXPECT_GT(r.report->number("drain_s"), 2.0) << r.report_text;
	EXPECT_TRUE(r.report->boolean("teardown_finished")) << r.out << r.err;
	EXPECT_EQ(r.out.find("did not shut down"), std::string::npos) << r.out;
}

// A runtime whose close waits a minute for its device: the run ends at the
// teardown's limit with what it would have said and its status, and says
// the teardown did not finish; the recording is still checked.
TEST(Teardown, StuckTeardownEndsAtItsLimitWithTheReport)
{
	struct Case {
		const char *duration;
		bool interrupt;
		int status;
		bool ok;
	} const cases[] = {{"2", false, 0, true}, {"60", true, 130, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string("--duration ") + c.duration);
		Streamer streamer({"--duration", c.duration, "--teardown-timeout", "2"},
				  StreamerOptions{.env = {{"QUARN_MFX_CLOSE_MS", "60000"}}});
		if (c.interrupt) {
			ASSERT_TRUE(wait_for_text(streamer.stdout_path(), "streaming to",
						  kStartTimeout));
			std::this_thread::sleep_for(std::chrono::milliseconds(1000));
			::kill(streamer.process().pid(), SIGINT); // cut short: status 130
		}
		auto r = streamer.finish(std::chrono::seconds(40));
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, c.status) << r.out << r.err;
		ASSERT_NE(r.report, nullptr) << r.out << r.err;
		const auto &report = *r.report;
		EXPECT_EQ(report.boolean("ok"), c.ok);
		EXPECT_FALSE(report.boolean("teardown_finished"));
		EXPECT_NE(r.report_text.find("libobs did not shut down within 2.0 s"),
			  std::string::npos)
			<< r.report_text;
		// The summary says so, and so does standard error at the time.
		EXPECT_NE(r.out.find("warning:        libobs did not shut down"), std::string::npos)
			<< r.out;
		EXPECT_NE(r.err.find("quarn-stream: warning: libobs did not shut down"),
			  std::string::npos)
			<< r.err;
		obs_data_t *video = report.recording_stream(0);
		ASSERT_NE(video, nullptr);
		EXPECT_TRUE(obs_data_get_bool(video, "ok")) << r.report_text;
	}
}

// The harness's own account of a streamer that does not end (here one
// stopped with SIGSTOP): its threads' stacks and its output's tails.
TEST(Teardown, HarnessSaysWhatAStreamerThatDoesNotEndWasDoing)
{
	Streamer streamer({"--duration", "0"});
	ASSERT_TRUE(wait_for_text(streamer.stdout_path(), "streaming to", kStartTimeout));
	::kill(streamer.process().pid(), SIGSTOP);
	::testing::TestPartResultArray failures;
	quarn::stream_test::StreamerResult r;
	{
		::testing::ScopedFakeTestPartResultReporter reporter(
			::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
			&failures);
		r = streamer.finish(std::chrono::seconds(1));
	}
	EXPECT_TRUE(r.timed_out);
	ASSERT_EQ(failures.size(), 1);
	const std::string message = failures.GetTestPartResult(0).message();
	EXPECT_NE(message.find("did not end within 1 s"), std::string::npos) << message;
	EXPECT_NE(message.find("streaming to"), std::string::npos) << message;
	EXPECT_NE(message.find("--- the end of its standard error:"), std::string::npos)
		<< message;
	// Every thread's stack, the main one's down to main().
	EXPECT_NE(message.find("Thread 1 "), std::string::npos) << message;
	EXPECT_NE(message.find(" main ("), std::string::npos) << message;
}

} // namespace
