/* Software Direct3D 11: devices on simulated adapters, NV12 textures kept in
 * host memory, shared handles that any device of the process can open,
 * keyed mutexes that order access between devices, CopyResource, CPU mapping
 * of staging textures, eviction priorities and reference counting. */
#include "d3d11_api.h"
#include "quarn_d3d11_control.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Emulates the part of Direct3D 11 through which several devices of one process exchange NV12
   frames. D3D11CreateDevice yields a device, which makes textures; each texture is a
   reference-counted object in front of a surface that holds the pixels. A shareable surface is
   entered in a process-wide table, where another device finds it by handle and wraps it in a
   texture of its own, so both see the same memory. Calls arrive through the vtables. The lock of a
   surface and global_lock are not held at the same time. */
#define EXPORT __attribute__((visibility("default")))

/* Gets from an interface pointer back to the struct it is embedded in by subtracting the member's
   offset. A texture has three interfaces at different offsets, so the member named must be the one
   the pointer came from. */
#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

/* Rows are laid out at a pitch aligned like a GPU's, so that clients which
 * assume pitch == width show up in tests. */
#define PITCH_ALIGNMENT 64u

/* Larger textures than this are refused (E_OUTOFMEMORY): no client of this
 * tree encodes beyond 8K. */
#define MAX_DIMENSION 8192u

struct device;
struct texture;

/* The storage of a texture, shared by every texture object (one per device
 * that created or opened it). */
struct surface {
	/* Counts texture objects, not the references clients hold on them. */
	atomic_uint refs;
	D3D11_TEXTURE2D_DESC desc;
	uint32_t pitch;
	uint8_t *pixels;
	size_t size;
	uint32_t handle; /* 0 when not shared */
	bool keyed;

	pthread_mutex_t lock; /* guards pixels, mapping and the keyed mutex */
	/* Broadcast whenever the keyed mutex is given up; waiters then check owner and key again. */
	pthread_cond_t released;
	bool mapped;
	/* Starts at 0 from calloc, so the first acquire of a new surface has to ask for key 0. */
	UINT64 key;            /* key of the last release */
	/* A plain pointer without a reference, which is why texture_release clears it before the
	   texture is freed. */
	struct texture *owner; /* holder of the keyed mutex, or null */
};

/* One device's view of a surface. The three interfaces share a single reference count, so a
   reference taken through one may be released through another. */
struct texture {
	ID3D11Texture2D iface;
	IDXGIResource resource_iface;
	IDXGIKeyedMutex mutex_iface;
	atomic_uint refs;
	/* Counted reference: a device outlives its textures even when the client has released it. */
	struct device *device;
	struct surface *surface;
	atomic_uint priority;
	struct texture *prev, *next; /* in the live list */
};

struct device {
	ID3D11Device iface;
	ID3D11DeviceContext context_iface;
	atomic_uint refs; /* the device and its immediate context together */
	DXGI_ADAPTER_DESC adapter;
};

/* Process-wide state: the shared-handle table and the live texture list. */
static pthread_mutex_t global_lock = PTHREAD_MUTEX_INITIALIZER;
/* Unordered array of the surfaces that have a handle. It holds no references; surface_release
   takes an entry out when the last texture is gone. */
static struct surface **shared;
static size_t shared_count, shared_capacity;
static uint32_t next_handle = 0x1000;
static struct texture *live_textures;
static uint32_t live_devices, live_texture_count, live_surfaces;
static uint64_t shared_opens, copies, unsynchronised_copies;

EXPORT void quarn_d3d11_get_stats(struct quarn_d3d11_stats *stats)
{
	pthread_mutex_lock(&global_lock);
	stats->devices = live_devices;
	stats->textures = live_texture_count;
	stats->surfaces = live_surfaces;
	stats->textures_at_maximum_priority = 0;
	/* Priorities are counted on demand by walking the list, so setting one needs no shared
	   counter. */
	for (struct texture *t = live_textures; t; t = t->next)
		if (atomic_load(&t->priority) == DXGI_RESOURCE_PRIORITY_MAXIMUM)
			stats->textures_at_maximum_priority++;
	stats->shared_opens = shared_opens;
	stats->copies = copies;
	stats->unsynchronised_copies = unsynchronised_copies;
	pthread_mutex_unlock(&global_lock);
}

