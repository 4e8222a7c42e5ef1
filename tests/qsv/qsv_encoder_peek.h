// What tests read inside a QsvHevcEncoder (the class lets this peek in).
#pragma once

#include "qsv_hevc_encoder.h"

#include <cstdint>
#include <vector>

// Holds a reference, so the encoder must outlive the peek. The accessors read the encoder's
// present state at each call, and the pointers and references they return still belong to it.
class QsvHevcEncoderPeek {
public:
	explicit QsvHevcEncoderPeek(const QsvHevcEncoder &enc) : m_enc(enc) {}

	const mfxVideoParam &VideoParams() const { return m_enc.m_videoParams; }
	const mfxFrameAllocResponse &AllocResponse() const { return m_enc.m_allocResponse; }
	const mfxFrameSurface1 *SurfacePool() const { return m_enc.m_surfacePool; }
	int32_t BFrameCount() const { return m_enc.m_bFrameCount; }
	uint32_t PacketCount() const { return m_enc.m_packetCount; }
	bool IsOpen() const { return m_enc.m_open; }
	const PluginLoader *Plugin() const { return m_enc.m_pPlugin.get(); }
	const ByteArray &PacketBuffer() const { return m_enc.m_packetBuffer; }
	const uint8_t *ExtraData() const { return m_enc.m_extraData; }
	size_t ExtraDataSize() const { return m_enc.m_extraDataSize; }
	// A copy, which stays valid when the encoder changes or frees its extra data. Null data with
	// size 0 gives an empty vector.
	std::vector<uint8_t> ExtraDataBytes() const
	{
		return std::vector<uint8_t>(ExtraData(), ExtraData() + ExtraDataSize());
	}

private:
	const QsvHevcEncoder &m_enc;
};
