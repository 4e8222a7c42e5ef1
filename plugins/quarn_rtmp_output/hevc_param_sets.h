/*
 * The few facts of HEVC video and sequence parameter sets that a decoder
 * configuration record repeats: the general profile, tier and level, the
 * sub-layer count and temporal-id nesting, chroma format and bit depths.
 *
 * Parsers take one NAL unit from its 2-byte header on, in its escaped form:
 * emulation prevention bytes (00 00 03) are removed while reading.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HEVC_NAL_VPS 32
#define HEVC_NAL_SPS 33
#define HEVC_NAL_PPS 34
#define HEVC_NAL_PREFIX_SEI 39

/* The general part of profile_tier_level(). */
struct hevc_profile_tier_level {
	uint8_t profile_space;        /* 2 bits */
	uint8_t tier_flag;            /* 1 bit */
	uint8_t profile_idc;          /* 5 bits */
	uint32_t compatibility_flags; /* general_profile_compatibility_flag[0..31], [0] first */
	uint64_t constraint_flags;    /* the 48 bits from progressive_source_flag on */
	uint8_t level_idc;
};

struct hevc_vps_facts {
	uint8_t max_sub_layers; /* vps_max_sub_layers_minus1 + 1 */
	bool temporal_id_nesting;
};

struct hevc_sps_facts {
	uint8_t max_sub_layers; /* sps_max_sub_layers_minus1 + 1 */
	bool temporal_id_nesting;
	struct hevc_profile_tier_level ptl;
	uint8_t chroma_format_idc;
	uint8_t bit_depth_luma_minus8;
	uint8_t bit_depth_chroma_minus8;
};

/* Each answers NULL on success, else why the unit cannot be read. */
const char *hevc_parse_vps(const uint8_t *nal, size_t size, struct hevc_vps_facts *facts);
const char *hevc_parse_sps(const uint8_t *nal, size_t size, struct hevc_sps_facts *facts);

#ifdef __cplusplus
}
#endif