/* ---------------------------------------------------------------------- */
/* Surfaces */

static uint32_t rows_of(const D3D11_TEXTURE2D_DESC *desc)
{
	/* NV12 has a full-height luma plane followed by a half-height plane of interleaved chroma at
	   the same pitch: a height of 1080 gives 1080 + 540 = 1620 rows. */
	return desc->Height + desc->Height / 2;
}

/* Answers a zero-filled surface with one reference, which passes to the texture built on it, or
   null with nothing left allocated. */
static struct surface *surface_create(const D3D11_TEXTURE2D_DESC *desc)
{
	struct surface *s = calloc(1, sizeof(*s));
	if (!s)
		return NULL;
	s->desc = *desc;
	/* Rounds up to the next multiple of 64: a width of 1366 gives 1429 with the low six bits
	   cleared, which is 1408, while 1920 stays 1920. */
	s->pitch = (desc->Width + PITCH_ALIGNMENT - 1) & ~(PITCH_ALIGNMENT - 1);
	s->size = (size_t)s->pitch * rows_of(desc);
	s->pixels = calloc(1, s->size);
	if (!s->pixels) {
		free(s);
		return NULL;
	}
	s->keyed = (desc->MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) != 0;
	atomic_init(&s->refs, 1);
	pthread_mutex_init(&s->lock, NULL);
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	/* Must be the clock that deadline_after reads, since timed waits compare against an absolute
	   time. A monotonic clock also keeps changes of the wall clock from stretching or cutting a
	   wait. */
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&s->released, &attr);
	pthread_condattr_destroy(&attr);

	pthread_mutex_lock(&global_lock);
	live_surfaces++;
	pthread_mutex_unlock(&global_lock);
	return s;
}

/* Gives the surface a handle in the process-wide table. */
static bool surface_share(struct surface *s)
{
	bool ok = true;
	pthread_mutex_lock(&global_lock);
	if (shared_count == shared_capacity) {
		size_t capacity = shared_capacity ? shared_capacity * 2 : 16;
		/* The result goes to a separate variable because a failed realloc leaves the old table
		   valid and still in use. */
		struct surface **grown = realloc(shared, capacity * sizeof(*shared));
		if (grown) {
			shared = grown;
			shared_capacity = capacity;
		} else {
			ok = false;
		}
	}
	if (ok) {
		s->handle = next_handle;
		next_handle += 4;
		/* 0xFFFFFFFC + 4 wraps to 0, which would read as "not shared", so numbering starts over at
		   0x1000. */
		if (next_handle == 0 || next_handle == 0xFFFFFFFFu)
			next_handle = 0x1000;
		shared[shared_count++] = s;
	}
	pthread_mutex_unlock(&global_lock);
	return ok;
}

static void surface_release(struct surface *s)
{
	/* The atomic answers the count before the subtraction, so 1 means that this was the last
	   reference. */
	if (atomic_fetch_sub(&s->refs, 1) != 1)
		return;
	pthread_mutex_lock(&global_lock);
	if (s->handle) {
		for (size_t i = 0; i < shared_count; i++) {
			if (shared[i] == s) {
				/* Fills the gap with the last entry instead of shifting the rest: removing index 0
				   of three moves entry 2 there. The order of the table carries no meaning. */
				shared[i] = shared[--shared_count];
				break;
			}
		}
	}
	live_surfaces--;
	pthread_mutex_unlock(&global_lock);
	pthread_cond_destroy(&s->released);
	pthread_mutex_destroy(&s->lock);
	free(s->pixels);
	free(s);
}

/* Answers the shared surface with a reference taken, or null. */
static struct surface *surface_find(uint32_t handle)
{
	struct surface *found = NULL;
	pthread_mutex_lock(&global_lock);
	for (size_t i = 0; i < shared_count; i++) {
		if (shared[i]->handle == handle) {
			found = shared[i];
			atomic_fetch_add(&found->refs, 1);
			break;
		}
	}
	pthread_mutex_unlock(&global_lock);
	return found;
}

/* ---------------------------------------------------------------------- */
/* Textures */

static ULONG device_add_ref(ID3D11Device *self);
static ULONG device_release(ID3D11Device *self);

