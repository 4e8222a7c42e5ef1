/* Chunk-stream facts shared by the sending and the receiving side. */
#pragma once

#include <math.h>
#include <stdbool.h>
#include <stdint.h>

/* A 24-bit timestamp field holding this value is followed by the full
 * 32-bit timestamp. */
#define RTMP_TIMESTAMP_EXTENDED 0xFFFFFFu

/* Chunk stream ids the basic header can carry: 2 to 63 in the first byte,
 * up to 319 with one more byte, up to 65599 with two. */
#define RTMP_CHANNEL_MIN 2
#define RTMP_CHANNEL_MAX 65599

/* The chunk streams the client sends on: protocol control messages,
 * commands, and media (with the publish command of each stream). */
#define RTMP_CHANNEL_CONTROL 2
#define RTMP_CHANNEL_COMMAND 3
#define RTMP_CHANNEL_MEDIA 4

/* FLV tags as media messages carry them (RTMP_Write) and as aggregate
 * messages hold them: see flv_tag.h. */
#include "flv_tag.h"

static inline bool rtmp_chunk_channel_valid(int channel)
{
	return channel >= RTMP_CHANNEL_MIN && channel <= RTMP_CHANNEL_MAX;
}

/* Length of the chunk header by format 0 to 3, the first basic-header byte
 * included. */
static inline int rtmp_chunk_header_size(int header_type)
{
	static const int sizes[4] = {12, 8, 4, 1};
	return sizes[header_type & 3];
}

/* Basic-header bytes after the first one. */
static inline int rtmp_chunk_extra_id_bytes(int channel)
{
	return channel > 319 ? 2 : channel > 63 ? 1 : 0;
}

/* An AMF number taken as a 32-bit integer: truncated toward zero, with what
 * no int32 can hold (NaN, infinities, out of range) as 0. Numbers come from
 * the server, so the conversion must be defined for every value. */
static inline int32_t rtmp_number_to_int32(double number)
{
	if (!(number > -2147483649.0 && number < 2147483648.0))
		return 0;
	return (int32_t)number;
}
