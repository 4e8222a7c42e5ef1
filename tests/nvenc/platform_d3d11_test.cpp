// The software DXGI and Direct3D 11 libraries: simulated adapters, devices,
// NV12 textures, shared handles, keyed mutexes, copies and lifetimes.
#include "nvenc_test_support.h"

#include "quarn_d3d11_control.h"
#include "quarn_dxgi_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace nvenc_test;

namespace {

// One adapter list as configured, and the vendor and device id pairs it should enumerate to, in
// order.
struct AdapterCase {
	const char *list;
	std::vector<std::pair<UINT, UINT>> adapters;
};

TEST(DxgiTest, AdaptersComeFromTheConfiguredList)
{
	// Ids are hexadecimal in either case, and a space may follow the comma. In the last list just
	// one entry survives: "garbage" has no colon, "1:2:3" has a field too many, and fffff does not
	// fit in 16 bits.
	const AdapterCase cases[] = {
		{"", {}},
		{"10de:1d01", {{0x10de, 0x1d01}}},
		{"10DE:1C82, 8086:5912", {{0x10de, 0x1c82}, {0x8086, 0x5912}}},
		{"garbage,10de:1c82,1:2:3,10de:fffff", {{0x10de, 0x1c82}}},
	};
	for (const AdapterCase &c : cases) {
		quarn_dxgi_set_adapters(c.list);
		IDXGIFactory1 *factory = nullptr;
		ASSERT_EQ(CreateDXGIFactory1(&IID_IDXGIFactory1, (void **)&factory), S_OK);
		std::vector<std::pair<UINT, UINT>> seen, seen1;
		IDXGIAdapter *adapter = nullptr;
		for (UINT i = 0; factory->lpVtbl->EnumAdapters(factory, i, &adapter) == S_OK; i++) {
			DXGI_ADAPTER_DESC desc;
			EXPECT_EQ(adapter->lpVtbl->GetDesc(adapter, &desc), S_OK);
			seen.push_back({desc.VendorId, desc.DeviceId});
			adapter->lpVtbl->Release(adapter);
		}
		// The loop stopped at the first index without an adapter, so seen.size() is one past the
		// end. EnumAdapters1 has to end at the same place and then list the same adapters.
		EXPECT_EQ(factory->lpVtbl->EnumAdapters1(factory, (UINT)seen.size(), &adapter),
			  DXGI_ERROR_NOT_FOUND);
		for (UINT i = 0; factory->lpVtbl->EnumAdapters1(factory, i, &adapter) == S_OK;
		     i++) {
			DXGI_ADAPTER_DESC desc;
			adapter->lpVtbl->GetDesc(adapter, &desc);
			seen1.push_back({desc.VendorId, desc.DeviceId});
			adapter->lpVtbl->Release(adapter);
		}
		factory->lpVtbl->Release(factory);
		EXPECT_EQ(seen, c.adapters) << c.list;
		EXPECT_EQ(seen1, c.adapters) << c.list;
	}
	quarn_dxgi_set_adapters(nullptr);
	// Zero live objects shows that each adapter and factory reference taken above was given back.
	EXPECT_EQ(quarn_dxgi_live_objects(), 0u);
}

TEST(DxgiTest, FactoryCanBeMadeToFail)
{
	setenv("QUARN_DXGI_FACTORY", "fail", 1);
	// Starts as a non-null dummy so that the check below proves the failing call writes null.
	IDXGIFactory1 *factory = reinterpret_cast<IDXGIFactory1 *>(1);
	EXPECT_TRUE(FAILED(CreateDXGIFactory1(&IID_IDXGIFactory1, (void **)&factory)));
	EXPECT_EQ(factory, nullptr);
	unsetenv("QUARN_DXGI_FACTORY");
	// The forced failure is off by now, so this refusal comes from asking for an adapter interface
	// where a factory is made.
	EXPECT_EQ(CreateDXGIFactory1(&IID_IDXGIAdapter, (void **)&factory), E_NOINTERFACE);
}

// A device on the first configured adapter.
ID3D11Device *make_device(ID3D11DeviceContext **context = nullptr)
{
	// Replaces the adapter list for the whole process and leaves it so. The caller owns the
	// returned device and, if it passed a pointer, the context.
	quarn_dxgi_set_adapters("10de:1c82");
	IDXGIFactory1 *factory = nullptr;
	CreateDXGIFactory1(&IID_IDXGIFactory1, (void **)&factory);
	IDXGIAdapter *adapter = nullptr;
	factory->lpVtbl->EnumAdapters(factory, 0, &adapter);
	factory->lpVtbl->Release(factory);
	ID3D11Device *device = nullptr;
	HRESULT hr = D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
				       D3D11_SDK_VERSION, &device, nullptr, context);
	adapter->lpVtbl->Release(adapter);
	// An expectation does not stop the caller, so a failure is reported here and the null device
	// still goes back.
	EXPECT_EQ(hr, S_OK);
	return device;
}

