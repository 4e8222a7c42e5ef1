/* The host's byte helpers of the FLV packaging: the array serializer (what
 * is written is appended to a growing array, its position is its size) and
 * the Annex-B start code search. */
#include <obs-nal.h>
#include <util/array-serializer.h>

#include <string.h>

static size_t array_output_write(void *param, const void *data, size_t size)
{
	struct array_output_data *output = param;
	da_push_back_array(output->bytes, (const uint8_t *)data, size);
	return size;
}

static int64_t array_output_get_pos(void *param)
{
	struct array_output_data *output = param;
	return (int64_t)output->bytes.num;
}

void array_output_serializer_init(struct serializer *s, struct array_output_data *data)
{
	memset(s, 0, sizeof(*s));
	memset(data, 0, sizeof(*data));
	s->data = data;
	s->write = array_output_write;
	s->get_pos = array_output_get_pos;
}

void array_output_serializer_free(struct array_output_data *data)
{
	da_free(data->bytes);
}

/* The first 00 00 01 at or after p, or end when there is none. */
const uint8_t *obs_nal_find_startcode(const uint8_t *p, const uint8_t *end)
{
	if (end - p < 3)
		return end;
	for (const uint8_t *last = end - 3; p <= last; p++) {
		if (p[0] == 0 && p[1] == 0 && p[2] == 1)
			return p;
	}
	return end;
}
