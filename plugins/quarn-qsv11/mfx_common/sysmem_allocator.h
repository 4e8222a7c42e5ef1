// Frames and buffers in ordinary process memory: the memory behind the
// surfaces the encoder hands to the SDK.
#pragma once

#include "base_allocator.h"

#include <cstddef>

// Initialisation parameters of a SysMemFrameAllocator: the buffer allocator
// to draw from (null: the frame allocator makes and owns one).
struct SysMemAllocatorParams : mfxAllocatorParams {
	MFXBufferAllocator *pBufferAllocator = nullptr;
};

// Heap blocks tagged with a BufferHeader; a memory id is the block's start.
class SysMemBufferAllocator : public MFXBufferAllocator {
public:
	mfxStatus AllocateBuffer(mfxU32 nbytes, mfxU16 type, mfxMemId *mid) override;
	mfxStatus MapBuffer(mfxMemId mid, mfxU8 **ptr) override;
	mfxStatus UnmapBuffer(mfxMemId mid) override;
	mfxStatus ReleaseBuffer(mfxMemId mid) override;
};

class SysMemFrameAllocator : public BaseFrameAllocator {
public:
	SysMemFrameAllocator() = default;
	~SysMemFrameAllocator() override;

	mfxStatus Initialize(mfxAllocatorParams *params) override;
	mfxStatus Shutdown() override;
	mfxStatus LockFrameData(mfxMemId mid, mfxFrameData *data) override;
	mfxStatus UnlockFrameData(mfxMemId mid, mfxFrameData *data) override;
	mfxStatus GetFrameHandle(mfxMemId mid, mfxHDL *handle) override;
	mfxStatus CheckRequestKind(mfxFrameAllocRequest *request) override;
	mfxStatus ReleaseFrameSet(mfxFrameAllocResponse *response) override;
	mfxStatus AllocateFrameSet(mfxFrameAllocRequest *request,
				   mfxFrameAllocResponse *response) override;

private:
	MFXBufferAllocator *bufferAllocator = nullptr;
	bool ownsBufferAllocator = false;
};

// The heap layouts, for the allocators and their tests.
struct BufferHeader {
	mfxU32 id; // "BUFF"
	mfxU32 nbytes;
	mfxU16 type;
};

struct FrameHeader {
	mfxU32 id; // "FRME"
	mfxFrameInfo info;
};

inline constexpr mfxU32 kBufferHeaderId = MFX_MAKEFOURCC('B', 'U', 'F', 'F');
inline constexpr mfxU32 kFrameHeaderId = MFX_MAKEFOURCC('F', 'R', 'M', 'E');
// Frame pixels start this far after the frame header: its size rounded up
// to a multiple of 32.
inline constexpr size_t kFrameDataOffset = (sizeof(FrameHeader) + 31) & ~size_t(31);
static_assert(kFrameDataOffset == 96);