TEST(D3D11Test, DevicesNeedAnAdapterAndTheSdkVersion)
{
	ID3D11Device *device = nullptr;
	// A null adapter with the hardware type asks for the default adapter. The failure must leave
	// the out pointer null.
	EXPECT_TRUE(FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr,
					     0, D3D11_SDK_VERSION, &device, nullptr, nullptr)));
	EXPECT_EQ(device, nullptr);

	quarn_dxgi_set_adapters("10de:1c82");
	IDXGIFactory1 *factory = nullptr;
	CreateDXGIFactory1(&IID_IDXGIFactory1, (void **)&factory);
	IDXGIAdapter *adapter = nullptr;
	factory->lpVtbl->EnumAdapters(factory, 0, &adapter);
	// Everything but the SDK version is valid here, and everything but the driver type in the next
	// call, so each refusal has one possible cause.
	EXPECT_EQ(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
				    D3D11_SDK_VERSION + 1, &device, nullptr, nullptr),
		  E_INVALIDARG);
	EXPECT_EQ(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
				    D3D11_SDK_VERSION, &device, nullptr, nullptr),
		  E_INVALIDARG)
		<< "an explicit adapter goes with the unknown driver type";
	adapter->lpVtbl->Release(adapter);
	factory->lpVtbl->Release(factory);
}

TEST(D3D11Test, TextureDescriptionsAreChecked)
{
	ID3D11Device *device = make_device();
	// Each change breaks one rule of a description that is otherwise valid. An odd width is wrong
	// because NV12 stores chroma at half the width, and 321 has no whole half.
	struct Case {
		const char *what;
		void (*change)(D3D11_TEXTURE2D_DESC &);
	} cases[] = {
		{"format", [](D3D11_TEXTURE2D_DESC &d) { d.Format = DXGI_FORMAT_UNKNOWN; }},
		{"odd width", [](D3D11_TEXTURE2D_DESC &d) { d.Width = 321; }},
		{"zero height", [](D3D11_TEXTURE2D_DESC &d) { d.Height = 0; }},
		{"mip chain", [](D3D11_TEXTURE2D_DESC &d) { d.MipLevels = 0; }},
		{"array", [](D3D11_TEXTURE2D_DESC &d) { d.ArraySize = 2; }},
		{"multisample", [](D3D11_TEXTURE2D_DESC &d) { d.SampleDesc.Count = 4; }},
		{"cpu access on default usage",
		 [](D3D11_TEXTURE2D_DESC &d) { d.CPUAccessFlags = D3D11_CPU_ACCESS_READ; }},
		{"staging with binding",
		 [](D3D11_TEXTURE2D_DESC &d) {
			 // CPU reading is right for a staging texture; what remains wrong is the render target
			 // flag that nv12_desc set.
			 d.Usage = D3D11_USAGE_STAGING;
			 d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		 }},
		{"both sharing kinds",
		 [](D3D11_TEXTURE2D_DESC &d) {
			 // A resource is shared either plainly or with a keyed mutex, so the two flags exclude
			 // each other.
			 d.MiscFlags =
				 D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
		 }},
	};
	for (const Case &c : cases) {
		// Built anew for each case, so that one change does not leak into the next.
		D3D11_TEXTURE2D_DESC desc = nv12_desc(320, 240);
		c.change(desc);
		ID3D11Texture2D *texture = nullptr;
		EXPECT_EQ(device->lpVtbl->CreateTexture2D(device, &desc, nullptr, &texture),
			  E_INVALIDARG)
			<< c.what;
		EXPECT_EQ(texture, nullptr) << c.what;
	}
	device->lpVtbl->Release(device);
}

