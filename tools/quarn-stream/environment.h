// What the streamer arranges in its own process before libobs starts: the
// library search path for the Media SDK runtime of the build tree, and the
// simulated system the NVENC module's stand-ins read.
#pragma once

#include <string>

namespace quarn::stream {

// <build>/platform-lib, where the build puts the platform stand-ins.
std::string platform_lib_dir();

// True when `dir` is one of the entries of the colon-separated `path`.
bool search_path_has(const std::string &path, const std::string &dir);

// The Media SDK dispatcher looks for its runtime on the library search path
// when it loads it, and the dynamic loader reads LD_LIBRARY_PATH only at
// process start: when platform-lib exists and is not on the path yet, this
// adds it and executes the program again (once). Answers only when no
// re-execution happened (nothing to do, or it failed: `error` says why).
void reexec_with_platform_libs(char **argv, std::string *error);

// Environment defaults for the NVENC module: the DXGI, Direct3D 11 and NVENC
// stand-ins of the build tree and a simulated NVIDIA adapter, never
// overriding what the caller set.
void prepare_nvenc_environment();

} // namespace quarn::stream
