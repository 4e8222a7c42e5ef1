/*
 * The HEVCDecoderConfigurationRecord (the "hvcC" record of ISO/IEC 14496-15)
 * built from an encoder's Annex-B extra data: what players and servers of
 * length-prefixed HEVC need before the first frame.
 *
 * Layout (big-endian, bit fields from the most significant bit):
 *   configurationVersion 1
 *   profile space (2), tier (1), profile idc (5)
 *   32 profile compatibility flags, 48 constraint indicator flags, level idc
 *   1111 + min_spatial_segmentation_idc (12)       = 0: no guarantee made
 *   111111 + parallelismType (2)                   = 0: unknown
 *   111111 + chroma_format_idc (2)
 *   11111 + bit_depth_luma_minus8 (3), 11111 + bit_depth_chroma_minus8 (3)
 *   avgFrameRate (16)                              = 0: unspecified
 *   constantFrameRate (2) = 0, numTemporalLayers (3), temporalIdNested (1),
 *   lengthSizeMinusOne (2) = 3
 *   numOfArrays, then per array: array_completeness (1) = 1, 0, NAL type (6),
 *   numNalus (16), and per unit its length (16) and bytes
 * Arrays: VPS, SPS, PPS, and the prefix SEI units when the extra data has any.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HEVC_CONFIG_VERSION 1
#define HEVC_CONFIG_LENGTH_SIZE_MINUS_ONE 3
/* The fixed part before the arrays. */
#define HEVC_CONFIG_FIXED_SIZE 23

/* Builds the record. On success answers NULL with *record (from bmalloc,
 * freed by the caller with bfree) and *record_size; otherwise answers why
 * the extra data cannot make a record, and *record stays NULL. */
const char *hevc_build_decoder_config(const uint8_t *extra_data, size_t extra_size,
				      uint8_t **record, size_t *record_size);

#ifdef __cplusplus
}
#endif
