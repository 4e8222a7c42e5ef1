/* The platform interfaces the encoder works with: Direct3D 11 and DXGI,
 * NVIDIA's NVENC API (its own header on every system), and the few kernel
 * services around them (system libraries, completion events, the Windows
 * version). On Windows these are the platform's own headers and calls;
 * elsewhere the Direct3D 11 declarations of this tree and the POSIX side of
 * the services in sys/. */
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <dxgi.h>
#include <d3d11.h>
#include <util/windows/win-version.h>
typedef HRESULT(WINAPI *PFN_CREATE_DXGI_FACTORY1)(REFIID riid, void **factory);
#else
#include "d3d11_api.h"
#endif
#include "nvenc_sdk.h"

#include <stdbool.h>
#include <stdint.h>

/* The system libraries the encoder loads by name. */
enum nvenc_sys_library {
	NVENC_SYS_DXGI,
	NVENC_SYS_D3D11,
};

/* The file name of a system library (for loading and for messages). */
const char *nvenc_sys_library_name(enum nvenc_sys_library library);

/* The library if the process has it loaded already, else loaded now; null
 * when it is absent. Libraries stay loaded for the life of the process. */
void *nvenc_sys_get_library(enum nvenc_sys_library library);

void *nvenc_sys_get_proc(void *library, const char *name);

/* The name of the NVENC library. */
const char *nvenc_sys_nvenc_library_name(void);

/* Opens the NVENC library (symbols are then found with os_dlsym); null when
 * it is absent. Unlike os_dlopen it logs nothing: most machines have no
 * NVIDIA driver, and the support check is silent. */
void *nvenc_sys_open_nvenc_library(void);

/* Completion events: manual reset, created signalled. */
void *nvenc_sys_event_create(void);
/* Waits without time-out until the event is signalled. */
bool nvenc_sys_event_wait(void *event);
void nvenc_sys_event_close(void *event);

#ifndef _WIN32
/* The Windows version as 0xMMmm; other systems count as newer than 7. */
uint32_t get_win_ver_int(void);
#endif
