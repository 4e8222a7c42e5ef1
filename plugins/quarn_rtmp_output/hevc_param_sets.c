/* Reading HEVC VPS and SPS fields from their escaped NAL units. */
#include "hevc_param_sets.h"

/* Reads the RBSP of a NAL unit bit by bit, dropping each emulation
 * prevention byte (a 03 after two zero bytes) as it comes. Reading past the
 * end sets `overrun` and yields zero bits. */
struct rbsp_reader {
	const uint8_t *pos;
	const uint8_t *end;
	int zeros; /* zero bytes just read, counted for the escape rule */
	uint32_t byte;
	int bits_left; /* in byte */
	bool overrun;
};

static void rbsp_init(struct rbsp_reader *r, const uint8_t *data, size_t size)
{
	r->pos = data;
	r->end = data + size;
	r->zeros = 0;
	r->byte = 0;
	r->bits_left = 0;
	r->overrun = false;
}

static bool rbsp_load_byte(struct rbsp_reader *r)
{
	if (r->pos == r->end) {
		r->overrun = true;
		return false;
	}
	uint8_t b = *r->pos++;
	if (r->zeros >= 2 && b == 0x03) {
		r->zeros = 0;
		if (r->pos == r->end) {
			r->overrun = true;
			return false;
		}
		b = *r->pos++;
	}
	r->zeros = b == 0 ? r->zeros + 1 : 0;
	r->byte = b;
	r->bits_left = 8;
	return true;
}

/* Up to 32 bits, most significant first; at most 8 are taken per step. */
static uint32_t rbsp_bits(struct rbsp_reader *r, int count)
{
	uint32_t value = 0;
	while (count > 0) {
		if (r->bits_left == 0 && !rbsp_load_byte(r))
			return 0;
		int take = count < r->bits_left ? count : r->bits_left;
		uint32_t chunk = (r->byte >> (r->bits_left - take)) & ((1u << take) - 1);
		value = (value << take) | chunk;
		r->bits_left -= take;
		count -= take;
	}
	return value;
}

static void rbsp_skip(struct rbsp_reader *r, int count)
{
	while (count > 32 && !r->overrun) {
		rbsp_bits(r, 32);
		count -= 32;
	}
	rbsp_bits(r, count);
}

/* ue(v): an Exp-Golomb code of at most 32 significant bits. A longer
 * prefix marks the value unreadable. */
static uint32_t rbsp_ue(struct rbsp_reader *r, bool *bad)
{
	int leading_zeros = 0;
	while (rbsp_bits(r, 1) == 0) {
		if (r->overrun || ++leading_zeros > 31) {
			*bad = true;
			return 0;
		}
	}
	if (leading_zeros == 0)
		return 0;
	return (uint32_t)((1ull << leading_zeros) - 1 + rbsp_bits(r, leading_zeros));
}

/* The NAL header: forbidden_zero_bit, nal_unit_type, layer and temporal id. */
static const char *skip_nal_header(struct rbsp_reader *r, int expected_type)
{
	if (rbsp_bits(r, 1) != 0)
		return "the NAL header's forbidden bit is set";
	if ((int)rbsp_bits(r, 6) != expected_type)
		return "the NAL unit has another type";
	rbsp_skip(r, 9);
	return r->overrun ? "the NAL unit ends inside its header" : NULL;
}

/* profile_tier_level(1, max_sub_layers_minus1): the general part is kept,
 * the sub-layer parts are skipped. */
static void read_profile_tier_level(struct rbsp_reader *r, int max_sub_layers_minus1,
				    struct hevc_profile_tier_level *ptl)
{
	ptl->profile_space = (uint8_t)rbsp_bits(r, 2);
	ptl->tier_flag = (uint8_t)rbsp_bits(r, 1);
	ptl->profile_idc = (uint8_t)rbsp_bits(r, 5);
	ptl->compatibility_flags = rbsp_bits(r, 32);
	uint64_t high = rbsp_bits(r, 16);
	ptl->constraint_flags = high << 32 | rbsp_bits(r, 32);
	ptl->level_idc = (uint8_t)rbsp_bits(r, 8);

