/* DXGI as this tree uses it: the factory and its adapters, and the two
 * interfaces of a shared texture (its shared handle and its keyed mutex).
 * Only the members the encoder module, its stand-in driver and its tests use
 * are declared; the vtables are this declaration's own layout. */
#pragma once

#include "win_types.h"

#define DXGI_ERROR_INVALID_CALL ((HRESULT)0x887A0001)
#define DXGI_ERROR_NOT_FOUND ((HRESULT)0x887A0002)
#define DXGI_ERROR_UNSUPPORTED ((HRESULT)0x887A0004)

#define DXGI_RESOURCE_PRIORITY_MINIMUM 0x28000000u
#define DXGI_RESOURCE_PRIORITY_LOW 0x50000000u
#define DXGI_RESOURCE_PRIORITY_NORMAL 0x78000000u
#define DXGI_RESOURCE_PRIORITY_HIGH 0xA0000000u
#define DXGI_RESOURCE_PRIORITY_MAXIMUM 0xC8000000u

typedef enum DXGI_FORMAT {
	DXGI_FORMAT_UNKNOWN = 0,
	DXGI_FORMAT_NV12 = 103,
} DXGI_FORMAT;

typedef struct DXGI_SAMPLE_DESC {
	UINT Count;
	UINT Quality;
} DXGI_SAMPLE_DESC;

typedef struct DXGI_ADAPTER_DESC {
	UINT VendorId;
	UINT DeviceId;
	UINT SubSysId;
	UINT Revision;
	SIZE_T DedicatedVideoMemory;
	LUID AdapterLuid;
} DXGI_ADAPTER_DESC;

QUARN_GUID(IID_IUnknown, 0x1aedf3d3, 0x7ea0, 0x44a7, 0x96, 0xa7, 0xc5, 0xbc, 0x74, 0x8a, 0xe9,
	   0x66);
QUARN_GUID(IID_IDXGIFactory1, 0x3e03c751, 0x17b5, 0x468d, 0xb2, 0x44, 0x93, 0x59, 0x17, 0x18, 0xad,
	   0x57);
QUARN_GUID(IID_IDXGIAdapter, 0x29fdca72, 0x0efa, 0x49a7, 0x8c, 0xf8, 0xef, 0x51, 0x89, 0x04, 0x87,
	   0x09);
QUARN_GUID(IID_IDXGIAdapter1, 0xcd46230a, 0x6b2c, 0x4357, 0x80, 0x09, 0xd2, 0x4a, 0x7f, 0xd2, 0x72,
	   0x1e);
QUARN_GUID(IID_IDXGIResource, 0x06875e0d, 0xe130, 0x42c0, 0x99, 0x00, 0x84, 0x79, 0xf3, 0xd3, 0x01,
	   0xe3);
QUARN_GUID(IID_IDXGIKeyedMutex, 0xb4a64966, 0x9734, 0x4c89, 0xb3, 0x85, 0x06, 0x68, 0x08, 0xc2,
	   0xd1, 0x64);

typedef struct IDXGIAdapter IDXGIAdapter;
typedef struct IDXGIAdapter IDXGIAdapter1;
typedef struct IDXGIFactory1 IDXGIFactory1;
typedef struct IDXGIResource IDXGIResource;
typedef struct IDXGIKeyedMutex IDXGIKeyedMutex;

/* One vtable serves IDXGIAdapter and IDXGIAdapter1. */
typedef struct IDXGIAdapterVtbl {
	HRESULT(STDMETHODCALLTYPE *QueryInterface)
	(IDXGIAdapter *self, REFIID riid, void **object);
	ULONG(STDMETHODCALLTYPE *AddRef)(IDXGIAdapter *self);
	ULONG(STDMETHODCALLTYPE *Release)(IDXGIAdapter *self);
	HRESULT(STDMETHODCALLTYPE *GetDesc)
	(IDXGIAdapter *self, DXGI_ADAPTER_DESC *desc);
} IDXGIAdapterVtbl;

struct IDXGIAdapter {
	const IDXGIAdapterVtbl *lpVtbl;
};

typedef struct IDXGIFactory1Vtbl {
	HRESULT(STDMETHODCALLTYPE *QueryInterface)
	(IDXGIFactory1 *self, REFIID riid, void **object);
	ULONG(STDMETHODCALLTYPE *AddRef)(IDXGIFactory1 *self);
	ULONG(STDMETHODCALLTYPE *Release)(IDXGIFactory1 *self);
	HRESULT(STDMETHODCALLTYPE *EnumAdapters)
	(IDXGIFactory1 *self, UINT index, IDXGIAdapter **adapter);
	HRESULT(STDMETHODCALLTYPE *EnumAdapters1)
	(IDXGIFactory1 *self, UINT index, IDXGIAdapter1 **adapter);
} IDXGIFactory1Vtbl;

struct IDXGIFactory1 {
	const IDXGIFactory1Vtbl *lpVtbl;
};

typedef struct IDXGIResourceVtbl {
	HRESULT(STDMETHODCALLTYPE *QueryInterface)
	(IDXGIResource *self, REFIID riid, void **object);
	ULONG(STDMETHODCALLTYPE *AddRef)(IDXGIResource *self);
	ULONG(STDMETHODCALLTYPE *Release)(IDXGIResource *self);
	HRESULT(STDMETHODCALLTYPE *GetSharedHandle)
	(IDXGIResource *self, HANDLE *handle);
} IDXGIResourceVtbl;

struct IDXGIResource {
	const IDXGIResourceVtbl *lpVtbl;
};

typedef struct IDXGIKeyedMutexVtbl {
	HRESULT(STDMETHODCALLTYPE *QueryInterface)
	(IDXGIKeyedMutex *self, REFIID riid, void **object);
	ULONG(STDMETHODCALLTYPE *AddRef)(IDXGIKeyedMutex *self);
	ULONG(STDMETHODCALLTYPE *Release)(IDXGIKeyedMutex *self);
	/* Waits until the mutex is released with `key` (or `milliseconds`
	 * pass: WAIT_TIMEOUT), then owns it. */
	HRESULT(STDMETHODCALLTYPE *AcquireSync)
	(IDXGIKeyedMutex *self, UINT64 key, DWORD milliseconds);
	/* Gives the mutex up; the next AcquireSync with `key` may take it. */
	HRESULT(STDMETHODCALLTYPE *ReleaseSync)
	(IDXGIKeyedMutex *self, UINT64 key);
} IDXGIKeyedMutexVtbl;

struct IDXGIKeyedMutex {
	const IDXGIKeyedMutexVtbl *lpVtbl;
};

/* The library's entry point; clients load it at run time. */
#ifdef __cplusplus
extern "C" {
#endif
HRESULT WINAPI CreateDXGIFactory1(REFIID riid, void **factory);
#ifdef __cplusplus
}
#endif
typedef HRESULT(WINAPI *PFN_CREATE_DXGI_FACTORY1)(REFIID riid, void **factory);
