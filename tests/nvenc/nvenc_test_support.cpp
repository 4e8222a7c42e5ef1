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
	width_ = width;
	height_ = height;
	IDXGIFactory1 *factory = nullptr;
	if (FAILED(CreateDXGIFactory1(&IID_IDXGIFactory1, (void **)&factory))) {
		*error = "CreateDXGIFactory1 failed";
		return false;
	}
	IDXGIAdapter *adapter = nullptr;
	HRESULT hr = factory->lpVtbl->EnumAdapters(factory, 0, &adapter);
	factory->lpVtbl->Release(factory);
	if (FAILED(hr)) {
		*error = "no adapter";
		return false;
	}
	hr = D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0,
			       nullptr, 0, D3D11_SDK_VERSION, &device_, nullptr,
			       &context_);
	adapter->lpVtbl->Release(adapter);
	if (FAILED(hr)) {
		*error = "D3D11CreateDevice failed";
		return false;
	}
	D3D11_TEXTURE2D_DESC desc = nv12_desc(width, height);
	desc.Usage = D3D11_USAGE_STAGING;
	desc.BindFlags = 0;
	desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
	if (FAILED(device_->lpVtbl->CreateTexture2D(device_, &desc, nullptr,
						    &staging_))) {
		*error = "staging texture";
		return false;
	}
	return true;
}

HostGpu::~HostGpu()
{
	for (SharedTexture *s : shared_) {
		s->mutex->lpVtbl->Release(s->mutex);
		s->texture->lpVtbl->Release(s->texture);
		delete s;
	}
	for (ID3D11Texture2D *t : own_)
		t->lpVtbl->Release(t);
	if (staging_)
		staging_->lpVtbl->Release(staging_);
	if (context_)
		context_->lpVtbl->Release(context_);
	if (device_)
		device_->lpVtbl->Release(device_);
}