static struct texture *texture_from(ID3D11Texture2D *iface)
{
	return container_of(iface, struct texture, iface);
}

static struct texture *texture_of_resource(ID3D11Resource *resource)
{
	/* The cast holds because textures are the only resources this library creates, and a query for
	   the resource interface answers the texture interface itself. Null is passed through for the
	   callers to reject. */
	return resource ? texture_from((ID3D11Texture2D *)resource) : NULL;
}

/* Shared by the query methods of all three interfaces. A reference is added only on success, and
   the output is null when the interface is refused. The keyed mutex is offered only if the surface
   was created with one. */
static HRESULT texture_query(struct texture *t, REFIID riid, void **object)
{
	if (!object)
		return E_POINTER;
	*object = NULL;
	if (IsEqualGUID(riid, &IID_IUnknown) || IsEqualGUID(riid, &IID_ID3D11Resource) ||
	    IsEqualGUID(riid, &IID_ID3D11Texture2D))
		*object = &t->iface;
	else if (IsEqualGUID(riid, &IID_IDXGIResource))
		*object = &t->resource_iface;
	else if (IsEqualGUID(riid, &IID_IDXGIKeyedMutex) && t->surface->keyed)
		*object = &t->mutex_iface;
	else
		return E_NOINTERFACE;
	atomic_fetch_add(&t->refs, 1);
	return S_OK;
}

static ULONG texture_add_ref(struct texture *t)
{
	return atomic_fetch_add(&t->refs, 1) + 1;
}

static ULONG texture_release(struct texture *t)
{
	ULONG refs = atomic_fetch_sub(&t->refs, 1) - 1;
	if (refs)
		return refs;

	struct surface *s = t->surface;
	pthread_mutex_lock(&s->lock);
	/* Without this, waiters on other devices could block forever and the owner pointer would refer
	   to freed memory. The key is left as it was, so the next acquire must ask for the key of the
	   last release. */
	if (s->owner == t) {
		/* A holder that goes away gives the mutex up under its key. */
		s->owner = NULL;
		pthread_cond_broadcast(&s->released);
	}
	pthread_mutex_unlock(&s->lock);

	/* Unlinked before the memory is freed, as quarn_d3d11_get_stats walks this list under the same
	   lock. A null prev marks the head. */
	pthread_mutex_lock(&global_lock);
	if (t->prev)
		t->prev->next = t->next;
	else
		live_textures = t->next;
	if (t->next)
		t->next->prev = t->prev;
	live_texture_count--;
	pthread_mutex_unlock(&global_lock);

	/* The surface and the device are given back while the texture can still be read; the device
	   may be destroyed here if this texture was its last user. */
	surface_release(s);
	device_release(&t->device->iface);
	free(t);
	return 0;
}

static HRESULT STDMETHODCALLTYPE tex_query(ID3D11Texture2D *self, REFIID riid, void **object)
{
	return texture_query(texture_from(self), riid, object);
}

static ULONG STDMETHODCALLTYPE tex_add_ref(ID3D11Texture2D *self)
{
	return texture_add_ref(texture_from(self));
}

static ULONG STDMETHODCALLTYPE tex_release(ID3D11Texture2D *self)
{
	return texture_release(texture_from(self));
}

static void STDMETHODCALLTYPE tex_get_device(ID3D11Texture2D *self, ID3D11Device **device)
{
	struct texture *t = texture_from(self);
	/* The caller receives a reference of its own and has to release it. */
	device_add_ref(&t->device->iface);
	*device = &t->device->iface;
}

static void STDMETHODCALLTYPE tex_set_priority(ID3D11Texture2D *self, UINT priority)
{
	/* Atomic because it takes no lock while the statistics may be reading the value. */
	atomic_store(&texture_from(self)->priority, priority);
}

static UINT STDMETHODCALLTYPE tex_get_priority(ID3D11Texture2D *self)
{
	return atomic_load(&texture_from(self)->priority);
}

static void STDMETHODCALLTYPE tex_get_desc(ID3D11Texture2D *self, D3D11_TEXTURE2D_DESC *desc)
{
	*desc = texture_from(self)->surface->desc;
}

/* The entries are positional, so their order must match the vtable declaration; the same goes for
   the other tables below. */
