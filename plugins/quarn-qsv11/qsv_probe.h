// The load-time check that a hardware HEVC encoder can be set up at all.
#pragma once

// One trial initialisation with fixed parameters; true when every step
// worked. The first failing step is logged.
bool probe_hevc_encoder();
