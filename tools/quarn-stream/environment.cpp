#include "environment.h"

#include "host/host.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <unistd.h>

namespace quarn::stream {
namespace {

// Set in the re-executed process, so that a path the loader still ignores
// can never make the program execute itself in a loop.
constexpr const char *kReexecMark = "QUARN_STREAM_REEXECUTED";

} // namespace

std::string platform_lib_dir()
{
	return quarn::host::build_dir() + "/platform-lib";
}

bool search_path_has(const std::string &path, const std::string &dir)
{
	std::error_code ec;
	auto wanted = std::filesystem::weakly_canonical(dir, ec);
	std::istringstream entries(path);
	std::string entry;
	while (std::getline(entries, entry, ':')) {
		if (entry.empty())
			continue;
		if (entry == dir)
			return true;
		auto canonical = std::filesystem::weakly_canonical(entry, ec);
		if (!ec && canonical == wanted)
			return true;
	}
	return false;
}

void reexec_with_platform_libs(char **argv, std::string *error)
{
	std::string dir = platform_lib_dir();
	std::error_code ec;
	if (!std::filesystem::is_directory(dir, ec))
		return;
	const char *current = std::getenv("LD_LIBRARY_PATH");
	std::string path = current ? current : "";
	if (search_path_has(path, dir))
		return;
	if (std::getenv(kReexecMark)) {
		if (error)
			*error = "LD_LIBRARY_PATH still lacks " + dir + " after re-executing";
		return;
	}
	std::string updated = path.empty() ? dir : dir + ":" + path;
	setenv("LD_LIBRARY_PATH", updated.c_str(), 1);
	setenv(kReexecMark, "1", 1);
	execv("/proc/self/exe", argv);
	if (error)
		*error = std::string("cannot execute itself again: ") + std::strerror(errno);
}

void prepare_nvenc_environment()
{
	// The module opens DXGI, Direct3D 11 and NVENC by name; point it at the
	// stand-ins of the build tree where they exist.
	const std::string dir = platform_lib_dir();
	const std::pair<const char *, const char *> libraries[] = {
		{"QUARN_DXGI_LIBRARY", "libquarn-dxgi.so"},
		{"QUARN_D3D11_LIBRARY", "libquarn-d3d11.so"},
		{"QUARN_NVENC_LIBRARY", "libquarn-nvenc.so"},
	};
	std::error_code ec;
	for (const auto &[variable, file] : libraries) {
		std::string path = dir + "/" + file;
		if (std::filesystem::exists(path, ec))
			setenv(variable, path.c_str(), 0);
	}
	// One NVIDIA adapter (vendor 10de) with a device the module supports.
	setenv("QUARN_DXGI_ADAPTERS", "10de:1c82", 0);
}

} // namespace quarn::stream
