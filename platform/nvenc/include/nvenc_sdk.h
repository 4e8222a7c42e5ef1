/* NVIDIA's NVENC API header (<ffnvcodec/nvEncodeAPI.h>, API 11.1) as the
 * encoder module, the stand-in driver and their tests include it, with the
 * few things the header leaves to its clients:
 *
 * - On systems without the Windows headers, the GUID of our Direct3D 11
 *   declarations comes first, so that NVENC and Direct3D 11 share one GUID
 *   type (the header defines its own only when none is defined).
 * - Pointer types of the library's two entry points: the header declares the
 *   functions, but a client that loads the library at run time calls them
 *   through pointers.
 * - The driver's version word: NvEncodeAPIGetMaxSupportedVersion answers the
 *   highest API version as major * 16 + minor, unlike the major |
 *   minor << 24 of the version words in records. */
#pragma once

#ifndef _WIN32
#include "win_types.h"
#endif
#include <ffnvcodec/nvEncodeAPI.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef NVENCSTATUS(NVENCAPI *PNVENCODEAPIGETMAXSUPPORTEDVERSION)(uint32_t *version);
typedef NVENCSTATUS(NVENCAPI *PNVENCODEAPICREATEINSTANCE)(NV_ENCODE_API_FUNCTION_LIST *functions);

/* A driver version word from an API version's major and minor numbers. */
#define NVENC_DRIVER_VERSION(major, minor) (((uint32_t)(major) << 4) | (uint32_t)(minor))

/* The driver version word of the API this tree is built with. */
#define NVENC_HEADER_DRIVER_VERSION \
	NVENC_DRIVER_VERSION(NVENCAPI_MAJOR_VERSION, NVENCAPI_MINOR_VERSION)

/* The driver version word of an API version as records and
 * nvEncOpenEncodeSessionEx carry it (major | minor << 24). */
static inline uint32_t nvenc_driver_version_of_api(uint32_t api_version)
{
	return NVENC_DRIVER_VERSION(api_version & 0xffu, (api_version >> 24) & 0xfu);
}

#ifdef __cplusplus
}
#endif
