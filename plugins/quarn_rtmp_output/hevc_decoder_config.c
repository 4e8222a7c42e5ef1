/* The HEVC decoder configuration record from Annex-B parameter sets. */
#include "hevc_decoder_config.h"

#include <string.h>

#include <util/bmem.h>

#include "annexb.h"
#include "hevc_param_sets.h"

/* The arrays in the order the record lists them. */
static const int array_types[] = {HEVC_NAL_VPS, HEVC_NAL_SPS, HEVC_NAL_PPS, HEVC_NAL_PREFIX_SEI};
/* Also the length of config_sources.counts, whose slots follow the order of array_types. */
#define ARRAY_KINDS (sizeof(array_types) / sizeof(array_types[0]))

/* Writes big-endian fields at pos and advances it. There is no end to check against:
   hevc_build_decoder_config must have allocated exactly what write_record puts out. */
struct record_writer {
	uint8_t *pos;
};

static void put8(struct record_writer *w, uint32_t value)
{
	*w->pos++ = (uint8_t)value;
}

static void put16(struct record_writer *w, uint32_t value)
{
	put8(w, value >> 8);
	put8(w, value);
}

static void put32(struct record_writer *w, uint32_t value)
{
	put16(w, value >> 16);
	put16(w, value);
}

/* The slot in counts for a NAL type, or -1 for a type the record does not list. */
static int array_index(int nal_type)
{
	for (size_t i = 0; i < ARRAY_KINDS; i++) {
		if (array_types[i] == nal_type)
			return (int)i;
	}
	return -1;
}

/* What the arrays hold, and the facts read from the first VPS and SPS. */
struct config_sources {
	/* Units found per kind; 0 means the record gets no array of that kind. */
	size_t counts[ARRAY_KINDS];
	/* Each unit counts as its 2-byte length plus its data; the 3-byte array headers are added by
	   hevc_build_decoder_config. */
	size_t bytes; /* the arrays' size in the record */
	struct hevc_sps_facts sps;
	uint8_t max_sub_layers;
};

/* Checks and counts the units before anything is allocated, and returns null or the reason no
   record can be made. Unlisted types are skipped without an error. VPS, SPS and PPS are required,
   the prefix SEI is optional. */
static const char *gather(const struct annexb_units *units, struct config_sources *src)
{
	bool have_vps = false, have_sps = false;

	memset(src, 0, sizeof(*src));
	for (size_t i = 0; i < units->count; i++) {
		const struct annexb_unit *unit = &units->units[i];
		int kind = array_index(hevc_nal_type(unit->data));
		if (kind < 0)
			continue;
		/* The record stores both a unit's length and the number of units per array in 16 bits, so
		   larger values have to be refused rather than cut off. */
		if (unit->size > 0xFFFF)
			return "a parameter set is longer than 65535 bytes";
		if (unit->size < 2)
			return "a NAL unit is shorter than its header";
		if (src->counts[kind] == 0xFFFF)
			return "more than 65535 NAL units of one type";
		src->counts[kind]++;
		src->bytes += 2 + unit->size;

		const char *error = NULL;
		if (array_types[kind] == HEVC_NAL_VPS) {
			struct hevc_vps_facts vps;
			error = hevc_parse_vps(unit->data, unit->size, &vps);
			if (!error && vps.max_sub_layers > src->max_sub_layers)
				src->max_sub_layers = vps.max_sub_layers;
			have_vps = true;
		} else if (array_types[kind] == HEVC_NAL_SPS) {
			struct hevc_sps_facts sps;
			error = hevc_parse_sps(unit->data, unit->size, &sps);
			/* Profile, chroma format and bit depths come from the first SPS. Later ones are still
			   parsed, since an error in them rejects the extra data and their sub-layer count may
			   raise the maximum. */
			if (!error && !have_sps)
				src->sps = sps;
			if (!error && sps.max_sub_layers > src->max_sub_layers)
				src->max_sub_layers = sps.max_sub_layers;
			have_sps = true;
		}
		if (error)
			return error;
	}

	if (!have_vps)
		return "there is no VPS";
	if (!have_sps)
		return "there is no SPS";
	/* Slot 2 is the PPS by its place in array_types; reordering that list would make this test
	   another type. */
	if (src->counts[2] == 0)
		return "there is no PPS";
	return NULL;
}

