// A child process for test peers (nginx, ffmpeg, openssl).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarn::support {

struct SubprocessOptions {
	std::vector<std::string> argv; // argv[0] is looked up in PATH
	std::map<std::string, std::string>
		env;                        // added to (or replacing in) the inherited environment
	std::vector<std::string> unset_env; // removed from the inherited environment
	std::filesystem::path stdout_path;  // empty: /dev/null
	std::filesystem::path stderr_path;  // empty: /dev/null
	std::filesystem::path stdin_path;   // empty: /dev/null
	std::filesystem::path cwd;          // empty: the caller's
};

// Starts the child in a process group of its own, with descriptors above 2
// closed. The destructor kills the whole group (SIGKILL) and reaps the child,
// so nothing a test started outlives it.
//
// Exit statuses follow the shell's rule: the exit code for a normal exit,
// 128 + the signal number for a child killed by a signal.
class Subprocess {
public:
	// Throws std::runtime_error when the program cannot be started.
	explicit Subprocess(SubprocessOptions options);
	~Subprocess();

	Subprocess(const Subprocess &) = delete;
	Subprocess &operator=(const Subprocess &) = delete;

	pid_t pid() const { return m_pid; }
	const SubprocessOptions &options() const { return m_options; }

	// True while the child has not exited (reaps it when it has).
	bool running();
	// Waits at most `timeout` for the child to exit; its status, or nothing on time-out.
	std::optional<int> wait_for(std::chrono::milliseconds timeout);
	// The status once the child has been reaped.
	std::optional<int> exit_status() const { return m_status; }

	// Sends a signal to the child only (not its group). False once reaped.
	bool signal(int sig);
	// SIGKILL to the whole group, then reaps the child.
	void kill();

	std::string stdout_text() const;
	std::string stderr_text() const;

private:
	bool reap(bool block);

	SubprocessOptions m_options;
	pid_t m_pid = -1;
	std::optional<int> m_status;
	bool m_group_killed = false;
};

struct CommandResult {
	int status = -1; // as Subprocess; -1 when it timed out and was killed
	bool timed_out = false;
	std::string out;
	std::string err;
};

// Runs a command to its end (killed after `timeout`), capturing its output.
CommandResult run_command(const std::vector<std::string> &argv, std::chrono::milliseconds timeout,
			  const std::map<std::string, std::string> &env = {});

// Joins argv into one line for messages.
std::string join_argv(const std::vector<std::string> &argv);

} // namespace quarn::support
