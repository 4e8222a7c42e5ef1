// The SDK utilities: version gate, plug-in UID and name tables, bitstream
// buffers, the free-surface search, and the names and diagnostic lines.
#include "plugin_utils.h"
#include "sample_utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Turns a UID into a vector so that EXPECT_EQ compares all 16 bytes and prints them when they
// differ.
std::vector<uint8_t> Bytes(const mfxPluginUID &uid)
{
	return std::vector<uint8_t>(uid.Data, uid.Data + 16);
}

// A feature needs major version 1 and a minor version at or above its own threshold; a feature
// number outside the table is never supported.
TEST(ApiVersionSupports, GatesFeaturesByMinorVersionOfApi1)
{
	struct Case {
		mfxU16 major, minor;
		int feature;
		bool supported;
	};
	// Most features are tried on both sides of their threshold: feature 5 fails at 1.5 and passes
	// at 1.6, feature 7 fails at 1.7 and passes at 1.8. Features 8 and -1 fail even at 1.35, and
	// 2.9 fails for feature 7 because a higher major version does not count as newer.
	const Case cases[] = {
		{1, 0, 0, true},  {1, 2, 1, false},  {1, 3, 1, true},    {1, 3, 3, true},
		{1, 3, 4, false}, {1, 4, 4, true},   {1, 5, 5, false},   {1, 6, 5, true},
		{1, 6, 6, false}, {1, 7, 6, true},   {1, 7, 7, false},   {1, 8, 7, true},
		{1, 35, 7, true}, {1, 35, 8, false}, {1, 35, -1, false}, {2, 0, 0, false},
		{2, 9, 7, false}, {0, 99, 0, false},
	};
	for (const Case &c : cases) {
		mfxVersion version = {};
		version.Major = c.major;
		version.Minor = c.minor;
		EXPECT_EQ(ApiVersionSupports(version, c.feature), c.supported)
			<< c.major << "." << c.minor << " feature " << c.feature;
	}
}

