/*
 * Records the path behind each descriptor given to vaGetDisplayDRM, then answers with a display on
 * one shared X connection. A mutex guards that path; the display counts are read from symbols the
 * loaded driver exports.
 */
#include "va_display_double.h"

#include <va/va_drm.h>
#include <va/va_x11.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>

namespace {

std::mutex node_mutex;
std::string node;

int driver_counter(const char *name)
{
	// RTLD_NOLOAD finds the driver only if it is already loaded, yet still takes a reference,
	// which dlclose gives back.
	void *driver = dlopen(QUARN_TEST_VA_DRIVER, RTLD_NOW | RTLD_NOLOAD);
	if (!driver)
		return -1;
	auto *counter = static_cast<std::atomic<int> *>(dlsym(driver, name));
	int value = counter ? counter->load() : -1;
	dlclose(driver);
	return value;
}

} // namespace

extern "C" VADisplay vaGetDisplayDRM(int fd)
{
	char path[PATH_MAX] = {};
	ssize_t n =
		readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof(path) - 1);
	{
		std::lock_guard lock(node_mutex);
		node = n > 0 ? std::string(path, size_t(n)) : std::string();
	}
	// One connection to the X server for every display made here.
	static Display *x11 = XOpenDisplay(nullptr);
	return x11 ? vaGetDisplay(x11) : nullptr;
}

namespace quarn::qsvtest {

void *make_test_va_display()
{
	// Descriptor -1 has no entry under /proc/self/fd, so readlink fails and this call also resets
	// the recorded node to empty.
	VADisplay display = vaGetDisplayDRM(-1);
	int major = 0, minor = 0;
	if (display && vaInitialize(display, &major, &minor) == VA_STATUS_SUCCESS)
		return display;
	if (display)
		vaTerminate(display);
	return nullptr;
}

std::string last_drm_node()
{
	std::lock_guard lock(node_mutex);
	return node;
}

int live_va_displays()
{
	return driver_counter("quarn_test_va_live_displays");
}

int initialised_va_displays()
{
	return driver_counter("quarn_test_va_initialised_displays");
}

} // namespace quarn::qsvtest
