/*
 * libobs's Windows version queries (exported by obs.dll on Windows; Debian's
 * libobs-dev does not ship this header).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <wchar.h>

#include <util/c99defs.h>

#ifdef __cplusplus
extern "C" {
#endif

struct win_version_info {
	int major;
	int minor;
	int build;
	int revis;
};

EXPORT bool is_64_bit_windows(void);
EXPORT bool get_dll_ver(const wchar_t *lib, struct win_version_info *info);
EXPORT void get_win_ver(struct win_version_info *info);
/* The version as 0xMMmm (major, minor): 0x601 is Windows 7. */
EXPORT uint32_t get_win_ver_int(void);

#ifdef __cplusplus
}
#endif