// The UID depends on implementation, kind and codec together. HARDWARE_ANY and AUTO have rows of
// their own because they too must find a plug-in, while a combination without one gives sixteen
// zero bytes rather than an error.
TEST(PluginUidFor, AnswersTheTableAndZerosOtherwise)
{
	struct Case {
		mfxIMPL impl;
		mfxU32 kind, codec;
		std::vector<uint8_t> uid;
	};
	const std::vector<uint8_t> zero(16, 0);
	// The VP8 and VP9 rows of kind 1 differ in their first byte only, so a mix-up of the two shows
	// nowhere else. The zero rows each change one part of a combination that has a plug-in, such
	// as kind 8 for HEVC in software instead of hardware.
	const Case cases[] = {
		{MFX_IMPL_SOFTWARE,
		 1,
		 MFX_CODEC_HEVC,
		 {0x15, 0xDD, 0x93, 0x68, 0x25, 0xAD, 0x47, 0x5E, 0xA3, 0x4E, 0x35, 0xF3, 0xF5,
		  0x42, 0x17, 0xA6}},
		{MFX_IMPL_SOFTWARE,
		 2,
		 MFX_CODEC_HEVC,
		 {0x2F, 0xCA, 0x99, 0x74, 0x9F, 0xDB, 0x49, 0xAE, 0xB1, 0x21, 0xA5, 0xB6, 0x3E,
		  0xF5, 0x68, 0xF7}},
		{MFX_IMPL_HARDWARE,
		 1,
		 MFX_CODEC_HEVC,
		 {0x33, 0xA6, 0x1C, 0x0B, 0x4C, 0x27, 0x45, 0x4C, 0xA8, 0xD8, 0x5D, 0xDE, 0x75,
		  0x7C, 0x6F, 0x8E}},
		{MFX_IMPL_HARDWARE_ANY,
		 1,
		 MFX_CODEC_VP8,
		 {0xF6, 0x22, 0x39, 0x4D, 0x8D, 0x87, 0x45, 0x2F, 0x87, 0x8C, 0x51, 0xF2, 0xFC,
		  0x9B, 0x41, 0x31}},
		{MFX_IMPL_HARDWARE,
		 1,
		 MFX_CODEC_VP9,
		 {0xA9, 0x22, 0x39, 0x4D, 0x8D, 0x87, 0x45, 0x2F, 0x87, 0x8C, 0x51, 0xF2, 0xFC,
		  0x9B, 0x41, 0x31}},
		{MFX_IMPL_HARDWARE,
		 2,
		 MFX_CODEC_HEVC,
		 {0x6F, 0xAD, 0xC7, 0x91, 0xA0, 0xC2, 0xEB, 0x47, 0x9A, 0xB6, 0xDC, 0xD5, 0xEA,
		  0x9D, 0xA3, 0x47}},
		{MFX_IMPL_AUTO,
		 2,
		 MFX_CODEC_VP8,
		 {0xBF, 0xFC, 0x51, 0x8C, 0xDE, 0x13, 0x4D, 0xF9, 0x8A, 0x96, 0xF4, 0xCF, 0x81,
		  0x6C, 0x0F, 0xAC}},
		{MFX_IMPL_HARDWARE,
		 8,
		 MFX_CODEC_HEVC,
		 {0x87, 0xE0, 0xE8, 0x02, 0x07, 0x37, 0x52, 0x40, 0x85, 0x25, 0x15, 0xCF, 0x4A,
		  0x5E, 0xDD, 0xE6}},
		{MFX_IMPL_SOFTWARE, 8, MFX_CODEC_HEVC, zero},
		{MFX_IMPL_SOFTWARE, 1, MFX_CODEC_VP8, zero},
		{MFX_IMPL_HARDWARE, 2, MFX_CODEC_VP9, zero},
		{MFX_IMPL_HARDWARE, 2, MFX_CODEC_AVC, zero},
		{MFX_IMPL_HARDWARE, 4, MFX_CODEC_HEVC, zero},
	};
	for (const Case &c : cases)
		EXPECT_EQ(Bytes(PluginUidFor(c.impl, c.kind, c.codec)), c.uid)
			<< c.impl << " " << c.kind << " " << c.codec;
}

TEST(PluginDisplayName, NamesKnownPluginsByAllSixteenBytes)
{
	mfxPluginUID hevc_hw = PluginUidFor(MFX_IMPL_HARDWARE, 2, MFX_CODEC_HEVC);
	EXPECT_EQ(PluginDisplayName(hevc_hw), L"Intel (R) Media SDK HW plugin for HEVC ENCODE");
	EXPECT_EQ(PluginDisplayName(PluginUidFor(MFX_IMPL_SOFTWARE, 2, MFX_CODEC_HEVC)),
		  L"Intel (R) Media SDK plugin for HEVC ENCODE");
	EXPECT_EQ(PluginDisplayName(PluginUidFor(MFX_IMPL_SOFTWARE, 1, MFX_CODEC_HEVC)),
		  L"Intel (R) Media SDK plugin for HEVC DECODE");
	EXPECT_EQ(PluginDisplayName(PluginUidFor(MFX_IMPL_HARDWARE, 1, MFX_CODEC_HEVC)),
		  L"Intel (R) Media SDK HW plugin for HEVC DECODE");
	const mfxPluginUID la = {{0x58, 0x8F, 0x11, 0x85, 0xD4, 0x7B, 0x42, 0x96, 0x8D, 0xEA, 0x37,
				  0x7B, 0xB5, 0xD0, 0xDC, 0xB4}};
	EXPECT_EQ(PluginDisplayName(la), L"Intel (R) Media SDK plugin for LA ENC");
	const mfxPluginUID ptir = {{0xE7, 0x44, 0x75, 0x3A, 0xCD, 0x74, 0x40, 0x2E, 0x89, 0xA2,
				    0xEE, 0x06, 0x35, 0x49, 0x61, 0x79}};
	EXPECT_EQ(PluginDisplayName(ptir), L"Intel (R) Media SDK PTIR plugin (HW)");

	// Flipping the lowest bit of the last byte leaves fifteen bytes equal, so a comparison that
	// stopped early would still find the hardware HEVC name.
	mfxPluginUID almost = hevc_hw;
	almost.Data[15] ^= 1;
	EXPECT_EQ(PluginDisplayName(almost), L"Unknown plugin");
	// A UID that comes from PluginUidFor need not have a display name.
	EXPECT_EQ(PluginDisplayName(PluginUidFor(MFX_IMPL_HARDWARE, 2, MFX_CODEC_VP8)),
		  L"Unknown plugin");
	// Lower-case hex with a comma and a space between bytes and nothing after the last. The
	// loader's log lines carry this same text between braces, so a change of format shows there
	// too.
	EXPECT_EQ(PluginUidText(hevc_hw), L"0x6f, 0xad, 0xc7, 0x91, 0xa0, 0xc2, 0xeb, 0x47, 0x9a, "
					  L"0xb6, 0xdc, 0xd5, 0xea, 0x9d, 0xa3, 0x47");
}

