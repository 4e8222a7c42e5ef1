/* Configuration and inspection of the software DXGI library (not part of the
 * platform interface: tests and tools use it to set up a simulated system).
 *
 * The adapter list is read when a factory is created, from the list set here
 * or, when none is set, from the environment variable QUARN_DXGI_ADAPTERS:
 * comma-separated "vendor:device" pairs in hexadecimal, e.g.
 * "10de:1d01,10de:1c82". No list means no adapters. Setting
 * QUARN_DXGI_FACTORY=fail makes CreateDXGIFactory1 fail. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the adapter list (same form as QUARN_DXGI_ADAPTERS); null returns to
 * the environment. */
void quarn_dxgi_set_adapters(const char *list);

/* Factories and adapters currently alive. */
uint32_t quarn_dxgi_live_objects(void);

#ifdef __cplusplus
}
#endif
