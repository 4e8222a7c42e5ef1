/* Software DXGI: a factory whose adapters come from a configured list of PCI
 * vendor and device ids, so that a system's graphics adapters can be
 * simulated on a machine without them. */
#include "dxgi_api.h"
#include "quarn_dxgi_control.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

/* More adapters than any system has; the rest of a longer list is ignored. */
#define MAX_ADAPTERS 16

/* The interface is the first member, so an IDXGIAdapter pointer and a pointer to this struct are
   the same address, which the casts in the methods rely on. */
struct adapter {
	IDXGIAdapter iface;
	atomic_uint refs;
	DXGI_ADAPTER_DESC desc;
};

/* Holds its own parsed copy of the adapter list, made once at creation. A later
   quarn_dxgi_set_adapters call therefore changes only factories created after it. */
struct factory {
	IDXGIFactory1 iface;
	atomic_uint refs;
	size_t count;
	DXGI_ADAPTER_DESC descs[MAX_ADAPTERS];
};

/* Factories and adapters together: raised when one is created, lowered when its last reference
   goes. */
static atomic_uint live_objects;
/* Guards configured_list and list_configured, which have to change together. */
static pthread_mutex_t config_mutex = PTHREAD_MUTEX_INITIALIZER;
static char *configured_list;
static bool list_configured;

/* A null list hands control back to the environment variable. Any other list overrides it, even
   one without a single valid entry. */
EXPORT void quarn_dxgi_set_adapters(const char *list)
{
	pthread_mutex_lock(&config_mutex);
	free(configured_list);
	configured_list = list ? strdup(list) : NULL;
	list_configured = list != NULL;
	pthread_mutex_unlock(&config_mutex);
}

EXPORT uint32_t quarn_dxgi_live_objects(void)
{
	return atomic_load(&live_objects);
}

/* Parses "vvvv:dddd[,vvvv:dddd...]"; entries that do not parse are skipped. */
static size_t parse_adapters(const char *list, DXGI_ADAPTER_DESC *descs)
{
	size_t count = 0;
	const char *p = list;
	while (p && *p && count < MAX_ADAPTERS) {
		const char *end = strchr(p, ',');
		size_t len = end ? (size_t)(end - p) : strlen(p);
		char entry[32];
		/* One byte stays free for the terminator, so an entry of 32 characters or more is skipped. */
		if (len < sizeof(entry)) {
			unsigned vendor, device;
			char tail;
			memcpy(entry, p, len);
			entry[len] = 0;
			/* The trailing %c catches leftovers: "1234:abcd" converts two items and is accepted,
			   "1234:abcdx" converts three and is skipped. "12345:1" scans but fails the 16-bit
			   range check. */
			if (sscanf(entry, " %x:%x %c", &vendor, &device, &tail) == 2 &&
			    vendor <= 0xffff && device <= 0xffff) {
				DXGI_ADAPTER_DESC *d = &descs[count];
				memset(d, 0, sizeof(*d));
				d->VendorId = vendor;
				d->DeviceId = device;
				d->DedicatedVideoMemory = (SIZE_T)256 << 20;
				/* Numbered by accepted entries, so skipped ones leave no gap: the first adapter
				   gets 0x1000, the second 0x1001. The same index keeps its LUID however often it
				   is enumerated. */
				d->AdapterLuid.LowPart = (uint32_t)(0x1000 + count);
				count++;
			}
		}
		p = end ? end + 1 : NULL;
	}
	return count;
}

static HRESULT STDMETHODCALLTYPE adapter_query(IDXGIAdapter *self, REFIID riid, void **object)
{
	if (!object)
		return E_POINTER;
	if (IsEqualGUID(riid, &IID_IUnknown) || IsEqualGUID(riid, &IID_IDXGIAdapter) ||
	    IsEqualGUID(riid, &IID_IDXGIAdapter1)) {
		self->lpVtbl->AddRef(self);
		*object = self;
		return S_OK;
	}
	*object = NULL;
	return E_NOINTERFACE;
}

static ULONG STDMETHODCALLTYPE adapter_add_ref(IDXGIAdapter *self)
{
	struct adapter *a = (struct adapter *)self;
	return atomic_fetch_add(&a->refs, 1) + 1;
}

