// Finding the Intel GPU's render node in a folder of device nodes, with the
// drivers' names where sysfs keeps them: here a fake /dev/dri and
// /sys/class/drm of files and links.
#include "render_node.h"

#include "tools/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct FakeNode {
	std::string name;   // e.g. "renderD128"
	std::string driver; // empty: no driver link in sysfs
};

struct NodeCase {
	const char *what;
	std::vector<FakeNode> nodes;
	std::string want; // the node's name, or empty
};

class RenderNodeTable : public ::testing::TestWithParam<NodeCase> {};

TEST_P(RenderNodeTable, PicksTheFirstNodeOfAnIntelDriver)
{
	quarn::support::TempDir dir("render-node");
	fs::path dev = dir / "dev/dri", sys = dir / "sys/class/drm";
	fs::create_directories(dev);
	fs::create_directories(sys);
	for (const FakeNode &node : GetParam().nodes) {
		std::ofstream(dev / node.name).put('\0');
		if (node.driver.empty())
			continue;
		// As in sysfs: <node>/device is the PCI device, whose driver link
		// points at the driver's folder.
		fs::path device = dir / "sys/devices/pci0000:00" / node.name;
		fs::create_directories(device);
		fs::create_symlink(dir / "sys/bus/pci/drivers" / node.driver, device / "driver");
		fs::create_directories(sys / node.name);
		fs::create_symlink(device, sys / node.name / "device");
	}
	std::string want = GetParam().want.empty() ? "" : (dev / GetParam().want).string();
	EXPECT_EQ(FindIntelRenderNode(dev.string(), sys.string()), want);
}

const NodeCase kNodeCases[] = {
	{"an Intel GPU behind another",
	 {{"renderD128", "amdgpu"}, {"renderD129", "i915"}},
	 "renderD129"},
	{"the newer Intel driver", {{"renderD128", "nvidia"}, {"renderD129", "xe"}}, "renderD129"},
	{"two Intel GPUs: the lowest number",
	 {{"renderD129", "i915"}, {"renderD128", "i915"}},
	 "renderD128"},
	{"numbers, not names, order",
	 {{"renderD1000", "i915"}, {"renderD200", "xe"}},
	 "renderD200"},
	{"card nodes are no render nodes", {{"card0", "i915"}, {"renderD128", "amdgpu"}}, ""},
	{"no driver known for a node", {{"renderD128", ""}, {"renderD129", "i915"}}, "renderD129"},
	{"no Intel GPU", {{"renderD128", "amdgpu"}, {"renderD129", "nouveau"}}, ""},
	{"a name like a render node", {{"renderD12x", "i915"}}, ""},
	{"no nodes", {}, ""},
};
INSTANTIATE_TEST_SUITE_P(RenderNode, RenderNodeTable, ::testing::ValuesIn(kNodeCases),
			 [](const ::testing::TestParamInfo<NodeCase> &param_info) {
				 std::string name;
				 for (const char *c = param_info.param.what; *c; c++)
					 name += isalnum(*c) ? *c : '_';
				 return name;
			 });

TEST(RenderNode, AFolderThatIsMissingHasNone)
{
	EXPECT_EQ(FindIntelRenderNode("/nonexistent/dev/dri", "/nonexistent/sys"), "");
}

} // namespace