static const ID3D11Texture2DVtbl texture_vtbl = {
	tex_query,        tex_add_ref,      tex_release,  tex_get_device,
	tex_set_priority, tex_get_priority, tex_get_desc,
};

static HRESULT STDMETHODCALLTYPE res_query(IDXGIResource *self, REFIID riid, void **object)
{
	return texture_query(container_of(self, struct texture, resource_iface), riid, object);
}

static ULONG STDMETHODCALLTYPE res_add_ref(IDXGIResource *self)
{
	return texture_add_ref(container_of(self, struct texture, resource_iface));
}

static ULONG STDMETHODCALLTYPE res_release(IDXGIResource *self)
{
	return texture_release(container_of(self, struct texture, resource_iface));
}

/* The handle is the table number cast to a pointer, not a kernel object. It keeps nothing alive:
   once the last texture of the surface is released, the number can no longer be opened. */
static HRESULT STDMETHODCALLTYPE res_get_shared_handle(IDXGIResource *self, HANDLE *handle)
{
	struct texture *t = container_of(self, struct texture, resource_iface);
	if (!handle)
		return E_INVALIDARG;
	if (!t->surface->handle) {
		*handle = NULL;
		return DXGI_ERROR_INVALID_CALL;
	}
	*handle = (HANDLE)(uintptr_t)t->surface->handle;
	return S_OK;
}

static const IDXGIResourceVtbl resource_vtbl = {
	res_query,
	res_add_ref,
	res_release,
	res_get_shared_handle,
};

static HRESULT STDMETHODCALLTYPE km_query(IDXGIKeyedMutex *self, REFIID riid, void **object)
{
	return texture_query(container_of(self, struct texture, mutex_iface), riid, object);
}

static ULONG STDMETHODCALLTYPE km_add_ref(IDXGIKeyedMutex *self)
{
	return texture_add_ref(container_of(self, struct texture, mutex_iface));
}

static ULONG STDMETHODCALLTYPE km_release(IDXGIKeyedMutex *self)
{
	return texture_release(container_of(self, struct texture, mutex_iface));
}

static void deadline_after(struct timespec *ts, DWORD milliseconds)
{
	clock_gettime(CLOCK_MONOTONIC, ts);
	ts->tv_sec += milliseconds / 1000;
	ts->tv_nsec += (long)(milliseconds % 1000) * 1000000L;
	/* Carries into the seconds, since tv_nsec must stay below one billion. At 10.7 s, 1500 ms
	   gives 11 s and 1200000000 ns, which becomes 12.2 s. */
	if (ts->tv_nsec >= 1000000000L) {
		ts->tv_sec++;
		ts->tv_nsec -= 1000000000L;
	}
}

/* Blocks until nobody holds the mutex and its key equals the one asked for, then makes this
   texture the owner. Ownership belongs to the texture object, so a second texture of the same
   device has to wait like any other. */
static HRESULT STDMETHODCALLTYPE km_acquire(IDXGIKeyedMutex *self, UINT64 key, DWORD milliseconds)
{
	struct texture *t = container_of(self, struct texture, mutex_iface);
	struct surface *s = t->surface;
	struct timespec deadline;
	HRESULT hr = S_OK;

	/* One absolute deadline is fixed before locking, so time spent on the lock counts and repeated
	   wake-ups do not extend the wait. */
	if (milliseconds != INFINITE)
		deadline_after(&deadline, milliseconds);

	pthread_mutex_lock(&s->lock);
	/* A texture that already holds the mutex would otherwise wait for itself. */
	if (s->owner == t) {
		hr = DXGI_ERROR_INVALID_CALL;
		goto done;
	}
	/* Being free is not enough: after a release with key 1, an acquire with key 0 keeps waiting
	   until someone releases with key 0. */
	while (s->owner || s->key != key) {
		if (milliseconds == INFINITE) {
			pthread_cond_wait(&s->released, &s->lock);
		} else if (pthread_cond_timedwait(&s->released, &s->lock, &deadline) != 0) {
			/* The time-out can coincide with a release, so the condition is tested once more. If
			   it holds by now, the loop ends and the acquire succeeds. */
			if (s->owner || s->key != key) {
				/* WAIT_TIMEOUT is a positive number, so SUCCEEDED accepts it. Callers must compare
				   with S_OK to know that they hold the mutex. */
				hr = (HRESULT)WAIT_TIMEOUT;
				goto done;
			}
		}
	}
	s->owner = t;
done:
	pthread_mutex_unlock(&s->lock);
	return hr;
}

