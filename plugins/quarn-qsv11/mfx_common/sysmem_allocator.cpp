/*
 * Lays video frames out in heap blocks and hands them to the SDK as opaque ids.
 * SysMemBufferAllocator makes tagged, 32-byte aligned blocks; SysMemFrameAllocator puts a frame
 * header and the pixels inside each one and goes through the MFXBufferAllocator interface for all
 * memory. Initialize has to come before frames are allocated or locked, because it supplies that
 * buffer allocator. Locking reads the stored header to rebuild the plane pointers, so sizes
 * computed at allocation and at locking must agree.
 */
#include "sysmem_allocator.h"

#include <cstdint>
#include <cstdlib>

namespace {

// MapBuffer skips at most 63 bytes, so 64 extra bytes leave the requested size fully inside the
// block.
constexpr mfxU32 kBlockSlack = 64; // header and alignment room of a buffer block

mfxU32 Align32(mfxU32 value)
{
	// Rounds up to a multiple of 32: 1080 becomes 1088, and 1920 stays as it is.
	return (value + 31) & ~mfxU32(31);
}

mfxU32 Even(mfxU32 value)
{
	return value & ~mfxU32(1);
}

// Payload bytes of one frame of `fourcc` with padded size W x H; 0 for a
// FourCC the allocator does not lay out.
mfxU32 FramePayloadBytes(mfxU32 fourcc, mfxU32 w, mfxU32 h)
{
	// Must cover every byte that MapPlanes lays out for the same FourCC. NV12 at 1920 x 1088 needs
	// 2088960 luma bytes plus 544 rows of 1920 chroma bytes, 3133440 in all. The 4:2:2 formats
	// keep chroma at full height, and P010 and P210 double the sizes for two-byte samples.
	switch (fourcc) {
	case MFX_FOURCC_NV12:
	case MFX_FOURCC_YV12:
		return w * h + (h / 2) * Even(w);
	case MFX_FOURCC_NV16:
	case MFX_FOURCC_YUY2:
	case MFX_FOURCC_UYVY:
		return h * (w + Even(w));
	case MFX_FOURCC_RGB3:
		return 3 * w * h;
	case MFX_FOURCC_RGB4:
	case MFX_FOURCC_A2RGB10:
	case MFX_FOURCC_AYUV:
		return 4 * w * h;
	case MFX_FOURCC_R16:
		return 2 * w * h;
	case MFX_FOURCC_P010:
		return 2 * (w * h + (h / 2) * Even(w));
	case MFX_FOURCC_P210:
		return 2 * h * (w + Even(w));
	default:
		return 0;
	}
}

// Points the planes of `data` into a frame of `fourcc` whose pixels start at
// `base`; false for a FourCC the allocator does not lay out.
bool MapPlanes(mfxU32 fourcc, mfxU16 w, mfxU16 h, mfxU8 *base, mfxFrameData &data)
{
	switch (fourcc) {
	case MFX_FOURCC_NV12:
	case MFX_FOURCC_NV16:
		data.Y = base;
		// Chroma follows the luma plane as interleaved U and V bytes, so V is one byte after U and
		// both share the pitch.
		data.U = base + mfxU32(w) * h;
		data.V = data.U + 1;
		data.Pitch = w;
		return true;
	case MFX_FOURCC_YV12:
		data.Y = base;
		// YV12 stores the V plane before the U plane; each holds a quarter as many samples as
		// luma.
		data.V = base + mfxU32(w) * h;
		data.U = data.V + (w / 2) * (h / 2);
		data.Pitch = w;
		return true;
	case MFX_FOURCC_YUY2:
		data.Y = base;
		// Packed in the byte order Y U Y V, so the pointers are offsets within the first pixel
		// pair.
		data.U = base + 1;
		data.V = base + 3;
		data.Pitch = mfxU16(2 * w);
		return true;
	case MFX_FOURCC_UYVY:
		data.U = base;
		data.Y = base + 1;
		data.V = base + 2;
		data.Pitch = mfxU16(2 * w);
		return true;
	case MFX_FOURCC_RGB3:
		data.B = base;
		data.G = base + 1;
		data.R = base + 2;
		data.Pitch = mfxU16(3 * w);
		return true;
	case MFX_FOURCC_RGB4:
	case MFX_FOURCC_A2RGB10:
		data.B = base;
		data.G = base + 1;
		data.R = base + 2;
		data.A = base + 3;
		data.Pitch = mfxU16(4 * w);
		return true;
	case MFX_FOURCC_AYUV:
		data.V = base;
		data.U = base + 1;
		data.Y = base + 2;
		data.A = base + 3;
		data.Pitch = mfxU16(4 * w);
		return true;
	case MFX_FOURCC_R16:
		data.Y = base;
		data.V = base;
		data.Pitch = mfxU16(2 * w);
		return true;
	case MFX_FOURCC_P010:
	case MFX_FOURCC_P210:
		data.Y = base;
		// Samples take two bytes here, which doubles both the luma size and the step from U to V.
		data.U = base + 2 * mfxU32(w) * h;
		data.V = data.U + 2;
		data.Pitch = mfxU16(2 * w);
		return true;
	default:
		return false;
	}
}

// Returns null for a null id or a block without the buffer tag. The tag is read through the
// pointer, so the id must still point to readable memory; an id already released must not be
// passed.
BufferHeader *HeaderOf(mfxMemId mid)
{
	auto *header = static_cast<BufferHeader *>(mid);
	return header && header->id == kBufferHeaderId ? header : nullptr;
}

} // namespace

