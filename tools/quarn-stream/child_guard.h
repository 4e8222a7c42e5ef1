// A guard process that ends the streamer's servers (nginx, Xvfb) when the
// streamer ends without stopping them itself: killed, crashed, or leaving
// by _exit while libobs still runs. The servers live in process groups of
// their own (a Ctrl-C at the terminal must not reach them), so nothing else
// would end them.
#pragma once

#include <sys/types.h>

namespace quarn::stream {

// Forks the guard. Call once, before any thread starts. False when it
// cannot be started (the streamer then runs unguarded).
bool start_child_guard();

// The guard kills this process group (SIGTERM, then SIGKILL) once the
// streamer is gone, unless it is released first.
void guard_process_group(pid_t group);
void release_process_group(pid_t group);

} // namespace quarn::stream
