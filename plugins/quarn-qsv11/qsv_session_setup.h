// Set-up steps shared by the load-time probe and the encoder instances, with
// the lines they log when a step fails.
#pragma once

#include "mfx_common/include/plugin_loader/plugin_loader.h"
#include "mfx_common/base_allocator.h"
#include "session_device.h"

#include <mfxvideo++.h>

#include <memory>

// Opens a hardware session (API 1.0 asked for), lends it the GPU's device
// (`device`, which must outlive the session; null when there is none to
// lend), reads its API version and, when that version has user plug-ins,
// loads the hardware HEVC encoder plug-in into `plugin`. False when a step
// failed.
bool OpenHevcSession(MFXVideoSession &session, std::unique_ptr<SessionDevice> &device,
		     std::unique_ptr<PluginLoader> &plugin);

// Lets the encoder correct `params` (Query), asks it for its surfaces
// (QueryIOSurf) and allocates them through the allocator's table. Answers
// the first failing status.
mfxStatus QueryAndAllocFrames(MFXVideoENCODE &encoder, MFXFrameAllocator &allocator,
			      mfxVideoParam &params, mfxFrameAllocResponse &response);