TEST(ChromaFormatOfFourCC, MapsFormatsToSubsampling)
{
	EXPECT_EQ(ChromaFormatOfFourCC(MFX_FOURCC_NV12), MFX_CHROMAFORMAT_YUV420);
	EXPECT_EQ(ChromaFormatOfFourCC(MFX_FOURCC_YV12), MFX_CHROMAFORMAT_YUV420);
	EXPECT_EQ(ChromaFormatOfFourCC(MFX_FOURCC_P010), MFX_CHROMAFORMAT_YUV420);
	EXPECT_EQ(ChromaFormatOfFourCC(MFX_FOURCC_P210), MFX_CHROMAFORMAT_YUV422);
	EXPECT_EQ(ChromaFormatOfFourCC(MFX_FOURCC_YUY2), MFX_CHROMAFORMAT_YUV422);
	EXPECT_EQ(ChromaFormatOfFourCC(MFX_FOURCC_NV16), MFX_CHROMAFORMAT_YUV422);
	EXPECT_EQ(ChromaFormatOfFourCC(MFX_FOURCC_RGB4), MFX_CHROMAFORMAT_YUV444);
	EXPECT_EQ(ChromaFormatOfFourCC(MFX_FOURCC_AYUV), MFX_CHROMAFORMAT_YUV420);
}

TEST(MfxStatusName, NamesEveryStatusOfTheTable)
{
	// Ordered by status value from -21 to 11 without gaps, so that status + 21 is the index:
	// MFX_ERR_GPU_HANG (-21) is at 0, MFX_ERR_NONE (0) at 21 and the last name (11) at 32. A name
	// put in the wrong place shifts all that follow.
	const wchar_t *const names[] = {
		L"MFX_ERR_GPU_HANG",
		L"MFX_ERR_INVALID_AUDIO_PARAM",
		L"MFX_ERR_INCOMPATIBLE_AUDIO_PARAM",
		L"MFX_ERR_MORE_BITSTREAM",
		L"MFX_ERR_DEVICE_FAILED",
		L"MFX_ERR_UNDEFINED_BEHAVIOR",
		L"MFX_ERR_INVALID_VIDEO_PARAM",
		L"MFX_ERR_INCOMPATIBLE_VIDEO_PARAM",
		L"MFX_ERR_DEVICE_LOST",
		L"MFX_ERR_ABORTED",
		L"MFX_ERR_MORE_SURFACE",
		L"MFX_ERR_MORE_DATA",
		L"MFX_ERR_NOT_FOUND",
		L"MFX_ERR_NOT_INITIALIZED",
		L"MFX_ERR_LOCK_MEMORY",
		L"MFX_ERR_INVALID_HANDLE",
		L"MFX_ERR_NOT_ENOUGH_BUFFER",
		L"MFX_ERR_MEMORY_ALLOC",
		L"MFX_ERR_UNSUPPORTED",
		L"MFX_ERR_NULL_PTR",
		L"MFX_ERR_UNKNOWN",
		L"MFX_ERR_NONE",
		L"MFX_WRN_IN_EXECUTION",
		L"MFX_WRN_DEVICE_BUSY",
		L"MFX_WRN_VIDEO_PARAM_CHANGED",
		L"MFX_WRN_PARTIAL_ACCELERATION",
		L"MFX_WRN_INCOMPATIBLE_VIDEO_PARAM",
		L"MFX_WRN_VALUE_NOT_CHANGED",
		L"MFX_WRN_OUT_OF_RANGE",
		L"MFX_TASK_WORKING",
		L"MFX_TASK_BUSY",
		L"MFX_WRN_FILTER_SKIPPED",
		L"MFX_WRN_INCOMPATIBLE_AUDIO_PARAM",
	};
	for (int status = -21; status <= 11; status++)
		EXPECT_EQ(MfxStatusName(mfxStatus(status)), names[status + 21]) << status;
	// -22 and 12 are the first values outside the table at either end.
	EXPECT_EQ(MfxStatusName(mfxStatus(-22)), L"[Unknown status]");
	EXPECT_EQ(MfxStatusName(mfxStatus(12)), L"[Unknown status]");
	EXPECT_EQ(MfxStatusName(mfxStatus(-100)), L"[Unknown status]");
}

