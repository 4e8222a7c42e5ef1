// Test support for the NVENC HEVC encoder module: a host GPU with shared
// NV12 textures in the software Direct3D 11 library, an encoder instance
// driven through the registered callbacks, and HEVC bitstream helpers.
#pragma once

#include "nvenc_module.h"
#include "nvenc_hevc.h"

#include "d3d11_api.h"

namespace nvenc_test {

// ---------------------------------------------------------------------------
// A host GPU: a device in the software Direct3D 11 library and its shared
// NV12 textures, filled through a staging texture.

// An NV12 render-target texture of default usage, one mip level.
D3D11_TEXTURE2D_DESC nv12_desc(UINT width, UINT height, UINT misc_flags = 0);

struct SharedTexture {
	ID3D11Texture2D *texture = nullptr;
	IDXGIKeyedMutex *mutex = nullptr;
	uint32_t handle = 0;
	uint64_t key = 0; // the key the host acquires with next
};

class HostGpu {
public:
	bool open(uint32_t width, uint32_t height, std::string *error);
	~HostGpu();

	SharedTexture *make_shared_texture();
	// Writes an NV12 picture (width * height luma, then interleaved chroma)
	// into the shared texture: acquires its next key, copies, releases with
	// the key after it. Answers the key the encoder must lock with.
	uint64_t fill(SharedTexture &shared, const std::vector<uint8_t> &nv12);

	// A texture of the device's own (not shared), released with the GPU.
	ID3D11Texture2D *make_texture();
	// Writes an NV12 picture into a texture without a keyed mutex.
	void upload(ID3D11Texture2D *texture, const std::vector<uint8_t> &nv12);

	uint32_t width() const { return m_width; }
	uint32_t height() const { return height_; }
	ID3D11Device *device() const { return m_device; }

private:
	void write_staging(const std::vector<uint8_t> &nv12);

	uint32_t m_width = 0, height_ = 0;
	ID3D11Device *m_device = nullptr;
	ID3D11DeviceContext *m_context = nullptr;
	ID3D11Texture2D *m_staging = nullptr;
	std::vector<SharedTexture *> m_shared;
	std::vector<ID3D11Texture2D *> m_own;
};

// ---------------------------------------------------------------------------
// One encoder instance driven through the registered callbacks.

class EncoderRun {
public:
	EncoderRun(const obs_encoder_info *info, uint32_t width = 320, uint32_t height = 240,
		   uint32_t fps_num = 30, uint32_t fps_den = 1);
	~EncoderRun();

	// The settings the instance is created with (the type's defaults
	// applied); change them before create().
	obs_data_t *settings() { return m_settings; }
	FakeEncoder &fake() { return m_fake; }
	HostGpu &gpu() { return m_gpu; }

	// Creates the instance; answers false when creation fell back (or the
	// GPU could not be opened).
	bool create();
	void *instance() const { return m_instance; }

	// Fills a shared texture with `picture` and encodes it with the
	// host's keys. Answers encode_texture's result; a packet received is
	// appended to packets().
	bool submit(SharedTexture &texture, const std::vector<uint8_t> &picture, int64_t pts,
		    bool *received = nullptr);
	// Submits the moving test picture for frame `index` at pts = index.
	bool submit_frame(SharedTexture &texture, int index, bool *received = nullptr);

	const std::vector<Packet> &packets() const { return m_packets; }
	// The extra data, empty when the instance has none.
	std::vector<uint8_t> extra_data() const;
	std::vector<uint8_t> sei_data() const;
	bool update(obs_data_t *settings);
	void destroy();

	int32_t timebase_num = 1;
	int32_t timebase_den = 30;

private:
	const obs_encoder_info *m_info;
	FakeEncoder m_fake;
	obs_data_t *m_settings;
	HostGpu m_gpu;
	void *m_instance = nullptr;
	std::vector<Packet> m_packets;
};

} // namespace nvenc_test
