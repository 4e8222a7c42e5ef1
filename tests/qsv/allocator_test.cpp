// The system-memory frame and buffer allocators, through the SDK callback
// tables as the encoder uses them.
#include "sysmem_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Drives both allocators and checks the sizes, plane pointers, status codes and lifetimes they
// report. Request builds a request whose minimum and suggested frame counts are equal, and the
// fixture sends it through the callback table of an allocator initialised without parameters. A
// block starts with a BufferHeader, then comes a FrameHeader on a 32-byte boundary, then the
// pixels, and the tests step between them by address. Memory ids come from Alloc, are turned into
// plane pointers by Lock, and belong to the allocator until Free or Shutdown.
mfxFrameAllocRequest Request(mfxU32 fourcc, mfxU16 width, mfxU16 height, mfxU16 frames,
			     mfxU16 type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE |
					   MFX_MEMTYPE_SYSTEM_MEMORY)
{
	mfxFrameAllocRequest request = {};
	request.Info.FourCC = fourcc;
	request.Info.Width = width;
	request.Info.Height = height;
	request.Type = type;
	request.NumFrameMin = request.NumFrameSuggested = frames;
	return request;
}

class FrameAllocatorTest : public ::testing::Test {
protected:
	// Null parameters are accepted and leave a usable allocator. The fatal assertion keeps a test
	// body from running on one that failed to initialise.
	void SetUp() override { ASSERT_EQ(allocator.Initialize(nullptr), MFX_ERR_NONE); }

	// Takes the request by value so that a temporary from Request can be passed although the
	// callback wants a pointer. The caller's request is therefore never modified.
	mfxStatus Alloc(mfxFrameAllocRequest request, mfxFrameAllocResponse &response)
	{
		mfxFrameAllocator &table = allocator;
		return table.Alloc(table.pthis, &request, &response);
	}
	mfxStatus Lock(mfxMemId mid, mfxFrameData &data)
	{
		mfxFrameAllocator &table = allocator;
		return table.Lock(table.pthis, mid, &data);
	}
	mfxStatus Free(mfxFrameAllocResponse &response)
	{
		mfxFrameAllocator &table = allocator;
		return table.Free(table.pthis, &response);
	}

	SysMemFrameAllocator allocator;
};

TEST_F(FrameAllocatorTest, Nv12LayoutIsPaddedTo32)
{
	mfxFrameAllocResponse response = {};
	ASSERT_EQ(Alloc(Request(MFX_FOURCC_NV12, 1280, 720, 3), response), MFX_ERR_NONE);
	ASSERT_EQ(response.NumFrameActual, 3);
	for (mfxU16 i = 0; i < 3; i++) {
		mfxFrameData data = {};
		ASSERT_EQ(Lock(response.mids[i], data), MFX_ERR_NONE);
		// W = 1280, H = 736 (720 rounded up to 32).
		EXPECT_EQ(data.Pitch, 1280);
		// The luma plane is 1280 * 736 = 942080 bytes and the chroma follows it directly. Half as
		// much again for the chroma, 471040, gives the payload of 1413120.
		EXPECT_EQ(data.U - data.Y, 942080);
		EXPECT_EQ(data.V, data.U + 1);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(data.Y) % 32, 0u) << "aligned pixels";

		// The block holds the headers and a 1413120-byte payload,
		// zero-filled: the whole frame can be written.
		auto *buffer = static_cast<BufferHeader *>(response.mids[i]);
		EXPECT_EQ(buffer->id, kBufferHeaderId);
		// nbytes counts the frame header area with the pixels, but not the buffer header or the
		// bytes lost to alignment.
		EXPECT_EQ(buffer->nbytes, 1413120u + kFrameDataOffset);
		// Stepping back from Y finds the header only because NV12 has Y at the very start of the
		// pixels; in UYVY, for example, Y is one byte in.
		auto *frame = reinterpret_cast<FrameHeader *>(data.Y - kFrameDataOffset);
		EXPECT_EQ(frame->id, kFrameHeaderId);
		EXPECT_EQ(frame->info.Width, 1280);
		EXPECT_EQ(data.Y[1413119], 0);
		memset(data.Y, 0x80, 1413120);
	}
	// The frames are still locked here: Free does not ask for an Unlock first.
	EXPECT_EQ(Free(response), MFX_ERR_NONE);
	EXPECT_EQ(response.mids, nullptr);
}

