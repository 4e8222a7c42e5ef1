/*
 * AAC audio tags in enhanced RTMP's multitrack form, one track per message
 * (the OneTrack kind), so that every audio track of a stream travels in the
 * one published stream:
 *
 *   byte 0   0x95: sound format 9 (extended header), packet type 5
 *            (Multitrack)
 *   byte 1   multitrack type 0 (OneTrack) in the upper nibble, the track's
 *            packet type in the lower: 0 sequence start, 1 coded frames
 *   2..5     FourCC "mp4a"
 *   6        track id (the first audio track is 0)
 *   7..      the AudioSpecificConfig (sequence start) or one raw AAC frame
 *
 * The tag header, time and trailer are those of every other FLV tag.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <obs.h>

#include "flv_mux.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FLV_AUDIO_EX_HEADER 9
#define FLV_AUDIO_PACKET_SEQUENCE_START 0
#define FLV_AUDIO_PACKET_CODED_FRAMES 1
#define FLV_AUDIO_PACKET_MULTITRACK 5
#define FLV_MULTITRACK_ONE_TRACK 0
/* 'm' 'p' '4' 'a' read as a big-endian number: 1836069985. */
#define FLV_FOURCC_MP4A 0x6D703461u
#define FLV_MULTITRACK_AUDIO_HEADER_SIZE 7

/* The pieces of one audio packet's multitrack tag for track track_id, the
 * packet's bytes in place (it must outlive them). is_header makes it the
 * track's sequence start. No data gives a tag of size 0. */
void flv_mux_multitrack_audio_pieces(const struct encoder_packet *packet, int32_t dts_offset,
				     bool is_header, uint8_t track_id, struct flv_tag_pieces *tag);

#ifdef __cplusplus
}
#endif
