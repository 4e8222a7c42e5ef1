// The growable byte array behind the packet buffer and the extra data, on
// the host's allocator.
#pragma once

#include <cstddef>
#include <cstdint>

struct ByteArray {
	uint8_t *data = nullptr;
	size_t size = 0;
	size_t capacity = 0;

	// Appends n bytes, growing to the larger of twice the capacity and the
	// new size (exactly the new size from empty).
	void Append(const void *bytes, size_t n);
	// Forgets the contents and keeps the block.
	void Empty() { size = 0; }
	// Frees the block.
	void Free();
	// Hands the block over to the caller and leaves the array empty.
	uint8_t *Release();
};
