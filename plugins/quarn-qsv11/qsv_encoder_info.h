// The registration record of the encoder type and its host callbacks.
#pragma once

#include <obs-module.h>

#include <cstddef>

extern const struct obs_encoder_info qsv_hevc_encoder_info;

// The size of the record as libobs 21.0.2 laid it out: it ends at caps.
inline constexpr size_t kQsvHevcEncoderInfoSize =
	offsetof(struct obs_encoder_info, caps) + sizeof(uint32_t);