mfxStatus SysMemBufferAllocator::AllocateBuffer(mfxU32 nbytes, mfxU16 type, mfxMemId *mid)
{
	if (!mid)
		return MFX_ERR_NULL_PTR;
	if (!(type & MFX_MEMTYPE_SYSTEM_MEMORY))
		return MFX_ERR_UNSUPPORTED;
	// Refuses sizes whose sum with the slack would not fit in 32 bits.
	if (nbytes > UINT32_MAX - kBlockSlack)
		return MFX_ERR_MEMORY_ALLOC;
	auto *header = static_cast<BufferHeader *>(std::calloc(1, size_t(nbytes) + kBlockSlack));
	if (!header)
		return MFX_ERR_MEMORY_ALLOC;
	header->id = kBufferHeaderId;
	header->nbytes = nbytes;
	header->type = type;
	*mid = header;
	return MFX_ERR_NONE;
}

mfxStatus SysMemBufferAllocator::MapBuffer(mfxMemId mid, mfxU8 **ptr)
{
	if (!ptr)
		return MFX_ERR_NULL_PTR;
	// The result lies 32 to 63 bytes into the block, clear of the header. A block at 0x1010 gives
	// 0x104F, rounded down to 0x1040, which is 48 bytes in.
	if (!HeaderOf(mid))
		return MFX_ERR_INVALID_HANDLE;
	// The first 32-byte boundary at least 32 bytes into the block.
	auto start = reinterpret_cast<uintptr_t>(mid);
	*ptr = reinterpret_cast<mfxU8 *>((start + 63) & ~uintptr_t(31));
	return MFX_ERR_NONE;
}

mfxStatus SysMemBufferAllocator::UnmapBuffer(mfxMemId mid)
{
	// Mapping keeps no lock count, so there is nothing to undo beyond checking the id.
	return HeaderOf(mid) ? MFX_ERR_NONE : MFX_ERR_INVALID_HANDLE;
}

mfxStatus SysMemBufferAllocator::ReleaseBuffer(mfxMemId mid)
{
	BufferHeader *header = HeaderOf(mid);
	if (!header)
		return MFX_ERR_INVALID_HANDLE;
	std::free(header);
	return MFX_ERR_NONE;
}

SysMemFrameAllocator::~SysMemFrameAllocator()
{
	// The qualified name states which version runs, as virtual calls in a destructor do not reach
	// derived classes. A repeated shutdown does not delete the buffer allocator twice, because the
	// first one clears the ownership flag.
	SysMemFrameAllocator::Shutdown();
}

