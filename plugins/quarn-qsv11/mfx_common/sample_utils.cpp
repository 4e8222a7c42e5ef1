/*
 * Supports the encoder with bitstream buffers on the C heap, a polling search for a surface the
 * SDK no longer uses, and texts for diagnostics. InitMfxBitstream relies on WipeMfxBitstream to
 * drop an old buffer before it allocates. GetFreeSurface repeats FindUnlockedSurface against the
 * performance counter until a surface is free or time runs out. Messages are built as wide strings
 * and pass through WriteWideText, which encodes and flushes them. The only state kept between
 * calls is the counter frequency.
 */
#include "sample_utils.h"
#include "perf_counter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <cstdlib>
#include <thread>

namespace {

// The counter frequency, read once per process and shared by all callers.
int64_t g_perfFrequency = 0;

// The one diagnostic of the bitstream utilities, on the standard error.
void WriteBitstreamDiagnostic(mfxStatus status, const wchar_t *function,
			      const std::wstring &message, int line)
{
	std::wstring text = L"\n[ERROR], sts=" + MfxStatusName(status) + L"(" +
			    std::to_wstring(status) + L")" + L", " + function + L", " + message +
			    L" at " + L"src\\sample_utils" + L":" + std::to_wstring(line) + L"\n";
	WriteWideText(stderr, text);
}

} // namespace

std::wstring Widen(const char *text)
{
	// A null pointer gives an empty string.
	std::wstring out;
	// The cast to unsigned char keeps a byte above 0x7F from turning into a negative,
	// sign-extended wide character where char is signed.
	for (; text && *text; text++)
		out += wchar_t(static_cast<unsigned char>(*text));
	return out;
}

void WriteWideText(FILE *stream, const std::wstring &text)
{
	// The bytes are encoded by hand, so the output does not depend on the locale or on the
	// stream's wide mode. U+00E9 takes the two-byte branch: 0xC0 | 3 gives 0xC3 and 0x80 | 0x29
	// gives 0xA9.
	std::string bytes;
	for (wchar_t c : text) {
		auto u = static_cast<uint32_t>(c);
		if (u < 0x80) {
			bytes += char(u);
		} else if (u < 0x800) {
			bytes += char(0xC0 | (u >> 6));
			bytes += char(0x80 | (u & 0x3F));
		} else if (u < 0x10000) {
			bytes += char(0xE0 | (u >> 12));
			bytes += char(0x80 | ((u >> 6) & 0x3F));
			bytes += char(0x80 | (u & 0x3F));
		} else {
			bytes += char(0xF0 | (u >> 18));
			bytes += char(0x80 | ((u >> 12) & 0x3F));
			bytes += char(0x80 | ((u >> 6) & 0x3F));
			bytes += char(0x80 | (u & 0x3F));
		}
	}
	fwrite(bytes.data(), 1, bytes.size(), stream);
	// Flushed at once so that the message is out even if the process ends abruptly afterwards.
	fflush(stream);
}

mfxStatus InitMfxBitstream(mfxBitstream *bitstream, mfxU32 size)
{
	if (!bitstream) {
		WriteBitstreamDiagnostic(MFX_ERR_NULL_PTR, L"InitMfxBitstream",
					 std::wstring(L"pBitstream") + L" pointer is NULL", 1176);
		return MFX_ERR_NULL_PTR;
	}
	if (size == 0) {
		WriteBitstreamDiagnostic(MFX_ERR_NOT_INITIALIZED, L"InitMfxBitstream",
					 std::wstring(L"0") + L"==" + L"nSize" + L" error", 1177);
		return MFX_ERR_NOT_INITIALIZED;
	}
	// Frees the previous buffer, so Data must be null or come from malloc on entry; an
	// uninitialised structure would pass a stray pointer to free.
	WipeMfxBitstream(bitstream);
	bitstream->Data = static_cast<mfxU8 *>(std::malloc(size));
	if (!bitstream->Data) {
		WriteBitstreamDiagnostic(MFX_ERR_MEMORY_ALLOC, L"InitMfxBitstream",
					 std::wstring(L"pBitstream->Data") + L" pointer is NULL",
					 1184);
		return MFX_ERR_MEMORY_ALLOC;
	}
	// Set only once the memory exists. The buffer's content is not cleared, and the data offset
	// and length are left to the caller.
	bitstream->MaxLength = size;
	return MFX_ERR_NONE;
}

void WipeMfxBitstream(mfxBitstream *bitstream)
{
	if (!bitstream) {
		WriteBitstreamDiagnostic(MFX_ERR_NULL_PTR, L"WipeMfxBitstream",
					 std::wstring(L"pBitstream") + L" pointer is NULL", 1213);
		return;
	}
	std::free(bitstream->Data);
	// Clearing the pointer makes a second wipe a no-op, since free accepts null.
	bitstream->Data = nullptr;
}

