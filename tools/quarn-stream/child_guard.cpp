#include "child_guard.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/prctl.h>
#include <unistd.h>

namespace quarn::stream {
namespace {

int guard_pipe = -1; // write end, held by the streamer only

// Messages on the pipe: a group id, positive to guard it, negative to
// release it.
void send_message(int32_t value)
{
	if (guard_pipe < 0)
		return;
	ssize_t n;
	do {
		n = write(guard_pipe, &value, sizeof(value));
	} while (n < 0 && errno == EINTR);
}

[[noreturn]] void guard_main(int read_end)
{
	// Terminal signals go to the streamer's group, not to this one.
	setpgid(0, 0);
	signal(SIGINT, SIG_IGN);
	signal(SIGTERM, SIG_IGN);
	signal(SIGHUP, SIG_IGN);
	std::set<pid_t> groups;
	int32_t value;
	for (;;) {
		ssize_t n = read(read_end, &value, sizeof(value));
		if (n < 0 && errno == EINTR)
			continue;
		if (n != static_cast<ssize_t>(sizeof(value)))
			break; // the streamer is gone
		if (value > 0)
			groups.insert(value);
		else
			groups.erase(-value);
	}
	for (pid_t group : groups)
		kill(-group, SIGTERM);
	if (!groups.empty())
		usleep(500000);
	for (pid_t group : groups)
		kill(-group, SIGKILL);
	_exit(0);
}

} // namespace

bool start_child_guard()
{
	if (guard_pipe >= 0)
		return true;
	int fds[2];
	if (pipe(fds) != 0)
		return false;
	pid_t pid = fork();
	if (pid < 0) {
		close(fds[0]);
		close(fds[1]);
		return false;
	}
	if (pid == 0) {
		close(fds[1]);
		guard_main(fds[0]);
	}
	close(fds[0]);
	// Children the streamer starts later must not hold the write end, or
	// the guard would wait for them as well.
	fcntl(fds[1], F_SETFD, FD_CLOEXEC);
	guard_pipe = fds[1];
	return true;
}

void guard_process_group(pid_t group)
{
	if (group > 0)
		send_message(group);
}

void release_process_group(pid_t group)
{
	if (group > 0)
		send_message(-group);
}

} // namespace quarn::stream
