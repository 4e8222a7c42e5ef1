/* Presets of the software NVENC driver and the mapping of an NVENC encoder
 * configuration onto the HEVC encoder's settings. */
#pragma once

#include "hevc_encoder.h"
#include "nvenc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

bool config_known_preset(const GUID *preset);

/* Fills the preset's configuration (keeping the caller's version words). */
void config_preset(const GUID *preset, NV_ENC_CONFIG *config);

/* Checks the initialisation parameters and their configuration and derives
 * the HEVC encoder's settings; any other answer than NV_ENC_SUCCESS names
 * what is wrong. */
NVENCSTATUS config_settings(const NV_ENC_INITIALIZE_PARAMS *params, const NV_ENC_CONFIG *config,
			    struct hevc_settings *settings);

/* The IDR period the configuration asks for; 0 for none. */
uint32_t config_idr_period(const NV_ENC_CONFIG *config);

#ifdef __cplusplus
}
#endif
