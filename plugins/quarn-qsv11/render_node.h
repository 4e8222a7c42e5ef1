// The render node of an Intel GPU: the device a VA display for the Media SDK
// runtime is made on.
#pragma once

#include <string>

// The first render node ("renderD<n>", lowest n first) in `dev_dir` whose
// DRM driver, as `sys_dir`/<node>/device/driver names it, is Intel's (i915
// or xe); empty when there is none.
std::string FindIntelRenderNode(const std::string &dev_dir = "/dev/dri",
				const std::string &sys_dir = "/sys/class/drm");
