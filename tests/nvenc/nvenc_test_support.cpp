/*
 * Gives a test both ends of the encoder: HostGpu makes a Direct3D 11 device on the first adapter
 * and puts NV12 pictures into its textures, and EncoderRun calls an encoder through its registered
 * callbacks. A submitted picture goes from memory into the staging texture, from there into a
 * shared texture under its keyed mutex, and then by handle to encode_texture. The key in
 * SharedTexture links the rounds: what the callback leaves as next key is what the following fill
 * acquires. The GPU has to be open before textures are made, and create has to succeed before
 * submit or update.
 */
#include "nvenc_test_support.h"

#include <cstdlib>
#include <cstring>

namespace nvenc_test {

D3D11_TEXTURE2D_DESC nv12_desc(UINT width, UINT height, UINT misc_flags)
{
	D3D11_TEXTURE2D_DESC desc{};
	desc.Width = width;
	desc.Height = height;
	desc.MipLevels = 1;
	desc.ArraySize = 1;
	desc.Format = DXGI_FORMAT_NV12;
	desc.SampleDesc.Count = 1;
	desc.Usage = D3D11_USAGE_DEFAULT;
	desc.BindFlags = D3D11_BIND_RENDER_TARGET;
	desc.MiscFlags = misc_flags;
	return desc;
}

// ---------------------------------------------------------------------------
// Host GPU

bool HostGpu::open(uint32_t width, uint32_t height, std::string *error)
{
	m_width = width;
	height_ = height;
	IDXGIFactory1 *factory = nullptr;
	if (FAILED(CreateDXGIFactory1(&IID_IDXGIFactory1, (void **)&factory))) {
		*error = "CreateDXGIFactory1 failed";
		return false;
	}
	IDXGIAdapter *adapter = nullptr;
	HRESULT hr = factory->lpVtbl->EnumAdapters(factory, 0, &adapter);
	// Released before the result is looked at, so the failing path drops the factory too.
	factory->lpVtbl->Release(factory);
	if (FAILED(hr)) {
		*error = "no adapter";
		return false;
	}
	// An explicit adapter has to go with the unknown driver type; Direct3D refuses it with the
	// hardware type.
	hr = D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
			       D3D11_SDK_VERSION, &m_device, nullptr, &m_context);
	adapter->lpVtbl->Release(adapter);
	if (FAILED(hr)) {
		*error = "D3D11CreateDevice failed";
		return false;
	}
	// Same size and format as the other textures, since CopyResource needs both to match. A
	// staging texture takes no bind flags, so the render target flag is cleared.
	D3D11_TEXTURE2D_DESC desc = nv12_desc(width, height);
	desc.Usage = D3D11_USAGE_STAGING;
	desc.BindFlags = 0;
	desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
	if (FAILED(m_device->lpVtbl->CreateTexture2D(m_device, &desc, nullptr, &m_staging))) {
		*error = "staging texture";
		return false;
	}
	return true;
}

HostGpu::~HostGpu()
{
	// The GPU owns both lists, so callers must not release these textures. The null checks below
	// cover an open that failed halfway.
	for (SharedTexture *s : m_shared) {
		s->mutex->lpVtbl->Release(s->mutex);
		s->texture->lpVtbl->Release(s->texture);
		delete s;
	}
	for (ID3D11Texture2D *t : m_own)
		t->lpVtbl->Release(t);
	if (m_staging)
		m_staging->lpVtbl->Release(m_staging);
	if (m_context)
		m_context->lpVtbl->Release(m_context);
	if (m_device)
		m_device->lpVtbl->Release(m_device);
}