mfxStatus SysMemFrameAllocator::Initialize(mfxAllocatorParams *params)
{
	if (params) {
		// Parameters of another type are refused before any member changes.
		auto *sysmem = dynamic_cast<SysMemAllocatorParams *>(params);
		if (!sysmem)
			return MFX_ERR_NOT_INITIALIZED;
		bufferAllocator = sysmem->pBufferAllocator;
		// A supplied allocator remains the caller's and must outlive this object's use of it.
		ownsBufferAllocator = false;
	}
	if (!bufferAllocator) {
		bufferAllocator = new SysMemBufferAllocator;
		ownsBufferAllocator = true;
	}
	return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::Shutdown()
{
	// The base class goes first, so that frame sets released during its shutdown still find the
	// buffer allocator.
	mfxStatus sts = BaseFrameAllocator::Shutdown();
	if (ownsBufferAllocator) {
		delete bufferAllocator;
		bufferAllocator = nullptr;
		ownsBufferAllocator = false;
	}
	return sts;
}

mfxStatus SysMemFrameAllocator::CheckRequestKind(mfxFrameAllocRequest *request)
{
	mfxStatus sts = BaseFrameAllocator::CheckRequestKind(request);
	if (sts != MFX_ERR_NONE)
		return sts;
	return (request->Type & MFX_MEMTYPE_SYSTEM_MEMORY) ? MFX_ERR_NONE : MFX_ERR_UNSUPPORTED;
}

mfxStatus SysMemFrameAllocator::AllocateFrameSet(mfxFrameAllocRequest *request,
						 mfxFrameAllocResponse *response)
{
	if (!bufferAllocator)
		return MFX_ERR_NOT_INITIALIZED;
	// The padded size is used only for the layout; the header keeps the requested size, and
	// LockFrameData pads it again in the same way.
	mfxU32 w = Align32(request->Info.Width), h = Align32(request->Info.Height);
	mfxU32 payload = FramePayloadBytes(request->Info.FourCC, w, h);
	if (!payload)
		return MFX_ERR_UNSUPPORTED;

	mfxU16 count = request->NumFrameSuggested;
	// Zeroed ids let the clean-up below tell slots that hold a buffer from those never filled.
	auto *mids = static_cast<mfxMemId *>(std::calloc(count, sizeof(mfxMemId)));
	if (!mids)
		return MFX_ERR_MEMORY_ALLOC;
	mfxU16 made = 0;
	for (; made < count; made++) {
		mfxU8 *start = nullptr;
		if (bufferAllocator->AllocateBuffer(mfxU32(payload + kFrameDataOffset),
						    request->Type, &mids[made]) != MFX_ERR_NONE)
			break;
		if (bufferAllocator->MapBuffer(mids[made], &start) != MFX_ERR_NONE)
			break;
		// The frame header sits at the mapped address, not at the block's start, where the buffer
		// header is.
		auto *header = reinterpret_cast<FrameHeader *>(start);
		header->id = kFrameHeaderId;
		header->info = request->Info;
		if (bufferAllocator->UnmapBuffer(mids[made]) != MFX_ERR_NONE)
			break;
	}
	if (made < count) {
		// The buffers made so far are not lost: give them back first.
		for (mfxU16 i = 0; i <= made && i < count; i++) {
			// The slot at index made is visited too: when mapping fails after a successful
			// allocation, it already holds a buffer.
			if (mids[i])
				bufferAllocator->ReleaseBuffer(mids[i]);
		}
		std::free(mids);
		return MFX_ERR_MEMORY_ALLOC;
	}
	// The id array now belongs to the response, and ReleaseFrameSet frees it.
	response->mids = mids;
	response->NumFrameActual = count;
	return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::ReleaseFrameSet(mfxFrameAllocResponse *response)
{
	if (!response)
		return MFX_ERR_NULL_PTR;
	if (!bufferAllocator)
		return MFX_ERR_NOT_INITIALIZED;
	// A set already released keeps its count but has no ids left.
	if (response->mids) {
		for (mfxU16 i = 0; i < response->NumFrameActual; i++) {
			if (!response->mids[i])
				continue;
			mfxStatus sts = bufferAllocator->ReleaseBuffer(response->mids[i]);
			if (sts != MFX_ERR_NONE)
				return sts;
		}
	}
	std::free(response->mids);
	response->mids = nullptr;
	return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::LockFrameData(mfxMemId mid, mfxFrameData *data)
{
	if (!bufferAllocator)
		return MFX_ERR_NOT_INITIALIZED;
	if (!data)
		return MFX_ERR_NULL_PTR;
	// A surface without an id but with a Y pointer already has its memory, so there is nothing to
	// map.
	if (!mid && data->Y)
		return MFX_ERR_NONE;

	mfxU8 *start = nullptr;
	if (mfxStatus sts = bufferAllocator->MapBuffer(mid, &start); sts != MFX_ERR_NONE)
		return sts;
	auto *header = reinterpret_cast<FrameHeader *>(start);
	// A valid buffer need not hold a frame; without this tag its info would be meaningless.
	if (header->id != kFrameHeaderId) {
		bufferAllocator->UnmapBuffer(mid);
		return MFX_ERR_LOCK_MEMORY;
	}
	// Must pad exactly as AllocateFrameSet does, or the chroma pointers would miss their planes.
	mfxU16 w = mfxU16((header->info.Width + 31) & ~31);
	mfxU16 h = mfxU16((header->info.Height + 31) & ~31);
	// The offset of 96 is a multiple of 32, so the pixels keep the alignment of the mapped
	// address.
	mfxU8 *base = start + kFrameDataOffset;
	data->Y = base;
	data->V = base;
	return MapPlanes(header->info.FourCC, w, h, base, *data) ? MFX_ERR_NONE
								 : MFX_ERR_UNSUPPORTED;
}

mfxStatus SysMemFrameAllocator::UnlockFrameData(mfxMemId mid, mfxFrameData *data)
{
	if (!bufferAllocator)
		return MFX_ERR_NOT_INITIALIZED;
	if (!mid && data && data->Y)
		return MFX_ERR_NONE;
	if (mfxStatus sts = bufferAllocator->UnmapBuffer(mid); sts != MFX_ERR_NONE)
		return sts;
	if (data) {
		// In the SDK's structure R, G and B share storage with Y, U and V, so these lines clear
		// the RGB pointers as well.
		data->Pitch = 0;
		data->Y = nullptr;
		data->U = nullptr;
		data->V = nullptr;
		data->A = nullptr;
	}
	return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::GetFrameHandle(mfxMemId mid, mfxHDL *handle)
{
	// Frames in process memory have no device handle to give out.
	return MFX_ERR_UNSUPPORTED;
}
