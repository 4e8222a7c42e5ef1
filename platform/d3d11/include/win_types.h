/* The few Windows base types, result codes and helpers that the Direct3D 11
 * and DXGI declarations of this tree are written with, for systems without
 * the Windows headers (on Windows the system headers are used). */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#define WINAPI
#define STDMETHODCALLTYPE

typedef int32_t HRESULT;
typedef void *HANDLE;
typedef void *HMODULE;
typedef int BOOL;
typedef uint32_t UINT;
typedef uint32_t DWORD;
typedef uint64_t UINT64;
typedef uint32_t ULONG;
typedef size_t SIZE_T;

/* GUID_DEFINED as in the Windows headers: headers written for several
 * systems (NVIDIA's NVENC header among them) then use this GUID instead of
 * defining one of their own. */
#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct GUID {
	uint32_t Data1;
	uint16_t Data2;
	uint16_t Data3;
	uint8_t Data4[8];
} GUID;
#endif

typedef GUID IID;
typedef const GUID *REFGUID;
typedef const IID *REFIID;

typedef struct LUID {
	uint32_t LowPart;
	int32_t HighPart;
} LUID;

static inline bool IsEqualGUID(REFGUID a, REFGUID b)
{
	return memcmp(a, b, sizeof(GUID)) == 0;
}

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_FAIL ((HRESULT)0x80004005)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u

/* Declares a GUID constant in every translation unit that includes the
 * declaration, without warnings for the ones a unit does not use. */
#define QUARN_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
	__attribute__((unused)) static const GUID name = {          \
		l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