static ULONG STDMETHODCALLTYPE adapter_release(IDXGIAdapter *self)
{
	struct adapter *a = (struct adapter *)self;
	/* The fetch returns the old count, so exactly one caller sees zero and frees the object. */
	ULONG refs = atomic_fetch_sub(&a->refs, 1) - 1;
	if (refs == 0) {
		free(a);
		atomic_fetch_sub(&live_objects, 1);
	}
	return refs;
}

static HRESULT STDMETHODCALLTYPE adapter_get_desc(IDXGIAdapter *self, DXGI_ADAPTER_DESC *desc)
{
	if (!desc)
		return E_INVALIDARG;
	*desc = ((struct adapter *)self)->desc;
	return S_OK;
}

static const IDXGIAdapterVtbl adapter_vtbl = {
	adapter_query,
	adapter_add_ref,
	adapter_release,
	adapter_get_desc,
};

static HRESULT STDMETHODCALLTYPE factory_query(IDXGIFactory1 *self, REFIID riid, void **object)
{
	if (!object)
		return E_POINTER;
	if (IsEqualGUID(riid, &IID_IUnknown) || IsEqualGUID(riid, &IID_IDXGIFactory1)) {
		self->lpVtbl->AddRef(self);
		*object = self;
		return S_OK;
	}
	*object = NULL;
	return E_NOINTERFACE;
}

static ULONG STDMETHODCALLTYPE factory_add_ref(IDXGIFactory1 *self)
{
	struct factory *f = (struct factory *)self;
	return atomic_fetch_add(&f->refs, 1) + 1;
}

static ULONG STDMETHODCALLTYPE factory_release(IDXGIFactory1 *self)
{
	struct factory *f = (struct factory *)self;
	ULONG refs = atomic_fetch_sub(&f->refs, 1) - 1;
	if (refs == 0) {
		free(f);
		atomic_fetch_sub(&live_objects, 1);
	}
	return refs;
}

/* Each successful call makes a new adapter with one reference, owned by the caller. An index at or
   past the count answers DXGI_ERROR_NOT_FOUND, which is how a caller finds the end of the list. */
static HRESULT STDMETHODCALLTYPE factory_enum(IDXGIFactory1 *self, UINT index, IDXGIAdapter **out)
{
	struct factory *f = (struct factory *)self;
	if (!out)
		return DXGI_ERROR_INVALID_CALL;
	*out = NULL;
	if (index >= f->count)
		return DXGI_ERROR_NOT_FOUND;

	struct adapter *a = calloc(1, sizeof(*a));
	if (!a)
		return E_OUTOFMEMORY;
	a->iface.lpVtbl = &adapter_vtbl;
	atomic_init(&a->refs, 1);
	/* The description is copied and no reference to the factory is taken, so an adapter may
	   outlive its factory. */
	a->desc = f->descs[index];
	atomic_fetch_add(&live_objects, 1);
	*out = &a->iface;
	return S_OK;
}

static HRESULT STDMETHODCALLTYPE factory_enum1(IDXGIFactory1 *self, UINT index, IDXGIAdapter1 **out)
{
	return factory_enum(self, index, out);
}

static const IDXGIFactory1Vtbl factory_vtbl = {
	factory_query, factory_add_ref, factory_release, factory_enum, factory_enum1,
};

EXPORT HRESULT WINAPI CreateDXGIFactory1(REFIID riid, void **out)
{
	if (!out)
		return E_INVALIDARG;
	*out = NULL;
	if (!IsEqualGUID(riid, &IID_IDXGIFactory1) && !IsEqualGUID(riid, &IID_IUnknown))
		return E_NOINTERFACE;

	/* Read on each call, so a simulated failure can be switched on and off between factories. */
	const char *fail = getenv("QUARN_DXGI_FACTORY");
	if (fail && strcmp(fail, "fail") == 0)
		return DXGI_ERROR_UNSUPPORTED;

	struct factory *f = calloc(1, sizeof(*f));
	if (!f)
		return E_OUTOFMEMORY;
	f->iface.lpVtbl = &factory_vtbl;
	atomic_init(&f->refs, 1);

	/* The lock is held through parsing because the string is used in place, and
	   quarn_dxgi_set_adapters frees it. With no list at all the factory is still created, with
	   zero adapters. */
	pthread_mutex_lock(&config_mutex);
	const char *list = list_configured ? configured_list : getenv("QUARN_DXGI_ADAPTERS");
	f->count = parse_adapters(list, f->descs);
	pthread_mutex_unlock(&config_mutex);

	atomic_fetch_add(&live_objects, 1);
	*out = &f->iface;
	return S_OK;
}