/* Writes 23 bytes up to and including the array count, then the arrays. The selection of units
   must stay the same as in gather, because the allocation rests on its counts. */
static void write_record(const struct annexb_units *units, const struct config_sources *src,
			 uint8_t *out)
{
	struct record_writer w = {out};
	const struct hevc_profile_tier_level *ptl = &src->sps.ptl;

	put8(&w, HEVC_CONFIG_VERSION);
	/* Profile space in bits 7-6, tier in bit 5, profile in bits 4-0: space 0, tier 1 and profile 2
	   give 0x22. */
	put8(&w,
	     (uint32_t)ptl->profile_space << 6 | (uint32_t)ptl->tier_flag << 5 | ptl->profile_idc);
	put32(&w, ptl->compatibility_flags);
	/* The 48 constraint bits go out as the upper 16, then the lower 32. */
	put16(&w, (uint32_t)(ptl->constraint_flags >> 32));
	put32(&w, (uint32_t)ptl->constraint_flags);
	put8(&w, ptl->level_idc);
	put16(&w, 0xF000); /* min_spatial_segmentation_idc 0 */
	put8(&w, 0xFC);    /* parallelismType 0 */
	/* In these fields the bits above the value are reserved and set to 1: chroma format 1 gives
	   0xFD, and a 10-bit depth, stored as 2, gives 0xFA. */
	put8(&w, 0xFC | src->sps.chroma_format_idc);
	put8(&w, 0xF8 | src->sps.bit_depth_luma_minus8);
	put8(&w, 0xF8 | src->sps.bit_depth_chroma_minus8);
	put16(&w, 0); /* avgFrameRate */
	put8(&w, (uint32_t)src->max_sub_layers << 3 | (uint32_t)src->sps.temporal_id_nesting << 2 |
			 HEVC_CONFIG_LENGTH_SIZE_MINUS_ONE);

	size_t arrays = 0;
	for (size_t kind = 0; kind < ARRAY_KINDS; kind++)
		arrays += src->counts[kind] ? 1 : 0;
	put8(&w, (uint32_t)arrays);

	/* One pass over the units per kind groups them by type in the order of array_types, whatever
	   their order in the extra data; within a type that order is kept. */
	for (size_t kind = 0; kind < ARRAY_KINDS; kind++) {
		if (!src->counts[kind])
			continue;
		put8(&w, 0x80 | (uint32_t)array_types[kind]); /* array_completeness 1 */
		put16(&w, (uint32_t)src->counts[kind]);
		for (size_t i = 0; i < units->count; i++) {
			const struct annexb_unit *unit = &units->units[i];
			if (hevc_nal_type(unit->data) != array_types[kind])
				continue;
			put16(&w, (uint32_t)unit->size);
			memcpy(w.pos, unit->data, unit->size);
			w.pos += unit->size;
		}
	}
}

const char *hevc_build_decoder_config(const uint8_t *extra_data, size_t extra_size,
				      uint8_t **record, size_t *record_size)
{
	*record = NULL;
	*record_size = 0;
	if (!extra_data || !extra_size)
		return "the encoder gave no extra data";

	struct annexb_units units;
	annexb_units_find(&units, extra_data, extra_size);
	if (!units.count) {
		annexb_units_free(&units);
		return "the extra data holds no Annex-B NAL unit";
	}

	struct config_sources src;
	const char *error = gather(&units, &src);
	/* On an error nothing has been allocated and *record stays NULL. Otherwise the size is the
	   fixed part, 3 bytes per array present (type and count) and the units: a VPS of 24, an SPS of
	   40 and a PPS of 7 bytes give 23 + 9 + (26 + 42 + 9) = 109. */
	if (!error) {
		size_t arrays = 0;
		for (size_t kind = 0; kind < ARRAY_KINDS; kind++)
			arrays += src.counts[kind] ? 3 : 0;
		*record_size = HEVC_CONFIG_FIXED_SIZE + arrays + src.bytes;
		*record = bmalloc(*record_size);
		write_record(&units, &src, *record);
	}
	/* Freed after write_record, which still reads the units. */
	annexb_units_free(&units);
	return error;
}
