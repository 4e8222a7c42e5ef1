// One instance of the Quick Sync HEVC encoder: its Media SDK session,
// encoder, surface pool and output bitstream, the extra data (VPS, SPS, PPS)
// and the turning of encoded output into host packets.
#pragma once

#include "byte_array.h"
#include "mfx_common/include/plugin_loader/plugin_loader.h"
#include "mfx_common/sysmem_allocator.h"
#include "session_device.h"

#include <obs-module.h>

#include <mfxvideo++.h>

#include <memory>
#include <mutex>

class QsvHevcEncoder {
public:
	explicit QsvHevcEncoder(obs_encoder_t *encoder);
	~QsvHevcEncoder();
	QsvHevcEncoder(const QsvHevcEncoder &) = delete;
	QsvHevcEncoder &operator=(const QsvHevcEncoder &) = delete;

	// Session and encoder set-up from the settings.
	bool Open(obs_data_t *settings);
	void ReleaseAll();
	mfxStatus CreateAllocator();
	mfxStatus InitMfxEncParams(obs_data_t *settings);
	mfxStatus ResetMFXComponents();
	mfxStatus AllocFrames();

	// The parameter sets of the open encoder become the extra data.
	void FetchParameterSets();

	// Encodes one host frame; false only when no surface can be had.
	bool EncodeFrame(struct encoder_frame *frame, struct encoder_packet *packet,
			 bool *received_packet);
	void BitstreamToPacket(struct encoder_packet *packet, mfxBitstream *pBS,
			       const struct video_output_info *video, bool *received_packet);

	// Closes the session handle and lets its device go (destruction does so
	// as well).
	void CloseSession();

	std::mutex &Lock() { return m_lock; }
	// The extra data, read consistently even while an update re-opens the
	// encoder on another thread.
	void GetExtraData(uint8_t **extra_data, size_t *size);
	obs_encoder_t *Encoder() const { return m_encoder; }
	// The rate control the open encoder runs (CBR, VBR, CQP, ...).
	mfxU16 RateControlMethod() const { return m_videoParams.mfx.RateControlMethod; }

private:
	// Tests look inside through a peek of their own.
	friend class QsvHevcEncoderPeek;

	MFXVideoSession m_mfxSession;
	std::unique_ptr<SessionDevice> m_device; // lent to the session, outlives it
	std::unique_ptr<MFXVideoENCODE> m_pmfxENC;
	std::unique_ptr<PluginLoader> m_pPlugin;
	std::unique_ptr<MFXFrameAllocator> m_pMFXAllocator;
	mfxVideoParam m_videoParams;
	mfxFrameAllocResponse m_allocResponse;
	mfxFrameSurface1 *m_surfacePool = nullptr;
	mfxEncodeCtrl m_encodeCtrl;
	mfxBitstream m_outBitstream;
	mfxSyncPoint m_syncPoint = nullptr;
	obs_encoder_t *m_encoder;
	std::mutex m_lock;
	uint8_t *m_extraData = nullptr;
	size_t m_extraDataSize = 0;
	// Guards the two fields above. libobs runs updates on its encoding
	// thread while outputs ask for the extra data on theirs, so the block a
	// re-open replaces is kept until the re-open after it (or destruction):
	// a reader that was just handed the old block can still copy it.
	std::mutex m_extraLock;
	uint8_t *m_retiredExtraData = nullptr;
	ByteArray m_packetBuffer;
	uint32_t m_packetCount = 0;
	int32_t m_bFrameCount = 0;
	int64_t m_lastDts = 0;
	// True once Open has built everything; encoding is refused otherwise.
	bool m_open = false;
};
