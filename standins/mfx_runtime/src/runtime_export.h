// Marks the SDK entry points the runtime library exports; everything else in
// the library stays hidden.
#pragma once

#define MFXRT_EXPORT __attribute__((visibility("default")))
