// The streamer's own virtual display. libobs needs an X display; when none
// is set the streamer starts Xvfb in a process group of its own, so that a
// Ctrl-C at the terminal (sent to the whole foreground group) reaches only
// the streamer, which then stops gracefully while the display stays up.
#pragma once

#include <string>

namespace quarn::stream {

// Sets DISPLAY to a private Xvfb when DISPLAY is unset or empty; the server
// lives until the process exits. False with `error` when it cannot start.
bool ensure_private_display(std::string *error);

// Stops the private Xvfb now (for an exit that skips destructors).
void stop_private_display();

} // namespace quarn::stream
