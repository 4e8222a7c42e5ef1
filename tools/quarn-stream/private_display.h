// The streamer's own virtual display. libobs needs an X display; when none
// is set the streamer starts Xvfb in a process group of its own, so that a
// Ctrl-C at the terminal (sent to the whole foreground group) reaches only
// the streamer, which then stops gracefully while the display stays up.
#pragma once

#include <string>

namespace quarn::stream {

// Sets DISPLAY to a private Xvfb when DISPLAY is unset or empty; the server
// lives until the process exits. `started` tells whether one was started.
// False with `error` when it cannot start.
bool ensure_private_display(std::string *error, bool *started = nullptr);

// Kills the private Xvfb without waiting for it, for an exit that skips
// destructors while libobs still runs.
void kill_private_display();

} // namespace quarn::stream
