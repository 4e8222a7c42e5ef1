/*
 * Checks the support code for temporary directories, child processes, loopback ports and scoped
 * environment variables. Where a destructor does the clean-up, the test opens an inner block,
 * notes a path, process id or variable, and looks at the system again after the block. The process
 * tests run small commands under a time-out, so a hang shows up as a failure.
 */
#include "tools/support/files.h"
#include "tools/support/ports.h"
#include "tests/support/scoped_env.h"
#include "tools/support/subprocess.h"
#include "tools/support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quarn::support;
using namespace std::chrono_literals;

TEST(TempDirTest, IsPrivateAndRemovedWithItsContents)
{
	std::filesystem::path kept;
	{
		TempDir dir("quarn-selftest");
		kept = dir.path();
		ASSERT_TRUE(std::filesystem::is_directory(kept));
		auto perms = std::filesystem::status(kept).permissions();
		EXPECT_EQ(perms & std::filesystem::perms::others_all, std::filesystem::perms::none);
		std::filesystem::create_directories(dir / "a/b");
		write_file(dir / "a/b/c.txt", std::string("x"));
		EXPECT_EQ(read_text_file(dir / "a/b/c.txt"), "x");
	}
	EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(SubprocessTest, ExitStatusesFollowTheShellRule)
{
	// A child killed by a signal reports 128 plus the signal's number: SIGTERM is 15, so 143.
	struct Case {
		std::vector<std::string> argv;
		int status;
	} cases[] = {
		{{"true"}, 0},
		{{"sh", "-c", "exit 7"}, 7},
		{{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
	};
	for (const auto &c : cases) {
		CommandResult r = run_command(c.argv, 10s);
		EXPECT_FALSE(r.timed_out) << join_argv(c.argv);
		EXPECT_EQ(r.status, c.status) << join_argv(c.argv);
	}
}

TEST(SubprocessTest, PassesEnvironmentAndCapturesBothStreams)
{
	::setenv("QUARN_SELFTEST_DROP", "gone", 1);
	TempDir dir;
	SubprocessOptions o;
	o.argv = {"sh", "-c",
		  "echo \"$QUARN_A|${QUARN_SELFTEST_DROP:-unset}|$(pwd)\"; echo err >&2"};
	o.env = {{"QUARN_A", "hello world"}};
	o.unset_env = {"QUARN_SELFTEST_DROP"};
	o.stdout_path = dir / "out";
	o.stderr_path = dir / "err";
	o.cwd = dir.path();
	Subprocess p(o);
	ASSERT_EQ(p.wait_for(10s), 0);
	// canonical() resolves symlinks in the temporary path, to match what pwd is expected to print.
	EXPECT_EQ(p.stdout_text(),
		  "hello world|unset|" + std::filesystem::canonical(dir.path()).string() + "\n");
	EXPECT_EQ(p.stderr_text(), "err\n");
	::unsetenv("QUARN_SELFTEST_DROP");
}

TEST(SubprocessTest, WaitTimesOutAndDestructionKillsTheWholeGroup)
{
	TempDir dir;
	pid_t grandchild = 0;
	{
		SubprocessOptions o;
		// The shell writes the id of its background sleep to a file and waits, so both are alive
		// when the Subprocess is destroyed.
		o.argv = {"sh", "-c", "sleep 60 & echo $! > " + (dir / "pid").string() + "; wait"};
		Subprocess p(o);
		EXPECT_FALSE(p.wait_for(200ms).has_value());
		EXPECT_TRUE(p.running());
		for (int i = 0; i < 500 && read_text_file(dir / "pid").empty(); ++i)
			usleep(10000);
		grandchild = std::stoi(read_text_file(dir / "pid"));
		// Signal 0 sends nothing and only tells whether the process exists.
		ASSERT_EQ(::kill(grandchild, 0), 0);
	}
	// The orphaned sleep was in the group and got SIGKILL; it may linger
	// as a zombie of init for a moment.
	for (int i = 0; i < 200 && ::kill(grandchild, 0) == 0; ++i) {
		std::string stat = read_text_file("/proc/" + std::to_string(grandchild) + "/stat");
		if (stat.empty() || stat.find(") Z") != std::string::npos)
			break;
		usleep(10000);
	}
	// Read again because the loop can also end by its count, after about 2 s. An empty text means
	// the process is gone; the state letter follows the name in parentheses, hence the search for
	// ") Z".
	std::string stat = read_text_file("/proc/" + std::to_string(grandchild) + "/stat");
	EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
}

TEST(SubprocessTest, CommandPastItsTimeoutIsKilled)
{
	CommandResult r = run_command({"sleep", "30"}, 100ms);
	EXPECT_TRUE(r.timed_out);
	// -1 cannot be mistaken for an exit status or for 128 plus a signal.
	EXPECT_EQ(r.status, -1);
}

TEST(SubprocessTest, MissingProgramThrows)
{
	SubprocessOptions o;
	o.argv = {"/nonexistent/quarn-no-such-program"};
	EXPECT_THROW(Subprocess{o}, std::runtime_error);
}

TEST(PortsTest, FreePortCanBeBoundAndWaitSeesTheListener)
{
	int port = free_loopback_port();
	ASSERT_GT(port, 0);
	EXPECT_FALSE(wait_for_tcp_port(port, 50ms));

	int bound = 0;
	int fd = listen_loopback(port, &bound, "PortsTest", 4);
	EXPECT_EQ(bound, port);
	// Nobody calls accept; the kernel completes the connection from the listen backlog.
	int client = connect_loopback(port);
	EXPECT_GE(client, 0);
	::close(client);
	EXPECT_TRUE(wait_for_tcp_port(port, 1s));
	::close(fd);
}

TEST(ScopedEnvTest, RestoresTheOldValueOrAbsence)
{
	::setenv("QUARN_SCOPED_A", "old", 1);
	::unsetenv("QUARN_SCOPED_B");
	{
		ScopedEnv a("QUARN_SCOPED_A", "new");
		ScopedEnv b("QUARN_SCOPED_B", "set");
		// c saves "new", not "old". Destruction runs in reverse, so c puts back "new" before a
		// puts back "old".
		ScopedEnv c("QUARN_SCOPED_A", std::nullopt); // nested: unset for a while
		EXPECT_EQ(std::getenv("QUARN_SCOPED_A"), nullptr);
		EXPECT_STREQ(std::getenv("QUARN_SCOPED_B"), "set");
	}
	EXPECT_STREQ(std::getenv("QUARN_SCOPED_A"), "old");
	EXPECT_EQ(std::getenv("QUARN_SCOPED_B"), nullptr);
	::unsetenv("QUARN_SCOPED_A");
}