TEST(D3D11Test, SharedTextureCarriesPixelsToAnotherDevice)
{
	// Two separate devices: a plays the host that fills the texture, b the side that opens it by
	// handle.
	HostGpu a, b;
	std::string error;
	quarn_dxgi_set_adapters("10de:1c82");
	ASSERT_TRUE(a.open(320, 240, &error)) << error;
	ASSERT_TRUE(b.open(320, 240, &error)) << error;
	SharedTexture *shared = a.make_shared_texture();
	std::vector<uint8_t> picture = noise_picture(320, 240, 4);
	// For a fresh texture this is 1: fill acquired with 0 and released with 1.
	uint64_t key = a.fill(*shared, picture);

	ID3D11Texture2D *opened = nullptr;
	ASSERT_EQ(b.device()->lpVtbl->OpenSharedResource(b.device(),
							 (HANDLE)(uintptr_t)shared->handle,
							 &IID_ID3D11Texture2D, (void **)&opened),
		  S_OK);
	// Asked from the opened texture, not taken from a's, because b has to lock through its own
	// object.
	IDXGIKeyedMutex *mutex = nullptr;
	ASSERT_EQ(opened->lpVtbl->QueryInterface(opened, &IID_IDXGIKeyedMutex, (void **)&mutex),
		  S_OK);

	ID3D11DeviceContext *context = nullptr;
	b.device()->lpVtbl->GetImmediateContext(b.device(), &context);
	// HostGpu's staging texture is made for CPU writing, so reading back needs one with read
	// access.
	D3D11_TEXTURE2D_DESC desc = nv12_desc(320, 240);
	desc.Usage = D3D11_USAGE_STAGING;
	desc.BindFlags = 0;
	desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	ID3D11Texture2D *readback = nullptr;
	ASSERT_EQ(b.device()->lpVtbl->CreateTexture2D(b.device(), &desc, nullptr, &readback), S_OK);

	ASSERT_EQ(mutex->lpVtbl->AcquireSync(mutex, key, INFINITE), S_OK);
	context->lpVtbl->CopyResource(context, (ID3D11Resource *)readback,
				      (ID3D11Resource *)opened);
	// Released with 2, which hands the texture back to the host.
	ASSERT_EQ(mutex->lpVtbl->ReleaseSync(mutex, key + 1), S_OK);

	D3D11_MAPPED_SUBRESOURCE map;
	ASSERT_EQ(context->lpVtbl->Map(context, (ID3D11Resource *)readback, 0, D3D11_MAP_READ, 0,
				       &map),
		  S_OK);
	// Rows are padded to multiples of 64 bytes. A width of 320 is exactly five of them, so the
	// pitch may equal the width, but the loop below must still step by the pitch.
	EXPECT_GE(map.RowPitch, 320u);
	EXPECT_EQ(map.RowPitch % 64, 0u);
	const auto *pixels = static_cast<const uint8_t *>(map.pData);
	size_t wrong = 0;
	// 360 rows are 240 of luma and 120 of chroma. Mismatches are counted so that a bad copy gives
	// one failure and not up to 115200.
	for (uint32_t y = 0; y < 360; y++)
		for (uint32_t x = 0; x < 320; x++)
			wrong += pixels[(size_t)y * map.RowPitch + x] !=
				 picture[(size_t)y * 320 + x];
	EXPECT_EQ(wrong, 0u);
	context->lpVtbl->Unmap(context, (ID3D11Resource *)readback, 0);

	// Back with the host: it takes the texture with the key released.
	EXPECT_EQ(shared->mutex->lpVtbl->AcquireSync(shared->mutex, key + 1, 0), S_OK);
	// The host took the texture with 2, releases it with 3 and records 3, so that a later fill
	// would acquire the right key.
	shared->mutex->lpVtbl->ReleaseSync(shared->mutex, key + 2);
	shared->key = key + 2;

	// References taken through b go before b itself is destroyed at the end of the scope. The
	// shared texture is left alone because a owns it.
	readback->lpVtbl->Release(readback);
	context->lpVtbl->Release(context);
	mutex->lpVtbl->Release(mutex);
	opened->lpVtbl->Release(opened);
}

