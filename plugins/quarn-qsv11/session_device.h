// The device a Media SDK session works on, lent to the runtime by the
// application. On Linux this is a VA display on the render node of the Intel
// GPU: the legacy runtime of older GPUs opens no device of its own, and the
// newer one would otherwise open the first render node, whatever GPU that
// is. Elsewhere the runtime finds its device itself.
#pragma once

#include <mfxvideo++.h>

#include <memory>

class SessionDevice {
public:
	virtual ~SessionDevice() = default;
};

// Opens the device and hands it to the session (before Query and Init).
// Null when there is none to hand over; the session then goes on without,
// as the runtime allows. The device must outlive the session: destroy it
// after closing the session.
std::unique_ptr<SessionDevice> AttachSessionDevice(MFXVideoSession &session);