static HRESULT STDMETHODCALLTYPE km_release_sync(IDXGIKeyedMutex *self, UINT64 key)
{
	struct texture *t = container_of(self, struct texture, mutex_iface);
	struct surface *s = t->surface;
	HRESULT hr = S_OK;

	pthread_mutex_lock(&s->lock);
	if (s->owner != t) {
		hr = DXGI_ERROR_INVALID_CALL;
	} else {
		s->owner = NULL;
		/* The key may differ from the one acquired. This is how two devices take turns: one
		   acquires 0 and releases 1, the other acquires 1 and releases 0. */
		s->key = key;
		/* Wakes all waiters because they may want different keys; waking a single one could pick a
		   thread that cannot go on. */
		pthread_cond_broadcast(&s->released);
	}
	pthread_mutex_unlock(&s->lock);
	return hr;
}

static const IDXGIKeyedMutexVtbl keyed_mutex_vtbl = {
	km_query, km_add_ref, km_release, km_acquire, km_release_sync,
};

/* Takes over the caller's reference on the surface and adds one on the device. On null neither has
   happened, so the caller still has to release the surface. */
static struct texture *texture_create(struct device *d, struct surface *s)
{
	struct texture *t = calloc(1, sizeof(*t));
	if (!t)
		return NULL;
	t->iface.lpVtbl = &texture_vtbl;
	t->resource_iface.lpVtbl = &resource_vtbl;
	t->mutex_iface.lpVtbl = &keyed_mutex_vtbl;
	atomic_init(&t->refs, 1);
	atomic_init(&t->priority, DXGI_RESOURCE_PRIORITY_NORMAL);
	t->device = d;
	t->surface = s;
	device_add_ref(&d->iface);

	pthread_mutex_lock(&global_lock);
	t->next = live_textures;
	if (live_textures)
		live_textures->prev = t;
	live_textures = t;
	live_texture_count++;
	pthread_mutex_unlock(&global_lock);
	return t;
}

/* ---------------------------------------------------------------------- */
/* Device */

static struct device *device_from(ID3D11Device *iface)
{
	return container_of(iface, struct device, iface);
}

static struct device *device_of_context(ID3D11DeviceContext *iface)
{
	return container_of(iface, struct device, context_iface);
}

static HRESULT STDMETHODCALLTYPE device_query(ID3D11Device *self, REFIID riid, void **object)
{
	if (!object)
		return E_POINTER;
	if (IsEqualGUID(riid, &IID_IUnknown) || IsEqualGUID(riid, &IID_ID3D11Device)) {
		device_add_ref(self);
		*object = self;
		return S_OK;
	}
	*object = NULL;
	return E_NOINTERFACE;
}

static ULONG STDMETHODCALLTYPE device_add_ref(ID3D11Device *self)
{
	return atomic_fetch_add(&device_from(self)->refs, 1) + 1;
}

/* Textures, the context and the client all count here, so the device is freed only when the last
   of them lets go. */
static ULONG STDMETHODCALLTYPE device_release(ID3D11Device *self)
{
	struct device *d = device_from(self);
	ULONG refs = atomic_fetch_sub(&d->refs, 1) - 1;
	if (refs == 0) {
		pthread_mutex_lock(&global_lock);
		live_devices--;
		pthread_mutex_unlock(&global_lock);
		free(d);
	}
	return refs;
}

