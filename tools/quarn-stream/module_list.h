// --list-modules: what our modules register in the headless libobs.
#pragma once

#include <cstdio>

namespace quarn::stream {

// Prints (to `out`; errors to `err`) every output and encoder type of our modules with its defaults and
// property sheet; answers the exit status (1 when nothing registered).
int list_modules(std::FILE *out, std::FILE *err);

} // namespace quarn::stream
