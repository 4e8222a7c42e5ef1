/* Annex-B NAL unit scanning and the rewrite to length-prefixed units. */
#include "annexb.h"

#include <string.h>

#include <util/bmem.h>

#include "start_code_scan.h"

/* Walks a buffer from start code to start code, lists the units between them and copies them out
   behind big-endian lengths. The list holds only pointers into the caller's buffer, which must
   stay unchanged until the write. Callers run annexb_units_find, size the output from
   length_prefixed_size, write, then free. */
bool annexb_next_nal(const uint8_t **pos, const uint8_t *end, const uint8_t **nal, size_t *size)
{
	const uint8_t *p = *pos;
	for (;;) {
		const uint8_t *start_code = annexb_find_start_code(p, end);
		if (start_code == end) {
			*pos = end;
			return false;
		}
		const uint8_t *first = start_code + 3;
		const uint8_t *next = annexb_find_start_code(first, end);
		/* A NAL unit never ends in a zero byte: zeros before the next
		 * start code (or the end) are padding or its leading zero_byte. */
		const uint8_t *last = next;
		while (last > first && last[-1] == 0)
			last--;
		/* After an empty unit the search resumes at the next start code, or at end, where it
		   returns false. */
		p = next;
		if (last > first) {
			*nal = first;
			*size = (size_t)(last - first);
			*pos = next;
			return true;
		}
	}
}

static void append_unit(struct annexb_units *list, const uint8_t *data, size_t size)
{
	if (list->count == list->capacity) {
		/* The 33rd unit moves the list from 32 inline entries to 64 on the heap. The inline array
		   is part of the struct, so bfree must not get it. */
		size_t capacity = list->capacity * 2;
		struct annexb_unit *grown = bmalloc(capacity * sizeof(*grown));
		memcpy(grown, list->units, list->count * sizeof(*grown));
		if (list->units != list->inline_units)
			bfree(list->units);
		list->units = grown;
		list->capacity = capacity;
	}
	list->units[list->count].data = data;
	list->units[list->count].size = size;
	list->count++;
	list->length_prefixed_size += ANNEXB_LENGTH_SIZE + size;
}

void annexb_units_find(struct annexb_units *list, const uint8_t *data, size_t size)
{
	/* Nothing is freed here, so a list that grew needs annexb_units_free before reuse. */
	list->units = list->inline_units;
	list->capacity = ANNEXB_INLINE_UNITS;
	list->count = 0;
	list->length_prefixed_size = 0;
	if (!data)
		return;

	const uint8_t *pos = data;
	const uint8_t *end = data + size;
	const uint8_t *nal;
	size_t nal_size;
	while (annexb_next_nal(&pos, end, &nal, &nal_size))
		append_unit(list, nal, nal_size);
}

void annexb_units_free(struct annexb_units *list)
{
	if (list->units != list->inline_units)
		bfree(list->units);
	list->units = list->inline_units;
	list->count = 0;
	list->capacity = ANNEXB_INLINE_UNITS;
	list->length_prefixed_size = 0;
}

void annexb_units_write_length_prefixed(const struct annexb_units *list, uint8_t *out)
{
	for (size_t i = 0; i < list->count; i++) {
		size_t size = list->units[i].size;
		/* A size of 261 becomes 00 00 01 05. */
		out[0] = (uint8_t)(size >> 24);
		out[1] = (uint8_t)(size >> 16);
		out[2] = (uint8_t)(size >> 8);
		out[3] = (uint8_t)size;
		memcpy(out + ANNEXB_LENGTH_SIZE, list->units[i].data, size);
		out += ANNEXB_LENGTH_SIZE + size;
	}
}