static bool valid_texture_desc(const D3D11_TEXTURE2D_DESC *desc)
{
	const UINT known_misc = D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
	if (desc->Format != DXGI_FORMAT_NV12)
		return false;
	/* Chroma is stored at half resolution in both directions, so odd sizes have no valid layout. */
	if (!desc->Width || !desc->Height || (desc->Width & 1) || (desc->Height & 1))
		return false;
	if (desc->MipLevels != 1 || desc->ArraySize != 1 || desc->SampleDesc.Count != 1 ||
	    desc->SampleDesc.Quality != 0)
		return false;
	if (desc->MiscFlags & ~known_misc)
		return false;
	/* A surface is shared either plainly or with a keyed mutex, not both. */
	if ((desc->MiscFlags & D3D11_RESOURCE_MISC_SHARED) &&
	    (desc->MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX))
		return false;
	switch (desc->Usage) {
	case D3D11_USAGE_DEFAULT:
		return desc->CPUAccessFlags == 0;
	case D3D11_USAGE_STAGING:
		/* Staging textures must allow CPU access and may be neither bound nor shared. As only they
		   can be mapped, a mapped surface is never one that another device opened. */
		return desc->BindFlags == 0 && desc->MiscFlags == 0 && desc->CPUAccessFlags != 0 &&
		       (desc->CPUAccessFlags & ~(D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE)) ==
			       0;
	default:
		return false;
	}
}

/* Copies only the visible bytes of each row, so the pitches may differ and the padding stays
   untouched. For NV12 the width in pixels is also the row length in bytes, in both planes. */
static void copy_rows(uint8_t *dst, uint32_t dst_pitch, const uint8_t *src, uint32_t src_pitch,
		      uint32_t width, uint32_t rows)
{
	for (uint32_t y = 0; y < rows; y++)
		memcpy(dst + (size_t)y * dst_pitch, src + (size_t)y * src_pitch, width);
}

static HRESULT STDMETHODCALLTYPE device_create_texture(ID3D11Device *self,
						       const D3D11_TEXTURE2D_DESC *desc,
						       const D3D11_SUBRESOURCE_DATA *initial,
						       ID3D11Texture2D **out)
{
	struct device *d = device_from(self);
	if (!desc || !out)
		return E_INVALIDARG;
	*out = NULL;
	if (!valid_texture_desc(desc))
		return E_INVALIDARG;
	/* The limit also bounds the allocation: 8192 bytes by 12288 rows is 100663296 bytes, which
	   fits the 32-bit DepthPitch that context_map reports. */
	if (desc->Width > MAX_DIMENSION || desc->Height > MAX_DIMENSION)
		return E_OUTOFMEMORY;
	/* A shorter pitch would make the rows overlap. The data must cover the chroma rows as well, as
	   rows_of(desc) rows are read. */
	if (initial && (!initial->pSysMem || initial->SysMemPitch < desc->Width))
		return E_INVALIDARG;

	struct surface *s = surface_create(desc);
	if (!s)
		return E_OUTOFMEMORY;
	/* Filled before the surface gets its handle, so no other device can open it half written. */
	if (initial)
		copy_rows(s->pixels, s->pitch, initial->pSysMem, initial->SysMemPitch, desc->Width,
			  rows_of(desc));
	if ((desc->MiscFlags &
	     (D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX)) &&
	    !surface_share(s)) {
		surface_release(s);
		return E_OUTOFMEMORY;
	}

	struct texture *t = texture_create(d, s);
	if (!t) {
		surface_release(s);
		return E_OUTOFMEMORY;
	}
	*out = &t->iface;
	return S_OK;
}

static HRESULT STDMETHODCALLTYPE device_open_shared(ID3D11Device *self, HANDLE handle, REFIID riid,
						    void **out)
{
	struct device *d = device_from(self);
	if (!out)
		return E_INVALIDARG;
	*out = NULL;
	uintptr_t value = (uintptr_t)handle;
	/* Handles are 32-bit table numbers. A larger value is refused here, since the cast below would
	   cut it down to some other number. */
	if (!value || value > 0xFFFFFFFFu)
		return E_INVALIDARG;

	/* The lookup comes with a reference, which the new texture takes over. */
	struct surface *s = surface_find((uint32_t)value);
	if (!s)
		return E_INVALIDARG;
	struct texture *t = texture_create(d, s);
	if (!t) {
		surface_release(s);
		return E_OUTOFMEMORY;
	}
	HRESULT hr = texture_query(t, riid, out);
	/* Drops the reference from creation. After a successful query the caller's one remains; after
	   a failed query this destroys the texture and gives the surface back. */
	texture_release(t);
	if (SUCCEEDED(hr)) {
		pthread_mutex_lock(&global_lock);
		shared_opens++;
		pthread_mutex_unlock(&global_lock);
	}
	return hr;
}

