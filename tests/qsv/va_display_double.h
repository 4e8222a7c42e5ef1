// libva-drm's display constructor for machines without a DRM device: the
// test program defines vaGetDisplayDRM, so the encoder's call binds to this
// one, which answers a real VA display on the X server instead. With
// LIBVA_DRIVER_NAME=quarn_test (va_test_driver/) vaInitialize then succeeds,
// so everything from vaInitialize on is libva's own.
#pragma once

#include <string>

namespace quarn::qsvtest {

// A VA display on the X server, initialised with the test driver (null
// without an X display or the driver); the caller terminates it.
void *make_test_va_display();

// The file behind the descriptor the last vaGetDisplayDRM call was given;
// empty before any.
std::string last_drm_node();

// Displays the test driver has initialised and not yet terminated, and
// initialised in all (-1 when the driver is not loaded).
int live_va_displays();
int initialised_va_displays();

} // namespace quarn::qsvtest