// One expected layout. The height of 40 is rounded up to 64 while the width of 64 stays, so one
// byte per pixel makes a plane of 4096 bytes.
struct LayoutCase {
	mfxU32 fourcc;
	mfxU32 payload; // for a 64 x 40 request (W 64, H 64)
	mfxU16 pitch;
	// Plane offsets from the pixel start; -1 for an unset plane.
	long y, u, v, a;
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LayoutTable : public FrameAllocatorTest, public ::testing::WithParamInterface<LayoutCase> {};

// The null check comes first because subtracting from a null plane pointer has no defined result.
// A set plane never lies before the base, so -1 is free to mean unset.
long Offset(const mfxU8 *plane, const mfxU8 *base)
{
	return plane ? long(plane - base) : -1;
}

TEST_P(LayoutTable, PlanesAndPitchFollowTheFourCC)
{
	const LayoutCase &c = GetParam();
	mfxFrameAllocResponse response = {};
	ASSERT_EQ(Alloc(Request(c.fourcc, 64, 40, 1), response), MFX_ERR_NONE);
	EXPECT_EQ(static_cast<BufferHeader *>(response.mids[0])->nbytes,
		  c.payload + kFrameDataOffset);
	mfxFrameData data = {};
	ASSERT_EQ(Lock(response.mids[0], data), MFX_ERR_NONE);
	// The memory id is the address of the block itself. For an address that is a multiple of 32,
	// adding 63 and masking gives 32 bytes in; for one 16 past a multiple it gives 48.
	const mfxU8 *base = reinterpret_cast<const mfxU8 *>(response.mids[0]);
	// The frame header sits at the first 32-byte boundary 32 bytes or
	// more into the block; the pixels follow 96 bytes later.
	const mfxU8 *pixels = reinterpret_cast<const mfxU8 *>(
				      (reinterpret_cast<uintptr_t>(base) + 63) & ~uintptr_t(31)) +
			      kFrameDataOffset;
	EXPECT_EQ(data.Pitch, c.pitch);
	EXPECT_EQ(Offset(data.Y, pixels), c.y);
	EXPECT_EQ(Offset(data.U, pixels), c.u);
	EXPECT_EQ(Offset(data.V, pixels), c.v);
	EXPECT_EQ(Offset(data.A, pixels), c.a);

	mfxFrameAllocator &table = allocator;
	EXPECT_EQ(table.Unlock(table.pthis, response.mids[0], &data), MFX_ERR_NONE);
	// Unlock wipes the caller's pointers and pitch, so they cannot be used by mistake afterwards.
	EXPECT_EQ(data.Y, nullptr);
	EXPECT_EQ(data.Pitch, 0);
	EXPECT_EQ(Free(response), MFX_ERR_NONE);
}

// The y, u, v and a columns also stand for R, G, B and A, which share those pointers in
// mfxFrameData, so 2, 1, 0, 3 means bytes stored as B, G, R, A. YV12 stores V before U: V at 4096,
// then U 32 * 32 = 1024 bytes later. P010 has two bytes per sample, so its chroma starts at 128 *
// 64 = 8192 and V follows U by 2.
INSTANTIATE_TEST_SUITE_P(
	FourCC, LayoutTable,
	::testing::Values(LayoutCase{MFX_FOURCC_NV12, 64 * 64 + 32 * 64, 64, 0, 4096, 4097, -1},
			  LayoutCase{MFX_FOURCC_NV16, 64 * 128, 64, 0, 4096, 4097, -1},
			  LayoutCase{MFX_FOURCC_YV12, 64 * 64 + 32 * 64, 64, 0, 4096 + 1024, 4096,
				     -1},
			  LayoutCase{MFX_FOURCC_YUY2, 64 * 128, 128, 0, 1, 3, -1},
			  LayoutCase{MFX_FOURCC_UYVY, 64 * 128, 128, 1, 0, 2, -1},
			  LayoutCase{MFX_FOURCC_RGB3, 3 * 4096, 192, 2, 1, 0, -1},
			  LayoutCase{MFX_FOURCC_RGB4, 4 * 4096, 256, 2, 1, 0, 3},
			  LayoutCase{MFX_FOURCC_A2RGB10, 4 * 4096, 256, 2, 1, 0, 3},
			  LayoutCase{MFX_FOURCC_AYUV, 4 * 4096, 256, 2, 1, 0, 3},
			  LayoutCase{MFX_FOURCC_R16, 2 * 4096, 128, 0, -1, 0, -1},
			  LayoutCase{MFX_FOURCC_P010, 2 * (4096 + 2048), 128, 0, 8192, 8194, -1},
			  LayoutCase{MFX_FOURCC_P210, 2 * 64 * 128, 128, 0, 8192, 8194, -1}));

TEST_F(FrameAllocatorTest, RefusesWhatItCannotServe)
{
	mfxFrameAllocResponse response = {};
	EXPECT_EQ(Alloc(Request(MFX_FOURCC_P8, 64, 64, 1), response), MFX_ERR_UNSUPPORTED);
	EXPECT_EQ(Alloc(Request(MFX_FOURCC_NV12, 64, 64, 0), response), MFX_ERR_MEMORY_ALLOC);
	// A frame set nobody asked for, or video memory.
	EXPECT_EQ(Alloc(Request(MFX_FOURCC_NV12, 64, 64, 1, MFX_MEMTYPE_SYSTEM_MEMORY), response),
		  MFX_ERR_UNSUPPORTED);
	EXPECT_EQ(Alloc(Request(MFX_FOURCC_NV12, 64, 64, 1,
				MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET),
			response),
		  MFX_ERR_UNSUPPORTED);
	mfxFrameAllocator &table = allocator;
	EXPECT_EQ(table.Alloc(table.pthis, nullptr, &response), MFX_ERR_MEMORY_ALLOC);
	EXPECT_EQ(table.Alloc(nullptr, nullptr, &response), MFX_ERR_MEMORY_ALLOC) << "null pthis";

	// A response the allocator never issued. Its one id points at the response itself, which is
	// readable memory, so a look at the contents cannot fault.
	mfxFrameAllocResponse never = {};
	mfxMemId fake[1] = {&never};
	never.mids = fake;
	never.NumFrameActual = 1;
	EXPECT_EQ(Free(never), MFX_ERR_INVALID_HANDLE);
	EXPECT_EQ(table.Free(table.pthis, nullptr), MFX_ERR_INVALID_HANDLE);

	mfxFrameData data = {};
	EXPECT_EQ(Lock(&never, data), MFX_ERR_INVALID_HANDLE) << "not one of our blocks";
	mfxHDL handle = nullptr;
	EXPECT_EQ(table.GetHDL(table.pthis, fake[0], &handle), MFX_ERR_UNSUPPORTED);
}

TEST_F(FrameAllocatorTest, LockingABufferThatHoldsNoFrameFails)
{
	// Declared before the frame allocator that borrows it, so it is destroyed after it.
	SysMemBufferAllocator buffers;
	mfxMemId mid = nullptr;
	ASSERT_EQ(buffers.AllocateBuffer(256, MFX_MEMTYPE_SYSTEM_MEMORY, &mid), MFX_ERR_NONE);
	SysMemAllocatorParams params;
	params.pBufferAllocator = &buffers;
	SysMemFrameAllocator frames;
	ASSERT_EQ(frames.Initialize(&params), MFX_ERR_NONE);
	mfxFrameData data = {};
	// The id is a genuine block, so the error differs from the MFX_ERR_INVALID_HANDLE given for
	// foreign memory: what is absent is the frame header inside.
	EXPECT_EQ(frames.LockFrameData(mid, &data), MFX_ERR_LOCK_MEMORY);
	EXPECT_EQ(buffers.ReleaseBuffer(mid), MFX_ERR_NONE);
}

TEST_F(FrameAllocatorTest, SharedDecoderFramesAreReleasedOnTheLastFree)
{
	const mfxU16 type =
		MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_SYSTEM_MEMORY;
	mfxFrameAllocRequest first = Request(MFX_FOURCC_NV12, 640, 360, 4, type);
	first.AllocId = 7;
	mfxFrameAllocResponse a = {}, b = {}, c = {};
	ASSERT_EQ(Alloc(first, a), MFX_ERR_NONE);
	EXPECT_EQ(a.AllocId, 7u);

	// Same AllocId and a size that fits: the same frames.
	mfxFrameAllocRequest second = Request(MFX_FOURCC_NV12, 320, 240, 4, type);
	second.AllocId = 7;
	ASSERT_EQ(Alloc(second, b), MFX_ERR_NONE);
	EXPECT_EQ(b.mids, a.mids);
	// More frames than the shared set has.
	second.NumFrameSuggested = 5;
	// NumFrameMin is still 4, so it is the suggested count that is compared with the shared set.
	// The refused request takes no reference: two frees are enough below.
	EXPECT_EQ(Alloc(second, c), MFX_ERR_MEMORY_ALLOC);
	// Another AllocId gets frames of its own.
	second.NumFrameSuggested = 4;
	second.AllocId = 8;
	ASSERT_EQ(Alloc(second, c), MFX_ERR_NONE);
	EXPECT_NE(c.mids, a.mids);

	// Kept apart from the response so the block can be inspected after the first Free.
	auto *first_block = static_cast<BufferHeader *>(a.mids[0]);
	EXPECT_EQ(Free(a), MFX_ERR_NONE);
	EXPECT_NE(a.mids, nullptr) << "still in use by the second requester";
	EXPECT_EQ(first_block->id, kBufferHeaderId);
	EXPECT_EQ(Free(b), MFX_ERR_NONE);
	EXPECT_EQ(b.mids, nullptr) << "released with the last free";
	// The previous Free cleared b.mids, so a repeated call is refused instead of releasing twice.
	EXPECT_EQ(Free(b), MFX_ERR_INVALID_HANDLE);
	EXPECT_EQ(Free(c), MFX_ERR_NONE);
}

TEST_F(FrameAllocatorTest, ShutdownReleasesOutstandingFramesOnce)
{
	// One set for the encoder and one for a decoder, because decoder frames are shared and
	// counted; neither is freed by the test.
	mfxFrameAllocResponse own = {}, shared = {};
	ASSERT_EQ(Alloc(Request(MFX_FOURCC_NV12, 64, 64, 2), own), MFX_ERR_NONE);
	ASSERT_EQ(Alloc(Request(MFX_FOURCC_NV12, 64, 64, 2,
				MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE |
					MFX_MEMTYPE_SYSTEM_MEMORY),
			shared),
		  MFX_ERR_NONE);
	EXPECT_EQ(allocator.Shutdown(), MFX_ERR_NONE);
	// The destructor runs the same release again; nothing is freed twice
	// (the address sanitizer build checks this).
}

TEST(BufferAllocatorTest, BlocksAreTaggedAlignedAndZeroed)
{
	SysMemBufferAllocator buffers;
	mfxBufferAllocator &table = buffers;
	mfxMemId mid = nullptr;
	EXPECT_EQ(table.Alloc(table.pthis, 100, MFX_MEMTYPE_FROM_ENCODE, &mid), MFX_ERR_UNSUPPORTED)
		<< "system memory only";
	EXPECT_EQ(table.Alloc(table.pthis, 100, MFX_MEMTYPE_SYSTEM_MEMORY, nullptr),
		  MFX_ERR_NULL_PTR);
	ASSERT_EQ(table.Alloc(table.pthis, 100, MFX_MEMTYPE_SYSTEM_MEMORY, &mid), MFX_ERR_NONE);

	auto *header = static_cast<BufferHeader *>(mid);
	// Compares the tag as bytes in memory, so it must read BUFF in that order whatever the byte
	// order of the integer.
	EXPECT_EQ(memcmp(&header->id, "BUFF", 4), 0);
	EXPECT_EQ(header->nbytes, 100u);
	EXPECT_EQ(header->type, MFX_MEMTYPE_SYSTEM_MEMORY);

	mfxU8 *ptr = nullptr;
	ASSERT_EQ(table.Lock(table.pthis, mid, &ptr), MFX_ERR_NONE);
	auto start = reinterpret_cast<uintptr_t>(mid), data = reinterpret_cast<uintptr_t>(ptr);
	EXPECT_EQ(data % 32, 0u);
	// At least 32 bytes are kept for the header, and alignment adds at most 31, so the data starts
	// 32 to 63 bytes into the block.
	EXPECT_GE(data - start, 32u);
	EXPECT_LT(data - start, 64u);
	for (int i = 0; i < 100; i++)
		EXPECT_EQ(ptr[i], 0) << i;
	EXPECT_EQ(table.Lock(table.pthis, mid, nullptr), MFX_ERR_NULL_PTR);
	EXPECT_EQ(table.Unlock(table.pthis, mid), MFX_ERR_NONE);

	// Memory ids that are no block of ours.
	uint8_t other[64] = {};
	EXPECT_EQ(table.Lock(table.pthis, other, &ptr), MFX_ERR_INVALID_HANDLE);
	EXPECT_EQ(table.Lock(table.pthis, nullptr, &ptr), MFX_ERR_INVALID_HANDLE);
	EXPECT_EQ(table.Unlock(table.pthis, other), MFX_ERR_INVALID_HANDLE);
	EXPECT_EQ(table.Free(table.pthis, other), MFX_ERR_INVALID_HANDLE);
	// The failed call must leave the block alive, since the next line frees it properly.
	EXPECT_EQ(table.Free(nullptr, mid), MFX_ERR_MEMORY_ALLOC) << "null pthis";
	EXPECT_EQ(table.Free(table.pthis, mid), MFX_ERR_NONE);
}

TEST(FrameAllocatorInitTest, TakesOnlySystemMemoryParameters)
{
	// Derives from the SDK's base type but is not SysMemAllocatorParams, so Initialize has to look
	// at the actual type behind the pointer.
	struct OtherParams : mfxAllocatorParams {};
	OtherParams other;
	SysMemFrameAllocator frames;
	EXPECT_EQ(frames.Initialize(&other), MFX_ERR_NOT_INITIALIZED);
	mfxFrameAllocResponse response = {};
	mfxFrameAllocRequest request = Request(MFX_FOURCC_NV12, 64, 64, 1);
	EXPECT_EQ(frames.AllocateFrames(&request, &response), MFX_ERR_NOT_INITIALIZED)
		<< "no buffer allocator yet";
	mfxFrameData data = {};
	// The response is no block either, yet the missing buffer allocator is reported first.
	EXPECT_EQ(frames.LockFrameData(&response, &data), MFX_ERR_NOT_INITIALIZED);

	// Parameters without a buffer allocator: the frame allocator makes one.
	SysMemAllocatorParams params;
	// A failed Initialize does not spoil the object: the same allocator can be initialised again.
	EXPECT_EQ(frames.Initialize(&params), MFX_ERR_NONE);
	EXPECT_EQ(frames.AllocateFrames(&request, &response), MFX_ERR_NONE);
	EXPECT_EQ(frames.FreeFrameSet(&response), MFX_ERR_NONE);
}

} // namespace