SharedTexture *HostGpu::make_shared_texture()
{
	D3D11_TEXTURE2D_DESC desc = nv12_desc(
		width_, height_, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
	desc.BindFlags |= D3D11_BIND_SHADER_RESOURCE;
	auto *s = new SharedTexture;
	if (FAILED(device_->lpVtbl->CreateTexture2D(device_, &desc, nullptr,
						    &s->texture))) {
		delete s;
		return nullptr;
	}
	IDXGIResource *resource = nullptr;
	s->texture->lpVtbl->QueryInterface(s->texture, &IID_IDXGIResource,
					   (void **)&resource);
	HANDLE handle = nullptr;
	resource->lpVtbl->GetSharedHandle(resource, &handle);
	resource->lpVtbl->Release(resource);
	s->handle = (uint32_t)(uintptr_t)handle;
	s->texture->lpVtbl->QueryInterface(s->texture, &IID_IDXGIKeyedMutex,
					   (void **)&s->mutex);
	shared_.push_back(s);
	return s;
}

void HostGpu::write_staging(const std::vector<uint8_t> &nv12)
{
	D3D11_MAPPED_SUBRESOURCE map;
	context_->lpVtbl->Map(context_, (ID3D11Resource *)staging_, 0,
			      D3D11_MAP_WRITE, 0, &map);
	auto *dst = static_cast<uint8_t *>(map.pData);
	for (uint32_t y = 0; y < height_ + height_ / 2; y++)
		std::memcpy(dst + (size_t)y * map.RowPitch,
			    nv12.data() + (size_t)y * width_, width_);
	context_->lpVtbl->Unmap(context_, (ID3D11Resource *)staging_, 0);
}

uint64_t HostGpu::fill(SharedTexture &shared, const std::vector<uint8_t> &nv12)
{
	write_staging(nv12);
	shared.mutex->lpVtbl->AcquireSync(shared.mutex, shared.key, INFINITE);
	context_->lpVtbl->CopyResource(context_,
				       (ID3D11Resource *)shared.texture,
				       (ID3D11Resource *)staging_);
	uint64_t lock_key = shared.key + 1;
	shared.mutex->lpVtbl->ReleaseSync(shared.mutex, lock_key);
	return lock_key;
}

ID3D11Texture2D *HostGpu::make_texture()
{
	D3D11_TEXTURE2D_DESC desc = nv12_desc(width_, height_);
	ID3D11Texture2D *texture = nullptr;
	if (FAILED(device_->lpVtbl->CreateTexture2D(device_, &desc, nullptr,
						    &texture)))
		return nullptr;
	own_.push_back(texture);
	return texture;
}

void HostGpu::upload(ID3D11Texture2D *texture, const std::vector<uint8_t> &nv12)
{
	write_staging(nv12);
	context_->lpVtbl->CopyResource(context_, (ID3D11Resource *)texture,
				       (ID3D11Resource *)staging_);
}

// ---------------------------------------------------------------------------
// Encoder run

EncoderRun::EncoderRun(const obs_encoder_info *info, uint32_t width,
		       uint32_t height, uint32_t fps_num, uint32_t fps_den)
    : info_(info), settings_(obs_data_create())
{
	fake_.video.format = VIDEO_FORMAT_NV12;
	fake_.video.width = width;
	fake_.video.height = height;
	fake_.video.fps_num = fps_num;
	fake_.video.fps_den = fps_den;
	fake_.video.colorspace = VIDEO_CS_709;
	fake_.video.range = VIDEO_RANGE_PARTIAL;
	timebase_num = (int32_t)fps_den;
	timebase_den = (int32_t)fps_num;
	if (info_ && info_->get_defaults)
		info_->get_defaults(settings_);
}

EncoderRun::~EncoderRun()
{
	destroy();
	obs_data_release(settings_);
}

bool EncoderRun::create()
{
	std::string error;
	if (!gpu_.device() &&
	    !gpu_.open(fake_.video.width, fake_.video.height, &error))
		return false;
	instance_ = info_->create(settings_, as_encoder(fake_));
	if (instance_ == reroute_result()) {
		instance_ = nullptr;
		return false;
	}
	return instance_ != nullptr;
}

bool EncoderRun::submit(SharedTexture &texture,
			const std::vector<uint8_t> &picture, int64_t pts,
			bool *received)
{
	uint64_t lock_key = gpu_.fill(texture, picture);
	uint64_t next_key = lock_key + 1;
	encoder_packet packet{};
	packet.timebase_num = timebase_num;
	packet.timebase_den = timebase_den;
	bool got = false;
	bool ok = info_->encode_texture(instance_, texture.handle, pts,
					lock_key, &next_key, &packet, &got);
	texture.key = next_key;
	if (ok && got) {
		Packet p;
		p.data.assign(packet.data, packet.data + packet.size);
		p.pts = packet.pts;
		p.dts = packet.dts;
		p.keyframe = packet.keyframe;
		p.priority = packet.priority;
		p.drop_priority = packet.drop_priority;
		packets_.push_back(std::move(p));
	}
	if (received)
		*received = ok && got;
	return ok;
}

bool EncoderRun::submit_frame(SharedTexture &texture, int index, bool *received)
{
	return submit(
		texture,
		moving_picture(fake_.video.width, fake_.video.height, index),
		index, received);
}

std::vector<uint8_t> EncoderRun::extra_data() const
{
	uint8_t *data = nullptr;
	size_t size = 0;
	if (!instance_ || !info_->get_extra_data(instance_, &data, &size))
		return {};
	return std::vector<uint8_t>(data, data + size);
}

std::vector<uint8_t> EncoderRun::sei_data() const
{
	uint8_t *data = nullptr;
	size_t size = 0;
	if (!instance_ || !info_->get_sei_data(instance_, &data, &size))
		return {};
	return std::vector<uint8_t>(data, data + size);
}

bool EncoderRun::update(obs_data_t *settings)
{
	return info_->update(instance_, settings);
}

void EncoderRun::destroy()
{
	if (instance_) {
		info_->destroy(instance_);
		instance_ = nullptr;
	}
}

} // namespace nvenc_test
