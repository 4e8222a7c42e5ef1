/* Direct3D 11 as this tree uses it: devices and their immediate contexts,
 * 2D textures (NV12), shared resources, copies and CPU mapping of staging
 * textures. Only the members the encoder module, its stand-in driver and its
 * tests use are declared; the vtables are this declaration's own layout. */
#pragma once

#include "dxgi_api.h"

/* Declares a C-callable subset of Direct3D 11 in which each object is a struct holding a pointer
   to a table of functions, called as object->lpVtbl->Method(object, ...). A client obtains a
   device and its immediate context from the entry point, creates or opens textures through the
   device, then copies and maps them through the context. Caller and implementation must be built
   with the same member order, because calls are resolved by slot position alone. */
#define D3D11_SDK_VERSION 7u

typedef enum D3D_DRIVER_TYPE {
	D3D_DRIVER_TYPE_UNKNOWN = 0,
	D3D_DRIVER_TYPE_HARDWARE = 1,
} D3D_DRIVER_TYPE;

typedef enum D3D_FEATURE_LEVEL {
	D3D_FEATURE_LEVEL_11_0 = 0xb000,
} D3D_FEATURE_LEVEL;

typedef enum D3D11_USAGE {
	D3D11_USAGE_DEFAULT = 0,
	D3D11_USAGE_IMMUTABLE = 1,
	D3D11_USAGE_DYNAMIC = 2,
	D3D11_USAGE_STAGING = 3,
} D3D11_USAGE;

/* Bind, CPU access and misc values are single bits, combined with OR in the matching fields of the
   texture description. */
#define D3D11_BIND_SHADER_RESOURCE 0x8u
#define D3D11_BIND_RENDER_TARGET 0x20u

#define D3D11_CPU_ACCESS_WRITE 0x10000u
#define D3D11_CPU_ACCESS_READ 0x20000u

#define D3D11_RESOURCE_MISC_SHARED 0x2u
#define D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX 0x100u

/* The values work as bits: read and write together are 1 | 2 = 3. */
typedef enum D3D11_MAP {
	D3D11_MAP_READ = 1,
	D3D11_MAP_WRITE = 2,
	D3D11_MAP_READ_WRITE = 3,
} D3D11_MAP;

typedef struct D3D11_TEXTURE2D_DESC {
	UINT Width;
	UINT Height;
	UINT MipLevels;
	UINT ArraySize;
	DXGI_FORMAT Format;
	DXGI_SAMPLE_DESC SampleDesc;
	D3D11_USAGE Usage;
	UINT BindFlags;
	UINT CPUAccessFlags;
	UINT MiscFlags;
} D3D11_TEXTURE2D_DESC;

typedef struct D3D11_SUBRESOURCE_DATA {
	const void *pSysMem;
	UINT SysMemPitch;
	UINT SysMemSlicePitch;
} D3D11_SUBRESOURCE_DATA;

/* For NV12 the luma rows come first, then height / 2 rows of interleaved
 * chroma, all RowPitch bytes apart. */
typedef struct D3D11_MAPPED_SUBRESOURCE {
	void *pData;
	/* Step rows by this value, not by the width, as rows may be padded. For NV12 with 1080 rows
	   and a pitch of 2048, chroma starts at byte 1080 * 2048 = 2211840 and the whole picture spans
	   1620 rows. */
	UINT RowPitch;
	UINT DepthPitch;
} D3D11_MAPPED_SUBRESOURCE;

/* Each including unit gets its own static copy of these identifiers, so compare them by content
   with IsEqualGUID, not by address. */
QUARN_GUID(IID_ID3D11Device, 0x467df27c, 0xf152, 0x4901, 0x9e, 0xa7, 0x0b, 0x13, 0x53, 0x8b, 0x97,
	   0x2a);
QUARN_GUID(IID_ID3D11DeviceContext, 0x49bad90f, 0x2cd3, 0x437a, 0x80, 0x5e, 0x95, 0x4f, 0xbb, 0xbe,
	   0x23, 0x4e);
QUARN_GUID(IID_ID3D11Resource, 0xb822d084, 0xd06f, 0x424e, 0xbb, 0xbf, 0x86, 0x3d, 0xf6, 0x23, 0x90,
	   0xf4);
QUARN_GUID(IID_ID3D11Texture2D, 0x95537c87, 0x91b7, 0x4b68, 0xb6, 0xbe, 0x7e, 0xfb, 0x7b, 0x2c,
	   0x74, 0x42);

typedef struct ID3D11Device ID3D11Device;
typedef struct ID3D11DeviceContext ID3D11DeviceContext;
typedef struct ID3D11Resource ID3D11Resource;
typedef struct ID3D11Texture2D ID3D11Texture2D;

/* The members every resource has; ID3D11Texture2DVtbl begins with them, so
 * a texture may be passed wherever a resource is asked for. */
