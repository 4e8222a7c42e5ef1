/* Presets of the software NVENC driver and the mapping of an NVENC encoder
 * configuration onto the HEVC encoder's settings. */
#pragma once

#include "hevc_encoder.h"
#include "nvenc_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* NV_ENC_SUCCESS for the HEVC codec GUID; NV_ENC_ERR_UNSUPPORTED_PARAM for
 * a codec the driver knows but does not encode (H.264); NV_ENC_ERR_INVALID_PARAM
 * for a GUID that names no codec. */
NVENCSTATUS config_codec_status(const GUID *codec);

bool config_known_preset(const GUID *preset);

/* The GUIDs the driver lists: its codecs, the presets and profiles of HEVC.
 * Each answers how many there are and copies at most `capacity`. */
uint32_t config_codec_guids(GUID *out, uint32_t capacity);
uint32_t config_preset_guids(GUID *out, uint32_t capacity);
uint32_t config_profile_guids(GUID *out, uint32_t capacity);

/* Fills the preset's configuration (keeping the caller's version words). */
void config_preset(const GUID *preset, NV_ENC_CONFIG *config);

/* Checks the initialisation parameters and their configuration and derives
 * the HEVC encoder's settings; any other answer than NV_ENC_SUCCESS names
 * what is wrong. */
NVENCSTATUS config_settings(const NV_ENC_INITIALIZE_PARAMS *params, const NV_ENC_CONFIG *config,
			    struct hevc_settings *settings);

/* The IDR period the configuration asks for; 0 for none. */
uint32_t config_idr_period(const NV_ENC_CONFIG *config);

/* The period of intra pictures between IDR pictures that the configuration
 * asks for (a GOP shorter than the IDR period); 0 for none. */
uint32_t config_intra_period(const NV_ENC_CONFIG *config);

#ifdef __cplusplus
}
#endif
