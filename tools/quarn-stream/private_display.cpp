#include "private_display.h"

#include "child_guard.h"

#include "tools/support/subprocess.h"
#include "tools/support/temp_dir.h"

#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

namespace quarn::stream {
namespace {

// Destroyed at exit: the Subprocess kills the server's process group. For
// an end without destructors (a kill, a crash) the server runs with
// -terminate and this process holds a connection of its own from the
// start: when the process is gone, the last client is gone, and Xvfb ends.
struct PrivateDisplay {
	std::unique_ptr<support::TempDir> dir;
	std::unique_ptr<support::Subprocess> server;
	Display *keepalive = nullptr;

	void reset()
	{
		if (server)
			release_process_group(server->pid());
		server.reset();
		dir.reset();
	}
	~PrivateDisplay() { reset(); }
};
PrivateDisplay display;

} // namespace

bool ensure_private_display(std::string *error, bool *started)
{
	if (started)
		*started = false;
	const char *current = std::getenv("DISPLAY");
	if ((current && *current) || display.server)
		return true;
	try {
		display.dir = std::make_unique<support::TempDir>("quarn-stream-xvfb");
		auto number_file = *display.dir / "display";
		// -displayfd 1: Xvfb picks a free display and writes its number to
		// its standard output once it accepts connections.
		display.server = std::make_unique<support::Subprocess>(support::SubprocessOptions{
			.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x720x24",
				 "-nolisten", "tcp", "-terminate"},
			.stdout_path = number_file,
		});
		guard_process_group(display.server->pid());
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (std::chrono::steady_clock::now() < deadline && display.server->running()) {
			std::ifstream in(number_file);
			std::string number;
			if (std::getline(in, number) && !in.eof() && !number.empty()) {
				std::string name = ":" + number;
				display.keepalive = XOpenDisplay(name.c_str());
				if (!display.keepalive)
					break;
				setenv("DISPLAY", name.c_str(), 1);
				if (started)
					*started = true;
				return true;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
	} catch (const std::exception &e) {
		if (error)
			*error = std::string("cannot start Xvfb: ") + e.what();
		display.reset();
		return false;
	}
	if (error)
		*error = "Xvfb did not start (is the xvfb package installed?)";
	display.reset();
	return false;
}

void kill_private_display()
{
	display.dir.reset();
	if (display.server) {
		// No wait for its end: libobs's threads still hold connections to
		// it, and the process ends right after this.
		::kill(-display.server->pid(), SIGKILL);
		release_process_group(display.server->pid());
		(void)display.server.release();
	}
}

} // namespace quarn::stream
