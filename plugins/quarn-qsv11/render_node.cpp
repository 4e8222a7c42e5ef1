/*
 * Finds the GPU by listing the device directory and following each render node's driver link in
 * sysfs.
 */
#include "render_node.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The n of "renderD<n>", or -1 for any other name.
long RenderNodeNumber(const std::string &name)
{
	// "renderD128" gives 128, while "card0" and "renderD12x" give -1. The length test also rejects
	// a bare "renderD", whose empty digits would pass all_of and make stol throw.
	const std::string prefix = "renderD";
	if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
		return -1;
	std::string digits = name.substr(prefix.size());
	if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
		return -1;
	return std::stol(digits);
}

bool IsIntelDriver(const std::string &driver)
{
	return driver == "i915" || driver == "xe";
}

} // namespace

std::string FindIntelRenderNode(const std::string &dev_dir, const std::string &sys_dir)
{
	std::vector<std::pair<long, std::string>> nodes;
	std::error_code ec;
	// With the error code, a missing directory gives an empty loop instead of an exception.
	for (const fs::directory_entry &entry : fs::directory_iterator(dev_dir, ec)) {
		std::string name = entry.path().filename().string();
		if (long n = RenderNodeNumber(name); n >= 0)
			nodes.emplace_back(n, name);
	}
	// Sorts by number, so renderD9 comes before renderD128, which text order would reverse.
	std::sort(nodes.begin(), nodes.end());

	for (const auto &[number, name] : nodes) {
		// The device's driver link ends in the driver's name.
		fs::path driver =
			fs::read_symlink(fs::path(sys_dir) / name / "device" / "driver", ec);
		if (ec)
			continue;
		if (IsIntelDriver(driver.filename().string()))
			return (fs::path(dev_dir) / name).string();
	}
	return {};
}
