// Small utilities around the SDK: bitstream buffers, the search for a free
// surface, FourCC and status names, and the diagnostic lines they write to
// the standard streams.
#pragma once

#include <mfxvideo.h>

#include <cstdio>
#include <string>

// Diagnostics of a level above this are not written.
inline constexpr int DiagnosticLevel = 3;

// How long GetFreeSurface waits for a surface, and between two looks.
inline constexpr double kFreeSurfaceTimeoutSec = 20.0;
inline constexpr int kFreeSurfaceSleepMs = 10;
inline constexpr mfxU16 kNoSurface = 0xFFFF;

mfxStatus InitMfxBitstream(mfxBitstream *bitstream, mfxU32 size);
void WipeMfxBitstream(mfxBitstream *bitstream);

// The index of the first of `count` surfaces whose Locked counter is 0, or
// kNoSurface.
mfxU16 FindUnlockedSurface(mfxFrameSurface1 *surfaces, mfxU32 count);
// FindUnlockedSurface, looking again every 10 ms for up to 20 seconds.
mfxU16 GetFreeSurface(mfxFrameSurface1 *surfaces, mfxU32 count);

mfxU16 ChromaFormatOfFourCC(mfxU32 fourcc);

std::wstring MfxStatusName(mfxStatus status);
std::wstring LogLevelName(int level);
std::wstring FileNameOfPath(const std::wstring &path);

// Wide text of the ASCII text `text`.
std::wstring Widen(const char *text);
// Writes wide text to a standard stream (as UTF-8).
void WriteWideText(FILE *stream, const std::wstring &text);