TEST(D3D11Test, KeyedMutexWaitsForItsKey)
{
	ID3D11Device *device = make_device();
	D3D11_TEXTURE2D_DESC desc = nv12_desc(64, 64, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
	ID3D11Texture2D *texture = nullptr;
	ASSERT_EQ(device->lpVtbl->CreateTexture2D(device, &desc, nullptr, &texture), S_OK);
	IDXGIKeyedMutex *first = nullptr;
	texture->lpVtbl->QueryInterface(texture, &IID_IDXGIKeyedMutex, (void **)&first);
	IDXGIResource *resource = nullptr;
	texture->lpVtbl->QueryInterface(texture, &IID_IDXGIResource, (void **)&resource);
	HANDLE handle = nullptr;
	ASSERT_EQ(resource->lpVtbl->GetSharedHandle(resource, &handle), S_OK);
	// Opening the handle on the same device gives a second texture object on the same surface, and
	// with it a second mutex interface that competes with the first.
	ID3D11Texture2D *other = nullptr;
	ASSERT_EQ(device->lpVtbl->OpenSharedResource(device, handle, &IID_ID3D11Texture2D,
						     (void **)&other),
		  S_OK);
	IDXGIKeyedMutex *second = nullptr;
	other->lpVtbl->QueryInterface(other, &IID_IDXGIKeyedMutex, (void **)&second);

	EXPECT_EQ(first->lpVtbl->ReleaseSync(first, 1), DXGI_ERROR_INVALID_CALL)
		<< "only the holder releases";
	// The finite wait of 20 ms makes the call return. WAIT_TIMEOUT is not a failing HRESULT, so
	// FAILED would miss it and the exact value is compared.
	EXPECT_EQ(first->lpVtbl->AcquireSync(first, 3, 20), (HRESULT)WAIT_TIMEOUT)
		<< "key 3 was never released";
	// A new keyed mutex can be acquired with key 0. Taking it again while holding it is an invalid
	// call, not a timeout.
	ASSERT_EQ(first->lpVtbl->AcquireSync(first, 0, INFINITE), S_OK);
	EXPECT_EQ(first->lpVtbl->AcquireSync(first, 0, 0), DXGI_ERROR_INVALID_CALL);
	EXPECT_EQ(second->lpVtbl->AcquireSync(second, 0, 0), (HRESULT)WAIT_TIMEOUT)
		<< "held by the first";

	// The flag goes up before key 1 is released. A waiter let through too early could therefore
	// read false, and one let through by the release must read true.
	std::atomic<bool> released{false};
	std::atomic<bool> saw_release{false};
	std::thread waiter([&] {
		second->lpVtbl->AcquireSync(second, 1, INFINITE);
		saw_release = released.load();
		second->lpVtbl->ReleaseSync(second, 2);
	});
	// Must come before ReleaseSync: set after it, the waiter could run in between and read false
	// although the mutex worked.
	released = true;
	EXPECT_EQ(first->lpVtbl->ReleaseSync(first, 1), S_OK);
	// After the join the waiter has released key 2, so the acquire below succeeds with a zero
	// timeout.
	waiter.join();
	EXPECT_TRUE(saw_release) << "the waiter took key 1 only after its release";
	EXPECT_EQ(first->lpVtbl->AcquireSync(first, 2, 0), S_OK);
	first->lpVtbl->ReleaseSync(first, 0);

	second->lpVtbl->Release(second);
	other->lpVtbl->Release(other);
	resource->lpVtbl->Release(resource);
	first->lpVtbl->Release(first);
	texture->lpVtbl->Release(texture);
	device->lpVtbl->Release(device);
}

TEST(D3D11Test, CopiesOfKeyedTexturesWithoutTheMutexAreCounted)
{
	ID3D11DeviceContext *context = nullptr;
	ID3D11Device *device = make_device(&context);
	D3D11_TEXTURE2D_DESC keyed_desc = nv12_desc(64, 64, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
	D3D11_TEXTURE2D_DESC plain_desc = nv12_desc(64, 64);
	ID3D11Texture2D *keyed = nullptr, *plain = nullptr;
	device->lpVtbl->CreateTexture2D(device, &keyed_desc, nullptr, &keyed);
	device->lpVtbl->CreateTexture2D(device, &plain_desc, nullptr, &plain);
	IDXGIKeyedMutex *mutex = nullptr;
	keyed->lpVtbl->QueryInterface(keyed, &IID_IDXGIKeyedMutex, (void **)&mutex);

	quarn_d3d11_stats before, after;
	// Counters are compared as differences, so copies made by earlier tests do not matter.
	quarn_d3d11_get_stats(&before);
	// Made without holding the mutex: the copy is carried out, but counts as unsynchronised.
	context->lpVtbl->CopyResource(context, (ID3D11Resource *)plain, (ID3D11Resource *)keyed);
	// With the mutex held the keyed texture serves once as source and once as destination, and
	// neither copy counts. That makes three copies in all, one of them unsynchronised.
	mutex->lpVtbl->AcquireSync(mutex, 0, INFINITE);
	context->lpVtbl->CopyResource(context, (ID3D11Resource *)plain, (ID3D11Resource *)keyed);
	context->lpVtbl->CopyResource(context, (ID3D11Resource *)keyed, (ID3D11Resource *)plain);
	mutex->lpVtbl->ReleaseSync(mutex, 0);
	quarn_d3d11_get_stats(&after);
	EXPECT_EQ(after.copies - before.copies, 3u);
	EXPECT_EQ(after.unsynchronised_copies - before.unsynchronised_copies, 1u);

	mutex->lpVtbl->Release(mutex);
	keyed->lpVtbl->Release(keyed);
	plain->lpVtbl->Release(plain);
	context->lpVtbl->Release(context);
	device->lpVtbl->Release(device);
}

TEST(D3D11Test, ObjectsLiveAsLongAsTheirReferences)
{
	quarn_d3d11_stats start, s;
	quarn_d3d11_get_stats(&start);
	ID3D11DeviceContext *context = nullptr;
	ID3D11Device *device = make_device(&context);
	D3D11_TEXTURE2D_DESC desc = nv12_desc(64, 64, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
	ID3D11Texture2D *texture = nullptr;
	device->lpVtbl->CreateTexture2D(device, &desc, nullptr, &texture);
	EXPECT_EQ(texture->lpVtbl->GetEvictionPriority(texture), DXGI_RESOURCE_PRIORITY_NORMAL);
	texture->lpVtbl->SetEvictionPriority(texture, DXGI_RESOURCE_PRIORITY_MAXIMUM);
	EXPECT_EQ(texture->lpVtbl->GetEvictionPriority(texture), DXGI_RESOURCE_PRIORITY_MAXIMUM);
	IDXGIResource *resource = nullptr;
	texture->lpVtbl->QueryInterface(texture, &IID_IDXGIResource, (void **)&resource);
	HANDLE handle = nullptr;
	resource->lpVtbl->GetSharedHandle(resource, &handle);
	// The handle is a plain value and holds no reference; it stays usable for as long as the
	// texture's surface lives.
	resource->lpVtbl->Release(resource);

	// Both references the test held on the device go here, so the count of one more device is due
	// to the texture.
	context->lpVtbl->Release(context);
	device->lpVtbl->Release(device);
	quarn_d3d11_get_stats(&s);
	EXPECT_EQ(s.devices, start.devices + 1) << "its texture keeps it";
	ID3D11Device *owner = nullptr;
	// GetDevice adds a reference, which keeps the device usable after the textures are gone.
	texture->lpVtbl->GetDevice(texture, &owner);
	EXPECT_EQ(owner, device);

	ID3D11Texture2D *opened = nullptr;
	EXPECT_EQ(owner->lpVtbl->OpenSharedResource(owner, handle, &IID_ID3D11Texture2D,
						    (void **)&opened),
		  S_OK);
	// The first texture object ends, but the one opened from the handle still refers to the same
	// surface.
	texture->lpVtbl->Release(texture);
	quarn_d3d11_get_stats(&s);
	EXPECT_EQ(s.surfaces, start.surfaces + 1) << "the opened one keeps it";
	// The last reference to the surface goes, and the handle with it, although the device is still
	// alive through owner.
	opened->lpVtbl->Release(opened);
	EXPECT_TRUE(FAILED(owner->lpVtbl->OpenSharedResource(owner, handle, &IID_ID3D11Texture2D,
							     (void **)&opened)))
		<< "the handle ends with the texture";
	// This was the last reference to the device, so all three counts return to where they started.
	owner->lpVtbl->Release(owner);

	quarn_d3d11_get_stats(&s);
	EXPECT_EQ(s.devices, start.devices);
	EXPECT_EQ(s.textures, start.textures);
	EXPECT_EQ(s.surfaces, start.surfaces);
}

TEST(D3D11Test, OnlyStagingTexturesMap)
{
	ID3D11DeviceContext *context = nullptr;
	ID3D11Device *device = make_device(&context);
	D3D11_TEXTURE2D_DESC desc = nv12_desc(64, 64);
	ID3D11Texture2D *plain = nullptr;
	device->lpVtbl->CreateTexture2D(device, &desc, nullptr, &plain);
	// The same description turned into a staging one; the bind flags have to go because staging
	// textures cannot be bound.
	desc.Usage = D3D11_USAGE_STAGING;
	desc.BindFlags = 0;
	desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
	ID3D11Texture2D *staging = nullptr;
	device->lpVtbl->CreateTexture2D(device, &desc, nullptr, &staging);

	D3D11_MAPPED_SUBRESOURCE map;
	// Usage decides first: a default texture cannot be mapped, whatever access is asked for.
	EXPECT_EQ(
		context->lpVtbl->Map(context, (ID3D11Resource *)plain, 0, D3D11_MAP_WRITE, 0, &map),
		E_INVALIDARG);
	EXPECT_EQ(context->lpVtbl->Map(context, (ID3D11Resource *)staging, 0, D3D11_MAP_READ, 0,
				       &map),
		  E_INVALIDARG)
		<< "made for writing only";
	EXPECT_EQ(context->lpVtbl->Map(context, (ID3D11Resource *)staging, 0, D3D11_MAP_WRITE, 0,
				       &map),
		  S_OK);
	// Mapping again before Unmap is an error of order, not of arguments, hence the different code.
	EXPECT_EQ(context->lpVtbl->Map(context, (ID3D11Resource *)staging, 0, D3D11_MAP_WRITE, 0,
				       &map),
		  DXGI_ERROR_INVALID_CALL);
	context->lpVtbl->Unmap(context, (ID3D11Resource *)staging, 0);

	staging->lpVtbl->Release(staging);
	plain->lpVtbl->Release(plain);
	context->lpVtbl->Release(context);
	device->lpVtbl->Release(device);
}

} // namespace