	bool profile_present[8] = {false};
	bool level_present[8] = {false};
	for (int i = 0; i < max_sub_layers_minus1; i++) {
		profile_present[i] = rbsp_bits(r, 1) != 0;
		level_present[i] = rbsp_bits(r, 1) != 0;
	}
	if (max_sub_layers_minus1 > 0)
		rbsp_skip(r, 2 * (8 - max_sub_layers_minus1)); /* reserved_zero_2bits */
	for (int i = 0; i < max_sub_layers_minus1; i++) {
		if (profile_present[i])
			rbsp_skip(r, 88); /* space, tier, idc, compatibility, constraints */
		if (level_present[i])
			rbsp_skip(r, 8);
	}
}

const char *hevc_parse_vps(const uint8_t *nal, size_t size, struct hevc_vps_facts *facts)
{
	struct rbsp_reader r;
	rbsp_init(&r, nal, size);
	const char *error = skip_nal_header(&r, HEVC_NAL_VPS);
	if (error)
		return error;

	rbsp_skip(&r, 4 + 1 + 1 + 6); /* id, base layer flags, max_layers_minus1 */
	uint32_t max_sub_layers_minus1 = rbsp_bits(&r, 3);
	facts->temporal_id_nesting = rbsp_bits(&r, 1) != 0;
	if (r.overrun)
		return "the VPS ends early";
	if (max_sub_layers_minus1 > 6)
		return "the VPS has more than 7 sub-layers";
	facts->max_sub_layers = (uint8_t)(max_sub_layers_minus1 + 1);
	return NULL;
}

const char *hevc_parse_sps(const uint8_t *nal, size_t size, struct hevc_sps_facts *facts)
{
	struct rbsp_reader r;
	rbsp_init(&r, nal, size);
	const char *error = skip_nal_header(&r, HEVC_NAL_SPS);
	if (error)
		return error;

	rbsp_skip(&r, 4); /* sps_video_parameter_set_id */
	uint32_t max_sub_layers_minus1 = rbsp_bits(&r, 3);
	facts->temporal_id_nesting = rbsp_bits(&r, 1) != 0;
	if (max_sub_layers_minus1 > 6)
		return "the SPS has more than 7 sub-layers";
	facts->max_sub_layers = (uint8_t)(max_sub_layers_minus1 + 1);
	read_profile_tier_level(&r, (int)max_sub_layers_minus1, &facts->ptl);

	bool bad = false;
	rbsp_ue(&r, &bad); /* sps_seq_parameter_set_id */
	uint32_t chroma_format_idc = rbsp_ue(&r, &bad);
	if (chroma_format_idc == 3)
		rbsp_skip(&r, 1); /* separate_colour_plane_flag */
	rbsp_ue(&r, &bad);        /* pic_width_in_luma_samples */
	rbsp_ue(&r, &bad);        /* pic_height_in_luma_samples */
	if (rbsp_bits(&r, 1)) {   /* conformance_window_flag: four offsets */
		for (int i = 0; i < 4; i++)
			rbsp_ue(&r, &bad);
	}
	uint32_t luma_minus8 = rbsp_ue(&r, &bad);
	uint32_t chroma_minus8 = rbsp_ue(&r, &bad);

	if (r.overrun || bad)
		return "the SPS ends early or holds an unreadable number";
	if (chroma_format_idc > 3)
		return "the SPS names an unknown chroma format";
	/* The record keeps 3 bits per depth: 8 to 15 bits. */
	if (luma_minus8 > 7 || chroma_minus8 > 7)
		return "the SPS's bit depth is above 15 bits";
	facts->chroma_format_idc = (uint8_t)chroma_format_idc;
	facts->bit_depth_luma_minus8 = (uint8_t)luma_minus8;
	facts->bit_depth_chroma_minus8 = (uint8_t)chroma_minus8;
	return NULL;
}
