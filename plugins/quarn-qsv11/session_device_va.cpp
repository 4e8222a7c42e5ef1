// The session device on Linux: a VA display on the Intel GPU's render node.
//
// QUARN_QSV_RENDER_NODE names the render node to use instead of the first
// Intel one (a machine with several Intel GPUs).
#include "qsv_log.h"
#include "render_node.h"
#include "session_device.h"

#include <va/va.h>
#include <va/va_drm.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

class VaDisplay : public SessionDevice {
public:
	VaDisplay(int fd, VADisplay display) : m_fd(fd), m_display(display) {}
	~VaDisplay() override
	{
		vaTerminate(m_display);
		close(m_fd);
	}
	VADisplay Handle() const { return m_display; }

private:
	int m_fd;
	VADisplay m_display;
};

std::string RenderNode()
{
	const char *chosen = getenv("QUARN_QSV_RENDER_NODE");
	if (chosen && *chosen)
		return chosen;
	return FindIntelRenderNode();
}

// Every instance and the load-time probe look for the device; saying once
// why there is none is enough.
std::atomic<bool> said_why_none{false};

void SayOnce(int level, const std::string &text)
{
	if (!said_why_none.exchange(true))
		blog(level, QSV_LOG_PREFIX "%s", text.c_str());
}

std::unique_ptr<VaDisplay> OpenVaDisplay(const std::string &node)
{
	int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		SayOnce(LOG_WARNING, "Cannot open the render node " + node);
		return nullptr;
	}
	VADisplay display = vaGetDisplayDRM(fd);
	int major = 0, minor = 0;
	if (!display || vaInitialize(display, &major, &minor) != VA_STATUS_SUCCESS) {
		if (display)
			vaTerminate(display);
		close(fd);
		SayOnce(LOG_WARNING, "No VA display on the render node " + node);
		return nullptr;
	}
	return std::make_unique<VaDisplay>(fd, display);
}

} // namespace

std::unique_ptr<SessionDevice> AttachSessionDevice(MFXVideoSession &session)
{
	std::string node = RenderNode();
	if (node.empty()) {
		SayOnce(LOG_INFO, "No Intel GPU render node found; the Media SDK runtime "
				  "opens its own device");
		return nullptr;
	}
	std::unique_ptr<VaDisplay> display = OpenVaDisplay(node);
	if (!display)
		return nullptr;
	mfxStatus sts = session.SetHandle(MFX_HANDLE_VA_DISPLAY, display->Handle());
	if (sts < MFX_ERR_NONE) {
		qsv_log_error("MFXVideoCORE_SetHandle failed[%d]", sts);
		return nullptr;
	}
	return display;
}