TEST(LogLevelName, NamesLevelsZeroToFour)
{
	EXPECT_EQ(LogLevelName(0), L"CRITICAL");
	EXPECT_EQ(LogLevelName(1), L"ERROR");
	EXPECT_EQ(LogLevelName(2), L"WARNING");
	EXPECT_EQ(LogLevelName(3), L"INFO");
	EXPECT_EQ(LogLevelName(4), L"DEBUG");
	// A level out of range gives an empty string, not a placeholder as an unknown status does.
	EXPECT_EQ(LogLevelName(5), L"");
	EXPECT_EQ(LogLevelName(-1), L"");
}

TEST(FileNameOfPath, TakesWhatFollowsTheLastSeparator)
{
	// Both kinds of slash separate, even mixed in one path, and the last of either kind decides. A
	// path without any is returned whole; one that ends in a separator gives an empty name.
	EXPECT_EQ(FileNameOfPath(L"C:\\src\\plugin_loader.h"), L"plugin_loader.h");
	EXPECT_EQ(FileNameOfPath(L"/a/b\\c/d.cpp"), L"d.cpp");
	EXPECT_EQ(FileNameOfPath(L"name.cpp"), L"name.cpp");
	EXPECT_EQ(FileNameOfPath(L"dir/"), L"");
}

TEST(MfxBitstream, InitAllocatesAndWipeFrees)
{
	// Zeroed first, so Data is null and there is no earlier buffer when the first Init runs. The
	// two fields set next show that Init leaves the rest of the structure alone.
	mfxBitstream bs = {};
	bs.DataOffset = 5;
	bs.TimeStamp = 77;
	ASSERT_EQ(InitMfxBitstream(&bs, 4096), MFX_ERR_NONE);
	ASSERT_NE(bs.Data, nullptr);
	EXPECT_EQ(bs.MaxLength, 4096u);
	EXPECT_EQ(bs.DataOffset, 5u) << "other fields stay";
	EXPECT_EQ(bs.TimeStamp, 77u);
	// Writes the whole buffer, so that an allocation shorter than MaxLength can show up under a
	// memory checker.
	memset(bs.Data, 1, 4096);

	// Size 0 is refused and the old buffer stays.
	mfxU8 *old = bs.Data;
	CaptureStderr();
	// The size is checked before the old buffer is touched, so a refused call leaves Data and
	// MaxLength usable.
	EXPECT_EQ(InitMfxBitstream(&bs, 0), MFX_ERR_NOT_INITIALIZED);
	EXPECT_EQ(GetCapturedStderr(),
		  "\n[ERROR], sts=MFX_ERR_NOT_INITIALIZED(-8), InitMfxBitstream, "
		  "0==nSize error at src\\sample_utils:1177\n");
	EXPECT_EQ(bs.Data, old);
	EXPECT_EQ(bs.MaxLength, 4096u);

	// A new size replaces the buffer.
	ASSERT_EQ(InitMfxBitstream(&bs, 100), MFX_ERR_NONE);
	EXPECT_EQ(bs.MaxLength, 100u);
	WipeMfxBitstream(&bs);
	EXPECT_EQ(bs.Data, nullptr);
	// Wiping twice must be harmless, which relies on the first call having set Data to null.
	WipeMfxBitstream(&bs); // nothing left to free
}

