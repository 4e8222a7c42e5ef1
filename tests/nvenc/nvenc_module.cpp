/*
 * Derives the test paths from QUARN_BUILD_DIR, or from the current directory when it is unset.
 */
#include "nvenc_module.h"

#include <cstdlib>

namespace nvenc_test {

std::string build_dir()
{
	const char *dir = getenv("QUARN_BUILD_DIR");
	return dir ? dir : ".";
}

std::string module_path()
{
	return build_dir() + "/obs-plugins/tarn-nvenc-hevc.so";
}

std::string platform_lib(const char *file)
{
	return build_dir() + "/platform-lib/" + file;
}

void use_stand_ins()
{
	std::string lib = build_dir() + "/platform-lib/";
	// setenv copies its value, so the temporary string behind c_str() need only last for the call.
	setenv("QUARN_NVENC_LIBRARY", (lib + "libquarn-nvenc.so").c_str(), 0);
	setenv("QUARN_DXGI_LIBRARY", (lib + "libquarn-dxgi.so").c_str(), 0);
	setenv("QUARN_D3D11_LIBRARY", (lib + "libquarn-d3d11.so").c_str(), 0);
	setenv("QUARN_DXGI_ADAPTERS", "10de:1c82", 0);
}

} // namespace nvenc_test
