// Module entry of the Quick Sync HEVC encoder: registers the encoder type
// when a hardware HEVC encoder can be set up.
#include "qsv_encoder_info.h"
#include "qsv_probe.h"

#include <obs-module.h>

namespace {

obs_module_t *module_pointer = nullptr;

// The libobs API the module is built against: 21.0.2.
constexpr uint32_t kModuleApiVersion = 0x15000002;

} // namespace

extern "C" {

MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module)
{
	module_pointer = module;
}

MODULE_EXPORT uint32_t obs_module_ver(void)
{
	return kModuleApiVersion;
}

MODULE_EXPORT bool obs_module_load(void)
{
	if (probe_hevc_encoder())
		obs_register_encoder_s(&qsv_hevc_encoder_info, kQsvHevcEncoderInfoSize);
	return true;
}

} // extern "C"
