// The checks of a command line against this machine, made before anything
// starts: a bind address that is one of this machine's, files the run will
// write, an input it can read. Each answers "" or one line saying why not.
#pragma once

#include "options.h"

#include <string>
#include <vector>

namespace quarn::stream {

// The addresses of this machine's interfaces (loopback included), as text.
std::vector<std::string> local_addresses();

// --bind: "default", or an IPv4/IPv6 address one of the interfaces has.
std::string check_bind_address(const std::string &address);

// A file the run will write at its end (the report, the log): it must be
// creatable or writable now. Leaves no file behind that was not there.
std::string check_writable_file(const std::string &flag, const std::string &path);

// Every check above that the options call for, and --keep-recordings'
// folder; --input is opened separately (see media_input.h).
std::string check_environment(const StreamOptions &options);

} // namespace quarn::stream