SharedTexture *HostGpu::make_shared_texture()
{
	D3D11_TEXTURE2D_DESC desc =
		nv12_desc(m_width, height_, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
	desc.BindFlags |= D3D11_BIND_SHADER_RESOURCE;
	auto *s = new SharedTexture;
	if (FAILED(m_device->lpVtbl->CreateTexture2D(m_device, &desc, nullptr, &s->texture))) {
		delete s;
		return nullptr;
	}
	IDXGIResource *resource = nullptr;
	s->texture->lpVtbl->QueryInterface(s->texture, &IID_IDXGIResource, (void **)&resource);
	HANDLE handle = nullptr;
	resource->lpVtbl->GetSharedHandle(resource, &handle);
	resource->lpVtbl->Release(resource);
	// Kept in 32 bits, the form in which submit hands it to encode_texture.
	s->handle = (uint32_t)(uintptr_t)handle;
	s->texture->lpVtbl->QueryInterface(s->texture, &IID_IDXGIKeyedMutex, (void **)&s->mutex);
	m_shared.push_back(s);
	return s;
}

void HostGpu::write_staging(const std::vector<uint8_t> &nv12)
{
	D3D11_MAPPED_SUBRESOURCE map;
	m_context->lpVtbl->Map(m_context, (ID3D11Resource *)m_staging, 0, D3D11_MAP_WRITE, 0, &map);
	auto *dst = static_cast<uint8_t *>(map.pData);
	// NV12 has half as many chroma rows as luma rows, each as wide because U and V interleave:
	// 320x240 gives 360 rows of 320 bytes. Rows are copied singly because RowPitch can exceed the
	// width.
	for (uint32_t y = 0; y < height_ + height_ / 2; y++)
		std::memcpy(dst + (size_t)y * map.RowPitch, nv12.data() + (size_t)y * m_width,
			    m_width);
	m_context->lpVtbl->Unmap(m_context, (ID3D11Resource *)m_staging, 0);
}

uint64_t HostGpu::fill(SharedTexture &shared, const std::vector<uint8_t> &nv12)
{
	// Staging is written before the mutex is taken, so the mutex is held for the GPU copy alone.
	write_staging(nv12);
	shared.mutex->lpVtbl->AcquireSync(shared.mutex, shared.key, INFINITE);
	m_context->lpVtbl->CopyResource(m_context, (ID3D11Resource *)shared.texture,
					(ID3D11Resource *)m_staging);
	// A fresh texture is acquired with 0 and released with 1. shared.key is left as it was; the
	// caller stores the next one once the other side has released.
	uint64_t lock_key = shared.key + 1;
	shared.mutex->lpVtbl->ReleaseSync(shared.mutex, lock_key);
	return lock_key;
}

ID3D11Texture2D *HostGpu::make_texture()
{
	D3D11_TEXTURE2D_DESC desc = nv12_desc(m_width, height_);
	ID3D11Texture2D *texture = nullptr;
	if (FAILED(m_device->lpVtbl->CreateTexture2D(m_device, &desc, nullptr, &texture)))
		return nullptr;
	m_own.push_back(texture);
	return texture;
}

void HostGpu::upload(ID3D11Texture2D *texture, const std::vector<uint8_t> &nv12)
{
	write_staging(nv12);
	m_context->lpVtbl->CopyResource(m_context, (ID3D11Resource *)texture,
					(ID3D11Resource *)m_staging);
}

// ---------------------------------------------------------------------------
// Encoder run

EncoderRun::EncoderRun(const obs_encoder_info *info, uint32_t width, uint32_t height,
		       uint32_t fps_num, uint32_t fps_den)
    : m_info(info), m_settings(obs_data_create())
{
	m_fake.name = "nvenc test";
	m_fake.video.format = VIDEO_FORMAT_NV12;
	m_fake.video.width = width;
	m_fake.video.height = height;
	m_fake.video.fps_num = fps_num;
	m_fake.video.fps_den = fps_den;
	m_fake.video.colorspace = VIDEO_CS_709;
	m_fake.video.range = VIDEO_RANGE_PARTIAL;
	// The timebase is the frame rate inverted: 30/1 frames per second gives 1/30, so a pts counts
	// frames.
	timebase_num = (int32_t)fps_den;
	timebase_den = (int32_t)fps_num;
	if (m_info && m_info->get_defaults)
		m_info->get_defaults(m_settings);
}

EncoderRun::~EncoderRun()
{
	// The instance goes while its settings and the GPU still exist; m_gpu is destroyed after this
	// body.
	destroy();
	obs_data_release(m_settings);
}

bool EncoderRun::create()
{
	std::string error;
	if (!m_gpu.device() && !m_gpu.open(m_fake.video.width, m_fake.video.height, &error))
		return false;
	m_instance = m_info->create(m_settings, as_encoder(m_fake));
	// The reroute marker is no instance, so it is cleared before destroy could pass it to the
	// callback.
	if (m_instance == reroute_result()) {
		m_instance = nullptr;
		return false;
	}
	return m_instance != nullptr;
}

bool EncoderRun::submit(SharedTexture &texture, const std::vector<uint8_t> &picture, int64_t pts,
			bool *received)
{
	uint64_t lock_key = m_gpu.fill(texture, picture);
	// Starting value for the callback, which may replace it: with lock key 1 it is 2.
	uint64_t next_key = lock_key + 1;
	encoder_packet packet{};
	packet.timebase_num = timebase_num;
	packet.timebase_den = timebase_den;
	bool got = false;
	bool ok = m_info->encode_texture(m_instance, texture.handle, pts, lock_key, &next_key,
					 &packet, &got);
	// Stored even when encoding failed, so the next fill follows the key the callback left.
	texture.key = next_key;
	if (ok && got) {
		Packet p;
		// The bytes are copied, so the stored packet does not depend on how long the encoder keeps
		// its buffer.
		p.data.assign(packet.data, packet.data + packet.size);
		p.pts = packet.pts;
		p.dts = packet.dts;
		p.keyframe = packet.keyframe;
		p.priority = packet.priority;
		p.drop_priority = packet.drop_priority;
		m_packets.push_back(std::move(p));
	}
	if (received)
		*received = ok && got;
	return ok;
}

bool EncoderRun::submit_frame(SharedTexture &texture, int index, bool *received)
{
	return submit(texture, moving_picture(m_fake.video.width, m_fake.video.height, index),
		      index, received);
}

std::vector<uint8_t> EncoderRun::extra_data() const
{
	uint8_t *data = nullptr;
	size_t size = 0;
	if (!m_instance || !m_info->get_extra_data(m_instance, &data, &size))
		return {};
	return std::vector<uint8_t>(data, data + size);
}

std::vector<uint8_t> EncoderRun::sei_data() const
{
	uint8_t *data = nullptr;
	size_t size = 0;
	if (!m_instance || !m_info->get_sei_data(m_instance, &data, &size))
		return {};
	return std::vector<uint8_t>(data, data + size);
}

bool EncoderRun::update(obs_data_t *settings)
{
	return m_info->update(m_instance, settings);
}

void EncoderRun::destroy()
{
	// Clearing the pointer makes a second call harmless, including the one from the destructor.
	if (m_instance) {
		m_info->destroy(m_instance);
		m_instance = nullptr;
	}
}

} // namespace nvenc_test
