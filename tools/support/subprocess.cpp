/*
 * Starts programs with posix_spawnp, each with its own environment, standard streams and process
 * group, and follows them until they are reaped. Waiting goes through reap, which calls waitpid
 * and stores the decoded status in m_status; running, wait_for and signal build on it. kill acts
 * on the whole group, and m_group_killed makes it act only once. run_command puts these steps
 * together for a command whose output is wanted.
 */
#include "tools/support/subprocess.h"

#include "tools/support/files.h"
#include "tools/support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace quarn::support {

namespace {

std::vector<std::string> build_environment(const SubprocessOptions &options)
{
	std::vector<std::string> env;
	for (char **e = environ; *e; ++e) {
		std::string entry(*e);
		std::string key = entry.substr(0, entry.find('='));
		// Overridden entries are left out here and added below, so the child sees one value: with
		// A=1 inherited and A set to 2 in env, only A=2 remains. A key in both env and unset_env
		// ends up set.
		if (options.env.count(key) ||
		    std::find(options.unset_env.begin(), options.unset_env.end(), key) !=
			    options.unset_env.end())
			continue;
		env.push_back(std::move(entry));
	}
	for (const auto &[key, value] : options.env)
		env.push_back(key + "=" + value);
	return env;
}

// The pointers refer into `strings`, which must stay alive and unchanged while they are used. The
// null at the end is the terminator that exec needs.
std::vector<char *> c_strings(std::vector<std::string> &strings)
{
	std::vector<char *> out;
	out.reserve(strings.size() + 1);
	for (auto &s : strings)
		out.push_back(s.data());
	out.push_back(nullptr);
	return out;
}

int decode_status(int status)
{
	// An exit with code 3 gives 3; a death by SIGKILL gives 128 + 9 = 137.
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	if (WIFSIGNALED(status))
		return 128 + WTERMSIG(status);
	return -1;
}

std::string path_or_null(const std::filesystem::path &path)
{
	return path.empty() ? std::string("/dev/null") : path.string();
}

} // namespace

std::string join_argv(const std::vector<std::string> &argv)
{
	std::string line;
	for (const auto &arg : argv) {
		if (!line.empty())
			line += ' ';
		line += arg;
	}
	return line;
}

Subprocess::Subprocess(SubprocessOptions options) : m_options(std::move(options))
{
	if (m_options.argv.empty())
		throw std::invalid_argument("Subprocess: empty argv");

	// posix_spawnp takes pointers to non-const characters, so it gets local copies that live until
	// the call has returned.
	std::vector<std::string> args = m_options.argv;
	std::vector<std::string> env = build_environment(m_options);
	std::vector<char *> argv = c_strings(args);
	std::vector<char *> envp = c_strings(env);
	const std::string in = path_or_null(m_options.stdin_path);
	const std::string out = path_or_null(m_options.stdout_path);
	const std::string err = path_or_null(m_options.stderr_path);

	posix_spawn_file_actions_t actions;
	posix_spawnattr_t attr;
	posix_spawn_file_actions_init(&actions);
	posix_spawnattr_init(&attr);
	posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
					 0644);
	posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
					 0644);
	// Keeps the caller's sockets and files out of the child, which could otherwise hold a port or
	// connection open.
	posix_spawn_file_actions_addclosefrom_np(&actions, 3);
	// File actions run in the order they were added, so relative stream paths are resolved in the
	// caller's directory, before the change to cwd. stdout_text and stderr_text read them from
	// there too.
	if (!m_options.cwd.empty())
		posix_spawn_file_actions_addchdir_np(&actions, m_options.cwd.c_str());

	// Own process group, so that kill() reaches workers the child forks;
	// default signal dispositions and an empty mask whatever the test set.
	sigset_t none, all;
	sigemptyset(&none);
	sigfillset(&all);
	// Group 0 means a new group whose id is the child's own pid, which is why kill() can address
	// it as -m_pid.
	posix_spawnattr_setpgroup(&attr, 0);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setsigdefault(&attr, &all);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
						POSIX_SPAWN_SETSIGDEF);

	int rc = posix_spawnp(&m_pid, argv[0], &actions, &attr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attr);
	// posix_spawnp returns the error number instead of setting errno. m_pid is unspecified after a
	// failure, so it is reset.
	if (rc != 0) {
		m_pid = -1;
		throw std::runtime_error("cannot start " + join_argv(m_options.argv) + ": " +
					 std::strerror(rc));
	}
}

Subprocess::~Subprocess()
{
	kill();
}

bool Subprocess::reap(bool block)
{
	// Once reaped, the pid may be given to another process, so it must not be waited for again.
	if (m_status)
		return true;
	if (m_pid <= 0)
		return true;
	int status = 0;
	pid_t r;
	do {
		// With WNOHANG the result is 0 while the child still runs, which falls through to the
		// false at the end.
		r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
	} while (r < 0 && errno == EINTR);
	if (r == m_pid) {
		m_status = decode_status(status);
		return true;
	}
	if (r < 0) {
		// Reaped by someone else; nothing more to learn.
		m_status = -1;
		return true;
	}
	return false;
}

bool Subprocess::running()
{
	return !reap(false);
}

std::optional<int> Subprocess::wait_for(std::chrono::milliseconds timeout)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	auto pause = std::chrono::milliseconds(1);
	// The pauses grow 1, 2, 4, 8 and then stay at 10 ms, so short commands are noticed quickly.
	// Reaping comes before the deadline check, so a zero time-out still reports a child that has
	// exited.
	while (!reap(false)) {
		if (std::chrono::steady_clock::now() >= deadline)
			return std::nullopt;
		std::this_thread::sleep_for(pause);
		pause = std::min(pause * 2, std::chrono::milliseconds(10));
	}
	return m_status;
}

bool Subprocess::signal(int sig)
{
	// This check reaps a finished child first; an unreaped one would still accept the signal and
	// look alive.
	if (!running())
		return false;
	return ::kill(m_pid, sig) == 0;
}

void Subprocess::kill()
{
	if (m_pid <= 0 || m_group_killed)
		return;
	// The group may hold children even after the leader has exited.
	::kill(-m_pid, SIGKILL);
	m_group_killed = true;
	// SIGKILL cannot be caught, so a blocking wait is fine here. A status recorded earlier is
	// kept.
	reap(true);
}

std::string Subprocess::stdout_text() const
{
	return m_options.stdout_path.empty() ? std::string()
					     : read_text_file(m_options.stdout_path);
}

std::string Subprocess::stderr_text() const
{
	return m_options.stderr_path.empty() ? std::string()
					     : read_text_file(m_options.stderr_path);
}

CommandResult run_command(const std::vector<std::string> &argv, std::chrono::milliseconds timeout,
			  const std::map<std::string, std::string> &env)
{
	// Declared before the child, so it is destroyed after it: the directory goes only when the
	// process group is dead.
	TempDir dir("quarn-cmd");
	SubprocessOptions options;
	options.argv = argv;
	options.env = env;
	options.stdout_path = dir / "stdout";
	options.stderr_path = dir / "stderr";
	Subprocess child(options);
	CommandResult result;
	if (auto status = child.wait_for(timeout)) {
		result.status = *status;
	} else {
		result.timed_out = true;
		// Reaps the child before its output is read, so what it wrote up to the kill is returned;
		// status stays -1.
		child.kill();
	}
	result.out = child.stdout_text();
	result.err = child.stderr_text();
	return result;
}

} // namespace quarn::support