#define QUARN_D3D11_RESOURCE_MEMBERS(Self)                                         \
	HRESULT(STDMETHODCALLTYPE *QueryInterface)                                 \
	(Self * self, REFIID riid, void **object);                                 \
	ULONG(STDMETHODCALLTYPE *AddRef)(Self * self);                             \
	ULONG(STDMETHODCALLTYPE *Release)(Self * self);                            \
	void(STDMETHODCALLTYPE * GetDevice)(Self * self, ID3D11Device * *device);  \
	void(STDMETHODCALLTYPE * SetEvictionPriority)(Self * self, UINT priority); \
	UINT(STDMETHODCALLTYPE *GetEvictionPriority)(Self * self);

typedef struct ID3D11ResourceVtbl {
	QUARN_D3D11_RESOURCE_MEMBERS(ID3D11Resource)
} ID3D11ResourceVtbl;

struct ID3D11Resource {
	const ID3D11ResourceVtbl *lpVtbl;
};

/* To C the texture and resource types are unrelated, so passing a texture as a resource takes a
   pointer cast. The shared members must stay first, or calls made through the cast pointer would
   reach the wrong slot. */
typedef struct ID3D11Texture2DVtbl {
	QUARN_D3D11_RESOURCE_MEMBERS(ID3D11Texture2D)
	void(STDMETHODCALLTYPE *GetDesc)(ID3D11Texture2D *self, D3D11_TEXTURE2D_DESC *desc);
} ID3D11Texture2DVtbl;

struct ID3D11Texture2D {
	const ID3D11Texture2DVtbl *lpVtbl;
};

typedef struct ID3D11DeviceVtbl {
	HRESULT(STDMETHODCALLTYPE *QueryInterface)
	(ID3D11Device *self, REFIID riid, void **object);
	ULONG(STDMETHODCALLTYPE *AddRef)(ID3D11Device *self);
	ULONG(STDMETHODCALLTYPE *Release)(ID3D11Device *self);
	HRESULT(STDMETHODCALLTYPE *CreateTexture2D)
	(ID3D11Device *self, const D3D11_TEXTURE2D_DESC *desc,
	 const D3D11_SUBRESOURCE_DATA *initial_data, ID3D11Texture2D **texture);
	/* The riid names the interface wanted, and the untyped result must be read as exactly that
	   interface. */
	HRESULT(STDMETHODCALLTYPE *OpenSharedResource)
	(ID3D11Device *self, HANDLE handle, REFIID riid, void **resource);
	/* By COM convention the returned context carries a reference that the caller must release. */
	void(STDMETHODCALLTYPE *GetImmediateContext)(ID3D11Device *self,
						     ID3D11DeviceContext **context);
} ID3D11DeviceVtbl;

struct ID3D11Device {
	const ID3D11DeviceVtbl *lpVtbl;
};

typedef struct ID3D11DeviceContextVtbl {
	HRESULT(STDMETHODCALLTYPE *QueryInterface)
	(ID3D11DeviceContext *self, REFIID riid, void **object);
	ULONG(STDMETHODCALLTYPE *AddRef)(ID3D11DeviceContext *self);
	ULONG(STDMETHODCALLTYPE *Release)(ID3D11DeviceContext *self);
	/* Destination comes before source. There is no result code, so a failed copy is not reported
	   here. */
	void(STDMETHODCALLTYPE *CopyResource)(ID3D11DeviceContext *self,
					      ID3D11Resource *destination, ID3D11Resource *source);
	/* Pair each successful call with Unmap on the same resource and subresource; the mapped
	   pointer is valid only between the two. */
	HRESULT(STDMETHODCALLTYPE *Map)
	(ID3D11DeviceContext *self, ID3D11Resource *resource, UINT subresource, D3D11_MAP map_type,
	 UINT map_flags, D3D11_MAPPED_SUBRESOURCE *mapped);
	void(STDMETHODCALLTYPE *Unmap)(ID3D11DeviceContext *self, ID3D11Resource *resource,
				       UINT subresource);
} ID3D11DeviceContextVtbl;

struct ID3D11DeviceContext {
	const ID3D11DeviceContextVtbl *lpVtbl;
};

/* The library's entry point; clients load it at run time. */
#ifdef __cplusplus
extern "C" {
#endif
/* C linkage keeps the exported name unmangled, so it can be looked up by name at run time. In
   Direct3D 11 a non-null adapter requires the UNKNOWN driver type. */
HRESULT WINAPI D3D11CreateDevice(IDXGIAdapter *adapter, D3D_DRIVER_TYPE driver_type,
				 HMODULE software, UINT flags,
				 const D3D_FEATURE_LEVEL *feature_levels, UINT levels,
				 UINT sdk_version, ID3D11Device **device, D3D_FEATURE_LEVEL *level,
				 ID3D11DeviceContext **context);
#ifdef __cplusplus
}
#endif
/* Keep this in step with the prototype above: a symbol looked up at run time is cast to this type,
   so the compiler cannot catch a mismatch. */
typedef HRESULT(WINAPI *PFN_D3D11_CREATE_DEVICE)(IDXGIAdapter *adapter, D3D_DRIVER_TYPE driver_type,
						 HMODULE software, UINT flags,
						 const D3D_FEATURE_LEVEL *feature_levels,
						 UINT levels, UINT sdk_version,
						 ID3D11Device **device, D3D_FEATURE_LEVEL *level,
						 ID3D11DeviceContext **context);
