#include "private_display.h"

#include "support/subprocess.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

namespace quarn::stream {
namespace {

// Destroyed at exit: the Subprocess kills the server's process group.
struct PrivateDisplay {
	std::unique_ptr<support::TempDir> dir;
	std::unique_ptr<support::Subprocess> server;
};
PrivateDisplay display;

} // namespace

bool ensure_private_display(std::string *error)
{
	const char *current = std::getenv("DISPLAY");
	if ((current && *current) || display.server)
		return true;
	try {
		display.dir = std::make_unique<support::TempDir>("quarn-stream-xvfb");
		auto number_file = *display.dir / "display";
		// -displayfd 1: Xvfb picks a free display and writes its number to
		// its standard output once it accepts connections.
		display.server = std::make_unique<support::Subprocess>(support::SubprocessOptions{
			.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp"},
			.stdout_path = number_file,
		});
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (std::chrono::steady_clock::now() < deadline && display.server->running()) {
			std::ifstream in(number_file);
			std::string number;
			if (std::getline(in, number) && !in.eof() && !number.empty()) {
				setenv("DISPLAY", (":" + number).c_str(), 1);
				return true;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
	} catch (const std::exception &e) {
		if (error)
			*error = std::string("cannot start Xvfb: ") + e.what();
		display = {};
		return false;
	}
	if (error)
		*error = "Xvfb did not start (is the xvfb package installed?)";
	display = {};
	return false;
}

void stop_private_display()
{
	display = {};
}

} // namespace quarn::stream
