/* Module entry of the NVENC HEVC encoder: the hardware and library check
 * at load time and the registration of the encoder type. */
#include "nvenc_internal.h"

#include <libavcodec/avcodec.h>
#include <stddef.h>
#include <util/platform.h>
#include <util/profiler.h>

static obs_module_t *obs_module_pointer;

MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module);
void obs_module_set_pointer(obs_module_t *module)
{
	obs_module_pointer = module;
}

obs_module_t *obs_current_module(void)
{
	return obs_module_pointer;
}

/* The module is written against libobs API 25.0.4. */
#define NVENC_MODULE_API_VER 0x19000004u

MODULE_EXPORT uint32_t obs_module_ver(void);
uint32_t obs_module_ver(void)
{
	return NVENC_MODULE_API_VER;
}

OBS_MODULE_USE_DEFAULT_LOCALE("tarn-nvenc-hevc", "en-US")

MODULE_EXPORT const char *obs_module_description(void)
{
	return "FFmpeg based encoder";
}

/* PCI device ids of NVIDIA adapters without a usable HEVC encoder. */
static const uint32_t nvenc_excluded_device_ids[] = {
	0x1298, 0x1140, 0x1293, 0x1290, 0x0FE1, 0x0FDF, 0x1294, 0x1292, 0x0FE2, 0x0FE3, 0x1140,
	0x0FED, 0x1340, 0x1393, 0x1341, 0x1398, 0x1390, 0x1344, 0x1299, 0x134F, 0x134E, 0x1349,
	0x1346, 0x179C, 0x139C, 0x1347, 0x134D, 0x134B, 0x1399, 0x1348, 0x1D01, 0x0FC5, 0x174E,
	0x174D, 0x1D10, 0x1D12, 0x1D11, 0x1D13, 0x1D52, 0x137B, 0x1D33, 0x137A,
};

#define NVIDIA_VENDOR_ID 0x10DE

static bool excluded_device(uint32_t device_id)
{
	size_t count = sizeof(nvenc_excluded_device_ids) / sizeof(nvenc_excluded_device_ids[0]);
	for (size_t i = 0; i < count; i++)
		if (nvenc_excluded_device_ids[i] == device_id)
			return true;
	return false;
}

static void *dxgi_module;
static PFN_CREATE_DXGI_FACTORY1 create_dxgi_factory1;
static bool dxgi_looked_up;

/* Whether some adapter is an NVIDIA GPU with an HEVC encoder. Answers true
 * in `scanned` only when the adapters could be enumerated at all. */
static bool nvidia_adapter_present(bool *scanned)
{
	*scanned = false;
	if (!dxgi_looked_up) {
		dxgi_looked_up = true;
		dxgi_module = nvenc_sys_get_library(NVENC_SYS_DXGI);
		create_dxgi_factory1 = (PFN_CREATE_DXGI_FACTORY1)nvenc_sys_get_proc(
			dxgi_module, "CreateDXGIFactory1");
	}
	if (!create_dxgi_factory1)
		return false;

	IDXGIFactory1 *factory = NULL;
	if (FAILED(create_dxgi_factory1(&IID_IDXGIFactory1, (void **)&factory)))
		return false;
	*scanned = true;

	bool found = false;
	IDXGIAdapter1 *adapter = NULL;
	for (UINT i = 0; !found && SUCCEEDED(factory->lpVtbl->EnumAdapters1(factory, i, &adapter));
	     i++) {
		DXGI_ADAPTER_DESC desc;
		if (SUCCEEDED(adapter->lpVtbl->GetDesc(adapter, &desc)) &&
		    desc.VendorId == NVIDIA_VENDOR_ID && !excluded_device(desc.DeviceId))
			found = true;
		adapter->lpVtbl->Release(adapter);
	}
	factory->lpVtbl->Release(factory);
	return found;
}

/* FFmpeg names the NVENC HEVC encoder "hevc_nvenc" today and called it
 * "nvenc_hevc" before; either shows that the host's FFmpeg has it. */
static bool ffmpeg_has_nvenc_hevc(void)
{
	return avcodec_find_encoder_by_name("nvenc_hevc") != NULL ||
	       avcodec_find_encoder_by_name("hevc_nvenc") != NULL;
}

static bool nvenc_check_support_internal(void)
{
	if (!ffmpeg_has_nvenc_hevc())
		return false;

	bool scanned;
	bool found = nvidia_adapter_present(&scanned);
	if (scanned && !found)
		return false;

	nvenc_lib = nvenc_sys_open_nvenc_library();
	return nvenc_lib != NULL;
}

static const char *nvenc_check_name = "nvenc_check";

static bool nvenc_check_support(void)
{
	profile_start(nvenc_check_name);
	bool supported = nvenc_check_support_internal();
	profile_end(nvenc_check_name);
	return supported;
}

static const char *nvenc_get_name(void *type_data)
{
	UNUSED_PARAMETER(type_data);
	return "NVIDIA NVENC HEVC (new)";
}

/* The size of obs_encoder_info in libobs API 25.0.4: up to encode_texture. */
#define NVENC_ENCODER_INFO_SIZE                              \
	(offsetof(struct obs_encoder_info, encode_texture) + \
	 sizeof(((struct obs_encoder_info *)NULL)->encode_texture))

static struct obs_encoder_info nvenc_info = {
	.id = NVENC_ENCODER_ID,
	.type = OBS_ENCODER_VIDEO,
	.codec = "hevc",
	.get_name = nvenc_get_name,
	.create = nvenc_create,
	.destroy = nvenc_destroy,
	.get_defaults = nvenc_get_defaults,
	.get_properties = nvenc_get_properties,
	.update = nvenc_update,
	.get_extra_data = nvenc_get_extra_data,
	.get_sei_data = nvenc_get_sei_data,
	.caps = OBS_ENCODER_CAP_PASS_TEXTURE | OBS_ENCODER_CAP_DYN_BITRATE,
	.encode_texture = nvenc_encode_tex,
};

bool obs_module_load(void)
{
	if (!nvenc_check_support())
		return true;

	blog(LOG_INFO, "NVENC HEVC supported");
	if (get_win_ver_int() > 0x601) {
		nvenc_loader_init();
		obs_register_encoder_s(&nvenc_info, NVENC_ENCODER_INFO_SIZE);
	}
	return true;
}

void obs_module_unload(void)
{
	nvenc_loader_free();
}
