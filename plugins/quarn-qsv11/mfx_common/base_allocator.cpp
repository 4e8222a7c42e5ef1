/*
 * Connects the SDK's callback tables to virtual methods and tracks the frame sets handed out. A
 * callback recovers its object from pthis and forwards the call. A frame request either joins a
 * recorded shared set or goes to the derived class through AllocateFrameSet, and the answer is
 * recorded. Freeing finds the record by its memory ids and calls ReleaseFrameSet once no requester
 * is left.
 */
#include "base_allocator.h"

namespace {

// The memory-type bits that tell who asked for frames.
constexpr mfxU16 kFromAnyComponent = 0x6F00; // ENCODE, DECODE, VPPIN, VPPOUT, ENC, PAK
constexpr mfxU16 kFromEncPak = MFX_MEMTYPE_FROM_ENC | MFX_MEMTYPE_FROM_PAK;
constexpr mfxU16 kFromDecodeEncPak = MFX_MEMTYPE_FROM_DECODE | kFromEncPak;
constexpr mfxU16 kFrameKinds = 0x000F;

// Decoder frames are shared only when external; ENC and PAK frames are shared when external or
// internal.
bool IsSharedRequest(mfxU16 type)
{
	return ((type & kFromDecodeEncPak) && (type & MFX_MEMTYPE_EXTERNAL_FRAME)) ||
	       ((type & kFromEncPak) && (type & MFX_MEMTYPE_INTERNAL_FRAME));
}

// Whether a shared allocation of `record_type` may serve a request of `type`.
bool SharedTypesMatch(mfxU16 record_type, mfxU16 type)
{
	// Only bits common to both sides count. With a common ENC or PAK bit, the internal or external
	// kind must agree too; otherwise a common decoder bit is enough.
	mfxU16 t = record_type & type;
	if (t & kFromEncPak)
		return t & kFrameKinds;
	return t & MFX_MEMTYPE_FROM_DECODE;
}

// Keeps the internal and external bits only for ENC/PAK types, where matching needs them: 0x2012
// is recorded as 0x2002, but 0x0212 as 0x0200.
mfxU16 SharedRecordType(mfxU16 type)
{
	switch (type & 0xF000) {
	case 0x2000:
	case 0x4000:
	case 0x6000:
		return type & 0x6F03;
	default:
		return type & 0x6F00;
	}
}

// Compares the first memory id rather than the array address, so a copied response still matches.
// Null arrays never match, and a non-null one must have at least one entry.
bool SameFrameSet(const mfxFrameAllocResponse &a, const mfxFrameAllocResponse &b)
{
	return a.mids && b.mids && a.mids[0] == b.mids[0] && a.NumFrameActual == b.NumFrameActual;
}

} // namespace

// The callbacks cast pthis from a void pointer straight back to this class, so it must hold
// exactly this pointer and not that of another base.
MFXFrameAllocator::MFXFrameAllocator() : mfxFrameAllocator()
{
	pthis = this;
	Alloc = Alloc_;
	Lock = Lock_;
	Unlock = Unlock_;
	GetHDL = GetHDL_;
	Free = Free_;
}

mfxStatus MFXFrameAllocator::Alloc_(mfxHDL pthis, mfxFrameAllocRequest *request,
				    mfxFrameAllocResponse *response)
{
	if (!pthis)
		return MFX_ERR_MEMORY_ALLOC;
	return static_cast<MFXFrameAllocator *>(pthis)->AllocateFrames(request, response);
}

mfxStatus MFXFrameAllocator::Lock_(mfxHDL pthis, mfxMemId mid, mfxFrameData *ptr)
{
	if (!pthis)
		return MFX_ERR_MEMORY_ALLOC;
	return static_cast<MFXFrameAllocator *>(pthis)->LockFrameData(mid, ptr);
}

mfxStatus MFXFrameAllocator::Unlock_(mfxHDL pthis, mfxMemId mid, mfxFrameData *ptr)
{
	if (!pthis)
		return MFX_ERR_MEMORY_ALLOC;
	return static_cast<MFXFrameAllocator *>(pthis)->UnlockFrameData(mid, ptr);
}

mfxStatus MFXFrameAllocator::GetHDL_(mfxHDL pthis, mfxMemId mid, mfxHDL *handle)
{
	if (!pthis)
		return MFX_ERR_MEMORY_ALLOC;
	return static_cast<MFXFrameAllocator *>(pthis)->GetFrameHandle(mid, handle);
}

mfxStatus MFXFrameAllocator::Free_(mfxHDL pthis, mfxFrameAllocResponse *response)
{
	if (!pthis)
		return MFX_ERR_MEMORY_ALLOC;
	return static_cast<MFXFrameAllocator *>(pthis)->FreeFrameSet(response);
}

mfxStatus BaseFrameAllocator::CheckRequestKind(mfxFrameAllocRequest *request)
{
	if (!request)
		return MFX_ERR_NULL_PTR;
	return (request->Type & kFromAnyComponent) ? MFX_ERR_NONE : MFX_ERR_UNSUPPORTED;
}