static void STDMETHODCALLTYPE device_get_context(ID3D11Device *self, ID3D11DeviceContext **context)
{
	struct device *d = device_from(self);
	/* The context has no count of its own, so a reference to it is a reference to the device. */
	device_add_ref(self);
	*context = &d->context_iface;
}

static const ID3D11DeviceVtbl device_vtbl = {
	device_query,          device_add_ref,     device_release,
	device_create_texture, device_open_shared, device_get_context,
};

/* ---------------------------------------------------------------------- */
/* Immediate context */

static HRESULT STDMETHODCALLTYPE context_query(ID3D11DeviceContext *self, REFIID riid,
					       void **object)
{
	if (!object)
		return E_POINTER;
	if (IsEqualGUID(riid, &IID_IUnknown) || IsEqualGUID(riid, &IID_ID3D11DeviceContext)) {
		device_add_ref(&device_of_context(self)->iface);
		*object = self;
		return S_OK;
	}
	*object = NULL;
	return E_NOINTERFACE;
}

static ULONG STDMETHODCALLTYPE context_add_ref(ID3D11DeviceContext *self)
{
	return device_add_ref(&device_of_context(self)->iface);
}

static ULONG STDMETHODCALLTYPE context_release(ID3D11DeviceContext *self)
{
	return device_release(&device_of_context(self)->iface);
}

/* Whether `device` may touch the surface now: always, unless the surface
 * has a keyed mutex that a texture object of another device (or nobody)
 * holds. Called with the surface locked. */
static bool synchronised(struct surface *s, struct device *device)
{
	return !s->keyed || (s->owner && s->owner->device == device);
}

static void STDMETHODCALLTYPE context_copy(ID3D11DeviceContext *self, ID3D11Resource *destination,
					   ID3D11Resource *source)
{
	struct device *d = device_of_context(self);
	struct texture *dst = texture_of_resource(destination);
	struct texture *src = texture_of_resource(source);
	if (!dst || !src)
		return;
	struct surface *ds = dst->surface, *ss = src->surface;
	/* CopyResource has no result, so mismatches are ignored silently. The test for the same
	   surface also prevents locking one mutex twice below. */
	if (ds == ss || ds->desc.Width != ss->desc.Width || ds->desc.Height != ss->desc.Height ||
	    ds->desc.Format != ss->desc.Format)
		return;

	/* Lock the two surfaces in address order. */
	struct surface *first = ds < ss ? ds : ss;
	/* With a fixed order, one thread copying A to B and another copying B to A cannot each hold
	   the lock that the other needs. */
	struct surface *second = ds < ss ? ss : ds;
	pthread_mutex_lock(&first->lock);
	pthread_mutex_lock(&second->lock);
	/* A copy without the keyed mutex is still carried out and only counted, so a client's missing
	   synchronisation shows in the statistics rather than as a failure. */
	bool ordered = synchronised(ds, d) && synchronised(ss, d);
	bool copied = !ds->mapped && !ss->mapped;
	if (copied)
		copy_rows(ds->pixels, ds->pitch, ss->pixels, ss->pitch, ds->desc.Width,
			  rows_of(&ds->desc));
	pthread_mutex_unlock(&second->lock);
	pthread_mutex_unlock(&first->lock);

	if (!copied)
		return;
	/* Both surface locks are released by now, which keeps global_lock from nesting inside them. */
	pthread_mutex_lock(&global_lock);
	copies++;
	if (!ordered)
		unsynchronised_copies++;
	pthread_mutex_unlock(&global_lock);
}

