// The NVENC HEVC encoder module as its tests load it: from the build tree,
// into the libobs double (tests/support/libobs_double.h), finding the
// stand-ins the way it finds the platform's libraries.
#pragma once

#include "tests/support/libobs_double.h"

#include <string>

namespace nvenc_test {

using namespace quarn::libobs_double;

std::string build_dir();
std::string module_path();
// A library of the stand-ins in <build>/platform-lib.
std::string platform_lib(const char *file);

// The NVENC module loaded into the double.
struct Module : LoadedModule {
	bool load(std::string *error) { return LoadedModule::load(module_path(), error); }
};

// Sets the environment that points the module at the stand-ins and
// simulates one usable NVIDIA adapter (unless already set).
void use_stand_ins();

} // namespace nvenc_test
