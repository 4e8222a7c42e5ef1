/*
 * Read first by every file of ours that the Windows build compiles (through
 * -include): what libobs's headers need to compile with mingw-w64 as they do
 * with the compiler libobs is built with on Windows.
 *
 * - SIMDe (through libobs's util/sse-intrin.h) defines the SSE intrinsics
 *   itself unless mingw's own intrinsics were declared first.
 * - libobs declares its printf-like functions (blog, dstr_printf, ...) with
 *   the compiler's "printf" format check, which mingw takes as the old
 *   msvcrt's printf (no %zu, no %lld). obs.dll formats with the Universal
 *   CRT, whose printf is C99's: those declarations are checked as such.
 *   Our own printf family is mingw's C99 one (__USE_MINGW_ANSI_STDIO).
 * - libobs marks its module entry points for export only under Microsoft's
 *   compiler (EXPORT is empty with mingw), and a DLL that marks nothing
 *   exports every symbol it has. The entry points are declared here with
 *   dllexport, so a module exports those it defines and nothing else.
 */
#pragma once

#ifdef _WIN32
#include <intrin.h>

#define __printf__ __gnu_printf__
#include <util/base.h>
#include <util/dstr.h>
#include <util/profiler.h>
#undef __printf__

#include <obs-module.h>

#ifdef __cplusplus
extern "C" {
#endif
/* libobs's module entry points: the MODULE_EXPORT declarations of
 * obs-module.h (cmake/windows/check_dll.cmake reads them from there). */
__declspec(dllexport) void obs_module_set_pointer(obs_module_t *module);
__declspec(dllexport) uint32_t obs_module_ver(void);
__declspec(dllexport) bool obs_module_load(void);
__declspec(dllexport) void obs_module_unload(void);
__declspec(dllexport) void obs_module_post_load(void);
__declspec(dllexport) void obs_module_set_locale(const char *locale);
__declspec(dllexport) void obs_module_free_locale(void);
__declspec(dllexport) bool obs_module_get_string(const char *lookup_string,
						 const char **translated_string);
__declspec(dllexport) const char *obs_module_author(void);
__declspec(dllexport) const char *obs_module_name(void);
__declspec(dllexport) const char *obs_module_description(void);
#ifdef __cplusplus
}
#endif
#endif
