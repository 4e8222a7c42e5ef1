// The session device on Windows: none. The runtime opens the adapter's
// Direct3D device itself.
#include "session_device.h"

std::unique_ptr<SessionDevice> AttachSessionDevice(MFXVideoSession &)
{
	return nullptr;
}