mfxU16 FindUnlockedSurface(mfxFrameSurface1 *surfaces, mfxU32 count)
{
	if (!surfaces)
		return kNoSurface;
	// The second bound keeps a valid index from ever equalling kNoSurface, however large the pool
	// is.
	for (mfxU32 i = 0; i < count && i < kNoSurface; i++) {
		// The SDK may change Locked from its own threads while this loop reads it, hence the
		// atomic load. Finding 0 does not reserve the surface: two callers could get the same
		// index.
		if (std::atomic_ref<mfxU16>(surfaces[i].Data.Locked)
			    .load(std::memory_order_acquire) == 0)
			return mfxU16(i);
	}
	return kNoSurface;
}

// Blocks the calling thread while the pool is busy; a surface that is free at the first look is
// returned without sleeping.
mfxU16 GetFreeSurface(mfxFrameSurface1 *surfaces, mfxU32 count)
{
	if (!g_perfFrequency)
		g_perfFrequency = PerfCounterFrequency();
	int64_t start = PerfCounterNow();
	for (;;) {
		mfxU16 index = FindUnlockedSurface(surfaces, count);
		if (index != kNoSurface)
			return index;
		std::this_thread::sleep_for(std::chrono::milliseconds(kFreeSurfaceSleepMs));
		// Dividing as doubles keeps fractions of a second. With a frequency of 1000000000,
		// 20000000000 ticks give 20.0 and end the wait.
		double elapsed = double(PerfCounterNow() - start) / double(g_perfFrequency);
		if (elapsed >= kFreeSurfaceTimeoutSec)
			break;
	}
	WriteWideText(stdout, L"ERROR: No free surfaces in pool (during long period)\n");
	return kNoSurface;
}

mfxU16 ChromaFormatOfFourCC(mfxU32 fourcc)
{
	switch (fourcc) {
	case MFX_FOURCC_P210:
	case MFX_FOURCC_YUY2:
	case MFX_FOURCC_NV16:
		return MFX_CHROMAFORMAT_YUV422;
	case MFX_FOURCC_RGB4:
		return MFX_CHROMAFORMAT_YUV444;
	default:
		return MFX_CHROMAFORMAT_YUV420;
	}
}

// The tables are indexed by the numeric status, so their order must follow the SDK's numbering.
// Errors start at -1, hence the shift: -4 reads errors[3], MFX_ERR_MEMORY_ALLOC. Values beyond
// either table get the fallback text.
std::wstring MfxStatusName(mfxStatus status)
{
	static const wchar_t *const warnings[] = {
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
	static const wchar_t *const errors[] = {
		L"MFX_ERR_UNKNOWN",
		L"MFX_ERR_NULL_PTR",
		L"MFX_ERR_UNSUPPORTED",
		L"MFX_ERR_MEMORY_ALLOC",
		L"MFX_ERR_NOT_ENOUGH_BUFFER",
		L"MFX_ERR_INVALID_HANDLE",
		L"MFX_ERR_LOCK_MEMORY",
		L"MFX_ERR_NOT_INITIALIZED",
		L"MFX_ERR_NOT_FOUND",
		L"MFX_ERR_MORE_DATA",
		L"MFX_ERR_MORE_SURFACE",
		L"MFX_ERR_ABORTED",
		L"MFX_ERR_DEVICE_LOST",
		L"MFX_ERR_INCOMPATIBLE_VIDEO_PARAM",
		L"MFX_ERR_INVALID_VIDEO_PARAM",
		L"MFX_ERR_UNDEFINED_BEHAVIOR",
		L"MFX_ERR_DEVICE_FAILED",
		L"MFX_ERR_MORE_BITSTREAM",
		L"MFX_ERR_INCOMPATIBLE_AUDIO_PARAM",
		L"MFX_ERR_INVALID_AUDIO_PARAM",
		L"MFX_ERR_GPU_HANG",
	};
	int value = int(status);
	if (value >= 0 && value < int(std::size(warnings)))
		return warnings[value];
	if (value < 0 && -value <= int(std::size(errors)))
		return errors[-value - 1];
	return L"[Unknown status]";
}

std::wstring LogLevelName(int level)
{
	static const wchar_t *const names[] = {L"CRITICAL", L"ERROR", L"WARNING", L"INFO",
					       L"DEBUG"};
	if (level < 0 || level >= int(std::size(names)))
		return L"";
	return names[level];
}

std::wstring FileNameOfPath(const std::wstring &path)
{
	// Both separators are accepted, so paths of either platform style work; a path without one is
	// returned whole.
	size_t slash = path.find_last_of(L"\\/");
	return slash == std::wstring::npos ? path : path.substr(slash + 1);
}
