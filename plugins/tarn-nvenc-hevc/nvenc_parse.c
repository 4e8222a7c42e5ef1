/* Splitting of the encoder's first access unit into the parameter sets
 * (the stream's extra data), the SEI and the rest. */
#include "nvenc_internal.h"

#include <obs-avc.h>

enum {
	HEVC_NAL_VPS = 32,
	HEVC_NAL_SPS = 33,
	HEVC_NAL_PPS = 34,
	HEVC_NAL_SEI_PREFIX = 39,
	HEVC_NAL_SEI_SUFFIX = 40,
};

/* The length of the start code at `p` (3 or 4), knowing one starts there. */
static size_t start_code_size(const uint8_t *p, const uint8_t *end)
{
	return (end - p >= 4 && p[2] == 0) ? 4 : 3;
}

static void hand_over(struct darray *buffer, uint8_t **out, size_t *size)
{
	*size = buffer->num;
	*out = buffer->num ? buffer->array : NULL;
	if (!buffer->num)
		darray_free(buffer);
}

void nvenc_parse_first_packet(const uint8_t *data, size_t size, uint8_t **out_data,
			      size_t *out_data_size, uint8_t **header, size_t *header_size,
			      uint8_t **sei, size_t *sei_size)
{
	DARRAY(uint8_t) rest;
	DARRAY(uint8_t) params;
	DARRAY(uint8_t) sei_units;
	da_init(rest);
	da_init(params);
	da_init(sei_units);

	const uint8_t *end = data + size;
	const uint8_t *nal = obs_avc_find_startcode(data, end);
	while (nal < end) {
		const uint8_t *next = obs_avc_find_startcode(nal + 3, end);
		size_t code = start_code_size(nal, next);
		if ((size_t)(next - nal) > code) {
			int type = (nal[code] >> 1) & 0x3f;
			size_t unit = (size_t)(next - nal);
			if (type == HEVC_NAL_VPS || type == HEVC_NAL_SPS || type == HEVC_NAL_PPS)
				da_push_back_array(params, nal, unit);
			else if (type == HEVC_NAL_SEI_PREFIX || type == HEVC_NAL_SEI_SUFFIX)
				da_push_back_array(sei_units, nal, unit);
			else
				da_push_back_array(rest, nal, unit);
		}
		nal = next;
	}

	hand_over(&rest.da, out_data, out_data_size);
	hand_over(&params.da, header, header_size);
	hand_over(&sei_units.da, sei, sei_size);
}
