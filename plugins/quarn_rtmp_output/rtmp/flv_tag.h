/* The FLV tag's layout, for the muxer that writes tags and for the RTMP
 * client that takes them apart into media messages and reads them out of
 * aggregate messages: an 11-byte header (type, 24-bit data size, timestamp,
 * stream id), the data, and a 4-byte trailer (the tag's size). */
#pragma once

#define FLV_TAG_AUDIO 8
#define FLV_TAG_VIDEO 9
#define FLV_TAG_SCRIPT 18

#define FLV_TAG_HEADER_SIZE 11
#define FLV_TAG_TRAILER_SIZE 4
/* The tag's data size field is 24 bits wide. */
#define FLV_MAX_DATA_SIZE 0xFFFFFF
