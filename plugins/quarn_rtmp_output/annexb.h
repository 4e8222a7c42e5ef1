/*
 * HEVC Annex-B byte streams: finding the NAL units between start codes, and
 * rewriting them as NAL units with a 4-byte big-endian length in front (the
 * form MP4-style containers and enhanced FLV carry).
 *
 * A start code is 00 00 01, or 00 00 00 01; zero bytes before a start code
 * (trailing_zero_8bits) belong to neither NAL unit and are dropped. Bytes
 * before the first start code are skipped. Emulation prevention bytes stay
 * where they are: a NAL unit is copied exactly.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 4-byte length that replaces each start code. */
#define ANNEXB_LENGTH_SIZE 4

/* Finds the next NAL unit at or after *pos (up to end). True with the unit's
 * first byte (its NAL header) and size; *pos then points past the unit.
 * False when no further unit exists. Empty units (two start codes in a row)
 * are skipped. */
bool annexb_next_nal(const uint8_t **pos, const uint8_t *end, const uint8_t **nal, size_t *size);

/* The 6-bit nal_unit_type of a NAL unit that starts with its header. */
static inline int hevc_nal_type(const uint8_t *nal)
{
	return (nal[0] >> 1) & 0x3F;
}

/* Where the NAL units of one Annex-B buffer lie. Up to
 * ANNEXB_INLINE_UNITS are held without an allocation; beyond that the list
 * grows on the host's heap. */
#define ANNEXB_INLINE_UNITS 32

struct annexb_unit {
	const uint8_t *data;
	size_t size;
};

struct annexb_units {
	struct annexb_unit inline_units[ANNEXB_INLINE_UNITS];
	struct annexb_unit *units; /* inline_units or a heap array */
	size_t count;
	size_t capacity;
	size_t length_prefixed_size; /* the sum of (4 + size) */
};

/* Scans data once and lists its NAL units. Free with annexb_units_free. */
void annexb_units_find(struct annexb_units *list, const uint8_t *data, size_t size);
void annexb_units_free(struct annexb_units *list);

/* Writes the listed units, each behind its 4-byte length, to out, which has
 * room for list->length_prefixed_size bytes. */
void annexb_units_write_length_prefixed(const struct annexb_units *list, uint8_t *out);

#ifdef __cplusplus
}
#endif
