/* The encoder's system services on POSIX systems: libraries through dlopen,
 * completion events on eventfd (the convention the NVENC stand-in shares),
 * and a Windows version that counts as newer than Windows 7.
 *
 * The libraries are found by their default names on the library search
 * path, or at the paths given by the environment:
 *   QUARN_DXGI_LIBRARY, QUARN_D3D11_LIBRARY, QUARN_NVENC_LIBRARY. */
#include "../nvenc_platform.h"

#include "completion_event.h"

#include <dlfcn.h>
#include <stdlib.h>

static const char *library_env[] = {
	[NVENC_SYS_DXGI] = "QUARN_DXGI_LIBRARY",
	[NVENC_SYS_D3D11] = "QUARN_D3D11_LIBRARY",
};

static const char *library_default[] = {
	[NVENC_SYS_DXGI] = "libdxgi.so",
	[NVENC_SYS_D3D11] = "libd3d11.so",
};

static const char *name_from(const char *env, const char *fallback)
{
	const char *value = getenv(env);
	return value && *value ? value : fallback;
}

const char *nvenc_sys_library_name(enum nvenc_sys_library library)
{
	return name_from(library_env[library], library_default[library]);
}

void *nvenc_sys_get_library(enum nvenc_sys_library library)
{
	const char *name = nvenc_sys_library_name(library);
	void *handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
	if (!handle)
		handle = dlopen(name, RTLD_NOW);
	return handle;
}

void *nvenc_sys_get_proc(void *library, const char *name)
{
	return library ? dlsym(library, name) : NULL;
}

const char *nvenc_sys_nvenc_library_name(void)
{
	return name_from("QUARN_NVENC_LIBRARY", "libnvidia-encode.so.1");
}

void *nvenc_sys_open_nvenc_library(void)
{
	return dlopen(nvenc_sys_nvenc_library_name(), RTLD_NOW);
}

void *nvenc_sys_event_create(void)
{
	return completion_event_create(true);
}

bool nvenc_sys_event_wait(void *event)
{
	return completion_event_wait(event, -1);
}

void nvenc_sys_event_close(void *event)
{
	completion_event_close(event);
}

uint32_t get_win_ver_int(void)
{
	return 0x0A00;
}
