/*
 * HEVC video tags in the enhanced FLV form (enhanced RTMP, version 1): the
 * first body byte sets bit 7 (an extended header) and carries the frame type
 * in bits 6-4 and a packet type in bits 3-0, then the FourCC "hvc1" follows.
 *
 *   sequence start  0x90 'hvc1' HEVCDecoderConfigurationRecord
 *   coded frames    0x?1 'hvc1' composition time (signed 24 bits, ms) units
 *   coded frames X  0x?3 'hvc1' units (composition time 0)
 *   sequence end    0x92 'hvc1'
 *
 * Units are the packet's NAL units, each behind a 4-byte length. The tag
 * header, time and trailer are those of every other FLV tag.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <obs.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FLV_VIDEO_EX_HEADER 0x80
#define FLV_FOURCC_SIZE 4
/* 'h' 'v' 'c' '1' read as a big-endian number: 1752589105. */
#define FLV_FOURCC_HVC1 0x68766331u

#define FLV_EX_SEQUENCE_START 0
#define FLV_EX_CODED_FRAMES 1
#define FLV_EX_SEQUENCE_END 2
#define FLV_EX_CODED_FRAMES_X 3

/* The tag for one video packet. With is_header the packet's data is the
 * decoder configuration record and becomes the sequence start; otherwise the
 * data is Annex-B and becomes coded frames. dts_offset (ms) is subtracted
 * from the tag time. No data, no NAL unit in it, or a body beyond the 24-bit
 * size gives *size 0 and *output NULL. */
void flv_mux_enhanced_video(const struct encoder_packet *packet, int32_t dts_offset,
			    uint8_t **output, size_t *size, bool is_header);

/* The sequence end tag at tag time `time_ms`. */
void flv_mux_enhanced_sequence_end(uint32_t time_ms, uint8_t **output, size_t *size);

#ifdef __cplusplus
}
#endif