static HRESULT STDMETHODCALLTYPE context_map(ID3D11DeviceContext *self, ID3D11Resource *resource,
					     UINT subresource, D3D11_MAP type, UINT flags,
					     D3D11_MAPPED_SUBRESOURCE *mapped)
{
	struct texture *t = texture_of_resource(resource);
	if (!t || !mapped || subresource != 0 || flags != 0)
		return E_INVALIDARG;
	struct surface *s = t->surface;
	/* Translates the map type into the CPU access it requires. Read-write needs both bits; a type
	   that is neither read nor write leaves 0 and is refused below. */
	UINT needed = 0;
	if (type == D3D11_MAP_READ || type == D3D11_MAP_READ_WRITE)
		needed |= D3D11_CPU_ACCESS_READ;
	if (type == D3D11_MAP_WRITE || type == D3D11_MAP_READ_WRITE)
		needed |= D3D11_CPU_ACCESS_WRITE;
	if (!needed || s->desc.Usage != D3D11_USAGE_STAGING ||
	    (s->desc.CPUAccessFlags & needed) != needed)
		return E_INVALIDARG;

	HRESULT hr = S_OK;
	pthread_mutex_lock(&s->lock);
	if (s->mapped) {
		hr = DXGI_ERROR_INVALID_CALL;
	} else {
		/* The client uses the pointer after the lock is dropped. The flag, not the lock, keeps
		   context_copy and a second map away until the unmap. */
		s->mapped = true;
		mapped->pData = s->pixels;
		mapped->RowPitch = s->pitch;
		mapped->DepthPitch = (UINT)s->size;
	}
	pthread_mutex_unlock(&s->lock);
	return hr;
}

static void STDMETHODCALLTYPE context_unmap(ID3D11DeviceContext *self, ID3D11Resource *resource,
					    UINT subresource)
{
	struct texture *t = texture_of_resource(resource);
	if (!t || subresource != 0)
		return;
	pthread_mutex_lock(&t->surface->lock);
	t->surface->mapped = false;
	pthread_mutex_unlock(&t->surface->lock);
}

static const ID3D11DeviceContextVtbl context_vtbl = {
	context_query, context_add_ref, context_release, context_copy, context_map, context_unmap,
};

/* ---------------------------------------------------------------------- */

EXPORT HRESULT WINAPI D3D11CreateDevice(IDXGIAdapter *adapter, D3D_DRIVER_TYPE driver_type,
					HMODULE software, UINT flags,
					const D3D_FEATURE_LEVEL *feature_levels, UINT levels,
					UINT sdk_version, ID3D11Device **device_out,
					D3D_FEATURE_LEVEL *level_out,
					ID3D11DeviceContext **context_out)
{
	if (device_out)
		*device_out = NULL;
	if (context_out)
		*context_out = NULL;
	if (sdk_version != D3D11_SDK_VERSION || software)
		return E_INVALIDARG;
	/* Devices live on an adapter that the caller names; there is no
	 * hardware to pick one by itself. */
	if (!adapter)
		return DXGI_ERROR_UNSUPPORTED;
	/* Direct3D requires the unknown driver type whenever an adapter is given explicitly. */
	if (driver_type != D3D_DRIVER_TYPE_UNKNOWN)
		return E_INVALIDARG;

	/* No list accepts the default level. A list has to contain 11_0 somewhere, so a non-null list
	   with a count of 0 is refused. */
	bool level_ok = feature_levels == NULL;
	for (UINT i = 0; feature_levels && i < levels; i++)
		level_ok |= feature_levels[i] == D3D_FEATURE_LEVEL_11_0;
	if (!level_ok)
		return E_INVALIDARG;

	DXGI_ADAPTER_DESC desc;
	if (FAILED(adapter->lpVtbl->GetDesc(adapter, &desc)))
		return E_INVALIDARG;
	/* Written before the early return, so a caller that passes neither output can probe for
	   support and still learn the level. */
	if (level_out)
		*level_out = D3D_FEATURE_LEVEL_11_0;
	if (!device_out && !context_out)
		return S_FALSE;

	struct device *d = calloc(1, sizeof(*d));
	if (!d)
		return E_OUTOFMEMORY;
	d->iface.lpVtbl = &device_vtbl;
	d->context_iface.lpVtbl = &context_vtbl;
	d->adapter = desc;
	/* Starts at 0 because each output adds its own reference: asking for both device and context
	   gives 2. At least one is asked for here, as the check above returned otherwise. */
	atomic_init(&d->refs, 0);
	pthread_mutex_lock(&global_lock);
	live_devices++;
	pthread_mutex_unlock(&global_lock);

	if (device_out) {
		device_add_ref(&d->iface);
		*device_out = &d->iface;
	}
	if (context_out) {
		device_add_ref(&d->iface);
		*context_out = &d->context_iface;
	}
	return S_OK;
}
