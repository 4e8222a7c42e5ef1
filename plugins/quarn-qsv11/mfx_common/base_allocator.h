// Frame and buffer allocator interfaces behind the SDK's allocator callback
// tables, and the bookkeeping base shared by frame allocators.
#pragma once

#include <mfxvideo.h>

#include <list>

// Parameters handed to an allocator's initialisation.
struct mfxAllocatorParams {
	virtual ~mfxAllocatorParams() = default;
};

// A frame allocator that code written against the SDK reaches through its
// mfxFrameAllocator table; each callback forwards to a virtual operation.
class MFXFrameAllocator : public mfxFrameAllocator {
public:
	MFXFrameAllocator();
	virtual ~MFXFrameAllocator() = default;

	virtual mfxStatus Initialize(mfxAllocatorParams *params) = 0;
	virtual mfxStatus Shutdown() = 0;
	virtual mfxStatus AllocateFrames(mfxFrameAllocRequest *request,
					 mfxFrameAllocResponse *response) = 0;
	virtual mfxStatus LockFrameData(mfxMemId mid, mfxFrameData *data) = 0;
	virtual mfxStatus UnlockFrameData(mfxMemId mid, mfxFrameData *data) = 0;
	virtual mfxStatus GetFrameHandle(mfxMemId mid, mfxHDL *handle) = 0;
	virtual mfxStatus FreeFrameSet(mfxFrameAllocResponse *response) = 0;

private:
	static mfxStatus MFX_CDECL Alloc_(mfxHDL pthis, mfxFrameAllocRequest *request,
					  mfxFrameAllocResponse *response);
	static mfxStatus MFX_CDECL Lock_(mfxHDL pthis, mfxMemId mid, mfxFrameData *ptr);
	static mfxStatus MFX_CDECL Unlock_(mfxHDL pthis, mfxMemId mid, mfxFrameData *ptr);
	static mfxStatus MFX_CDECL GetHDL_(mfxHDL pthis, mfxMemId mid, mfxHDL *handle);
	static mfxStatus MFX_CDECL Free_(mfxHDL pthis, mfxFrameAllocResponse *response);
};

// Keeps the books of the allocations a frame allocator hands out: its own
// allocations (one requester each) and shared ones that several requesters
// of decoder or ENC/PAK frames use together, released on the last free.
class BaseFrameAllocator : public MFXFrameAllocator {
public:
	mfxStatus Shutdown() override;
	mfxStatus AllocateFrames(mfxFrameAllocRequest *request,
				 mfxFrameAllocResponse *response) override;
	mfxStatus FreeFrameSet(mfxFrameAllocResponse *response) override;

	virtual mfxStatus CheckRequestKind(mfxFrameAllocRequest *request);
	virtual mfxStatus ReleaseFrameSet(mfxFrameAllocResponse *response) = 0;
	virtual mfxStatus AllocateFrameSet(mfxFrameAllocRequest *request,
					   mfxFrameAllocResponse *response) = 0;

protected:
	struct ResponseRecord {
		mfxFrameAllocResponse response;
		mfxU16 width;
		mfxU16 height;
		mfxU32 refcount;
		mfxU16 type;
	};

	std::list<mfxFrameAllocResponse> ownResponses;
	std::list<ResponseRecord> sharedResponses;
};

// A buffer allocator reached through the SDK's mfxBufferAllocator table.
class MFXBufferAllocator : public mfxBufferAllocator {
public:
	MFXBufferAllocator();
	virtual ~MFXBufferAllocator() = default;

	virtual mfxStatus AllocateBuffer(mfxU32 nbytes, mfxU16 type, mfxMemId *mid) = 0;
	virtual mfxStatus MapBuffer(mfxMemId mid, mfxU8 **ptr) = 0;
	virtual mfxStatus UnmapBuffer(mfxMemId mid) = 0;
	virtual mfxStatus ReleaseBuffer(mfxMemId mid) = 0;

private:
	static mfxStatus MFX_CDECL Alloc_(mfxHDL pthis, mfxU32 nbytes, mfxU16 type, mfxMemId *mid);
	static mfxStatus MFX_CDECL Lock_(mfxHDL pthis, mfxMemId mid, mfxU8 **ptr);
	static mfxStatus MFX_CDECL Unlock_(mfxHDL pthis, mfxMemId mid);
	static mfxStatus MFX_CDECL Free_(mfxHDL pthis, mfxMemId mid);
};
