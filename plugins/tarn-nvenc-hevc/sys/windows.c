/* The encoder's system services on Windows. */
#include "../nvenc_platform.h"

/* Serves the encoder's platform calls with Win32: libraries are found by enum value in a name
   table and handed out as opaque pointers, and completion events are kernel event handles passed
   the same way. */
static const char *library_names[] = {
	[NVENC_SYS_DXGI] = "DXGI.dll",
	[NVENC_SYS_D3D11] = "D3D11.dll",
};

const char *nvenc_sys_library_name(enum nvenc_sys_library library)
{
	return library_names[library];
}

void *nvenc_sys_get_library(enum nvenc_sys_library library)
{
	const char *name = library_names[library];
	HMODULE module = GetModuleHandleA(name);
	if (!module)
		module = LoadLibraryA(name);
	return module;
}

void *nvenc_sys_get_proc(void *library, const char *name)
{
	return library ? (void *)GetProcAddress(library, name) : NULL;
}

const char *nvenc_sys_nvenc_library_name(void)
{
	/* NVIDIA's drivers ship the API as nvEncodeAPI64.dll for 64-bit
	 * processes and nvEncodeAPI.dll for 32-bit ones. */
#ifdef _WIN64
	return "nvEncodeAPI64.dll";
#else
	return "nvEncodeAPI.dll";
#endif
}

void *nvenc_sys_open_nvenc_library(void)
{
	/* No error dialog for a library that is not there. */
	UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS);
	HMODULE module = LoadLibraryA(nvenc_sys_nvenc_library_name());
	/* The error mode belongs to the whole process, so the saved value has to be put back. */
	SetErrorMode(mode);
	return module;
}

void *nvenc_sys_event_create(void)
{
	return CreateEventW(NULL, TRUE, TRUE, NULL);
}

bool nvenc_sys_event_wait(void *event)
{
	return WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0;
}

void nvenc_sys_event_close(void *event)
{
	CloseHandle(event);
}