mfxStatus BaseFrameAllocator::AllocateFrames(mfxFrameAllocRequest *request,
					     mfxFrameAllocResponse *response)
{
	if (!request || !response || !request->NumFrameSuggested)
		return MFX_ERR_MEMORY_ALLOC;
	// Whatever error an override of CheckRequestKind gives, the caller sees unsupported.
	if (CheckRequestKind(request) != MFX_ERR_NONE)
		return MFX_ERR_UNSUPPORTED;

	if (IsSharedRequest(request->Type)) {
		bool found = false;
		for (ResponseRecord &record : sharedResponses) {
			if (record.response.AllocId != request->AllocId ||
			    record.width < request->Info.Width ||
			    record.height < request->Info.Height ||
			    !SharedTypesMatch(record.type, request->Type))
				continue;
			// A matching set isn't enlarged: a request for 8 frames fails if the set holds 5.
			if (request->NumFrameSuggested > record.response.NumFrameActual)
				return MFX_ERR_MEMORY_ALLOC;
			record.refcount++;
			*response = record.response;
			found = true;
		}
		if (found)
			return MFX_ERR_NONE;

		mfxStatus sts = AllocateFrameSet(request, response);
		if (sts != MFX_ERR_NONE)
			return sts;
		// Later requests are matched by this id, so it must be set before the response is copied
		// into the record.
		response->AllocId = request->AllocId;
		sharedResponses.push_back({*response, request->Info.Width, request->Info.Height, 1,
					   SharedRecordType(request->Type)});
		return MFX_ERR_NONE;
	}

	// The entry is made before allocating, so a successful allocation needs no further list growth
	// to be recorded, and a failed one just removes it.
	ownResponses.push_back(mfxFrameAllocResponse{});
	mfxStatus sts = AllocateFrameSet(request, response);
	if (sts != MFX_ERR_NONE) {
		ownResponses.pop_back();
		return sts;
	}
	ownResponses.back() = *response;
	return MFX_ERR_NONE;
}

mfxStatus BaseFrameAllocator::FreeFrameSet(mfxFrameAllocResponse *response)
{
	if (!response)
		return MFX_ERR_INVALID_HANDLE;

	for (auto it = sharedResponses.begin(); it != sharedResponses.end(); ++it) {
		if (!SameFrameSet(it->response, *response))
			continue;
		// Tests the count before the decrement: with 2 users the first free leaves 1 and returns,
		// and the second goes on to release the frames.
		if (it->refcount-- != 1)
			return MFX_ERR_NONE;
		// The record is dropped whatever the release returns; its status still reaches the caller.
		mfxStatus sts = ReleaseFrameSet(response);
		sharedResponses.erase(it);
		return sts;
	}
	for (auto it = ownResponses.begin(); it != ownResponses.end(); ++it) {
		if (!SameFrameSet(*it, *response))
			continue;
		mfxStatus sts = ReleaseFrameSet(response);
		ownResponses.erase(it);
		return sts;
	}
	return MFX_ERR_INVALID_HANDLE;
}

// Releases each shared set once, whatever its count. It relies on the derived ReleaseFrameSet, so
// it must run before the derived part is destroyed.
mfxStatus BaseFrameAllocator::Shutdown()
{
	for (ResponseRecord &record : sharedResponses)
		ReleaseFrameSet(&record.response);
	sharedResponses.clear();
	// Own entries stay listed, with their memory ids released.
	for (mfxFrameAllocResponse &response : ownResponses)
		ReleaseFrameSet(&response);
	return MFX_ERR_NONE;
}

// As with frames, pthis must be this exact pointer for the casts in the callbacks.
MFXBufferAllocator::MFXBufferAllocator() : mfxBufferAllocator()
{
	pthis = this;
	Alloc = Alloc_;
	Lock = Lock_;
	Unlock = Unlock_;
	Free = Free_;
}

mfxStatus MFXBufferAllocator::Alloc_(mfxHDL pthis, mfxU32 nbytes, mfxU16 type, mfxMemId *mid)
{
	if (!pthis)
		return MFX_ERR_MEMORY_ALLOC;
	return static_cast<MFXBufferAllocator *>(pthis)->AllocateBuffer(nbytes, type, mid);
}

mfxStatus MFXBufferAllocator::Lock_(mfxHDL pthis, mfxMemId mid, mfxU8 **ptr)
{
	if (!pthis)
		return MFX_ERR_MEMORY_ALLOC;
	return static_cast<MFXBufferAllocator *>(pthis)->MapBuffer(mid, ptr);
}

mfxStatus MFXBufferAllocator::Unlock_(mfxHDL pthis, mfxMemId mid)
{
	if (!pthis)
		return MFX_ERR_MEMORY_ALLOC;
	return static_cast<MFXBufferAllocator *>(pthis)->UnmapBuffer(mid);
}

mfxStatus MFXBufferAllocator::Free_(mfxHDL pthis, mfxMemId mid)
{
	if (!pthis)
		return MFX_ERR_MEMORY_ALLOC;
	return static_cast<MFXBufferAllocator *>(pthis)->ReleaseBuffer(mid);
}
