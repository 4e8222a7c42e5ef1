// A virtual display for libobs, which cannot start without one.
#include "host/host.h"

#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quarn::host {
namespace {

pid_t xvfb_pid = -1;

void stop_xvfb()
{
	if (xvfb_pid <= 0)
		return;
	kill(xvfb_pid, SIGTERM);
	// Bounded: a server that ignores the request is killed.
	for (int i = 0; i < 50; i++) {
		if (waitpid(xvfb_pid, nullptr, WNOHANG) == xvfb_pid) {
			xvfb_pid = -1;
			return;
		}
		usleep(20000);
	}
	kill(xvfb_pid, SIGKILL);
	waitpid(xvfb_pid, nullptr, 0);
	xvfb_pid = -1;
}

bool display_works(const char *name)
{
	Display *display = XOpenDisplay(name);
	if (!display)
		return false;
	XCloseDisplay(display);
	return true;
}

// Starts Xvfb with -displayfd, which writes the display number it chose to
// the pipe once it accepts connections.
bool start_xvfb(std::string *error)
{
	int fds[2];
	if (pipe(fds) != 0) {
		if (error)
			*error = "pipe failed";
		return false;
	}
	pid_t pid = fork();
	if (pid < 0) {
		close(fds[0]);
		close(fds[1]);
		if (error)
			*error = "fork failed";
		return false;
	}
	if (pid == 0) {
		// The server must not inherit the caller's blocked signals (a
		// program that takes its signals in one thread blocks them all), nor
		// its process group (a Ctrl-C meant for the caller would end it).
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		setpgid(0, 0);
		close(fds[0]);
		std::string fd = std::to_string(fds[1]);
		int devnull = open("/dev/null", O_WRONLY);
		if (devnull >= 0) {
			dup2(devnull, STDOUT_FILENO);
			dup2(devnull, STDERR_FILENO);
		}
		execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24",
		       "-nolisten", "tcp", static_cast<char *>(nullptr));
		_exit(127);
	}
	close(fds[1]);

	std::string number;
	struct pollfd p = {fds[0], POLLIN, 0};
	while (poll(&p, 1, 10000) > 0) {
		char c;
		ssize_t n = read(fds[0], &c, 1);
		if (n <= 0 || c == '\n')
			break;
		number += c;
	}
	close(fds[0]);

	if (number.empty()) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		if (error)
			*error = "Xvfb did not start (is the xvfb package installed?)";
		return false;
	}
	xvfb_pid = pid;
	std::atexit(stop_xvfb);
	setenv("DISPLAY", (":" + number).c_str(), 1);
	return true;
}

} // namespace

bool ensure_display(std::string *error)
{
	const char *current = getenv("DISPLAY");
	// A display that was just started (or is shared by many test programs)
	// may take a moment to answer.
	for (int attempt = 0; current && *current && attempt < 20; attempt++) {
		if (display_works(current))
			return true;
		usleep(100000);
	}
	if (xvfb_pid > 0)
		return display_works(getenv("DISPLAY"));
	return start_xvfb(error);
}

} // namespace quarn::host
