/*
 * Grows, frees and hands over one bmalloc block, so a released block must be freed with bfree.
 */
#include "byte_array.h"

#include <util/bmem.h>

#include <algorithm>
#include <cstring>

// The source must not lie inside this array, since growing frees the old block before copying.
void ByteArray::Append(const void *bytes, size_t n)
{
	size_t needed = size + n;
	if (capacity < needed) {
		size_t grown = capacity ? std::max(2 * capacity, needed) : needed;
		auto *block = static_cast<uint8_t *>(bmalloc(grown));
		if (size)
			memcpy(block, data, size);
		bfree(data);
		data = block;
		capacity = grown;
	}
	if (n)
		memcpy(data + size, bytes, n);
	size = needed;
}

void ByteArray::Free()
{
	bfree(data);
	data = nullptr;
	size = capacity = 0;
}

uint8_t *ByteArray::Release()
{
	uint8_t *block = data;
	data = nullptr;
	size = capacity = 0;
	return block;
}