TEST(MfxBitstream, NullBitstreamsAreReported)
{
	CaptureStderr();
	// The size is valid here, so the null pointer is the only reason for the refusal.
	EXPECT_EQ(InitMfxBitstream(nullptr, 10), MFX_ERR_NULL_PTR);
	EXPECT_EQ(GetCapturedStderr(), "\n[ERROR], sts=MFX_ERR_NULL_PTR(-2), InitMfxBitstream, "
				       "pBitstream pointer is NULL at src\\sample_utils:1176\n");
	CaptureStderr();
	// The test sees no status from this call; the line on stderr is what shows that null was
	// noticed.
	WipeMfxBitstream(nullptr);
	EXPECT_EQ(GetCapturedStderr(), "\n[ERROR], sts=MFX_ERR_NULL_PTR(-2), WipeMfxBitstream, "
				       "pBitstream pointer is NULL at src\\sample_utils:1213\n");
}

TEST(FreeSurface, FindsTheFirstUnlocked)
{
	std::vector<mfxFrameSurface1> surfaces(4);
	for (auto &s : surfaces)
		s = mfxFrameSurface1{};
	// Locked is a counter, so 2 is as much in use as 1; only 0 means free. That makes index 2 the
	// first free surface, ahead of the equally free 3.
	surfaces[0].Data.Locked = 1;
	surfaces[1].Data.Locked = 2;
	EXPECT_EQ(FindUnlockedSurface(surfaces.data(), 4), 2);
	// The count limits the search: the first two surfaces are both locked, and the free one at
	// index 2 must not be reached.
	EXPECT_EQ(FindUnlockedSurface(surfaces.data(), 2), kNoSurface);
	EXPECT_EQ(FindUnlockedSurface(nullptr, 4), kNoSurface);
	// With a surface free at once, the waiting search gives the same index as the plain one.
	EXPECT_EQ(GetFreeSurface(surfaces.data(), 4), 2);
}

TEST(FreeSurface, WaitsUntilAnotherThreadUnlocks)
{
	mfxFrameSurface1 surfaces[2] = {};
	surfaces[0].Data.Locked = 1;
	surfaces[1].Data.Locked = 1;
	std::atomic<bool> unlocked{false};
	std::thread unlocker([&] {
		// Long enough for the search to find both surfaces locked at first, and far below its
		// twenty-second limit.
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		// The search reads Locked on the main thread while this one writes it, so the write has to
		// be atomic; a plain store would be a data race.
		std::atomic_ref<mfxU16>(surfaces[1].Data.Locked)
			.store(0, std::memory_order_release);
		unlocked = true;
	});
	EXPECT_EQ(GetFreeSurface(surfaces, 2), 1);
	EXPECT_TRUE(unlocked);
	// The thread uses locals of this test by reference and must end before they do. Destroying a
	// joinable thread would also terminate the program, so the checks above are EXPECTs, which do
	// not return early.
	unlocker.join();
}

// The whole 20-second wait: run as a test of its own.
TEST(FreeSurfaceTimeout, GivesUpAfterTwentySeconds)
{
	// A steady clock, so that a change of the system time during the wait cannot alter the
	// measured length.
	auto start = std::chrono::steady_clock::now();
	CaptureStdout();
	// A null pool never has a free surface, so the search runs to its limit without any surface
	// being locked.
	EXPECT_EQ(GetFreeSurface(nullptr, 4), kNoSurface);
	// This message goes to stdout, unlike the bitstream errors, which go to stderr.
	EXPECT_EQ(GetCapturedStdout(), "ERROR: No free surfaces in pool (during long period)\n");
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

} // namespace
