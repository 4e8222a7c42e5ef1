// The HEVC encoder behind the runtime's ENCODE component: libx265 driven with
// the GOP, rate control and picture geometry of an EncodeConfig, taking NV12
// surfaces in system memory.
#pragma once

#include "encode_params.h"

#include <mfxvideo.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct x265_param;
struct x265_encoder;
struct x265_nal;
struct x265_picture;

namespace quarn::mfxrt {

struct EncodedFrame {
	std::vector<uint8_t> data; // Annex-B NAL units of one picture
	int64_t pts = 0;
	int64_t dts = 0;
	uint16_t frame_type = 0; // MFX_FRAMETYPE_* bits
};

// A frame as EncodeFrameAsync took it: the surface (whose pixels are read
// only when the frame is encoded) and what the call said about it.
struct SubmittedFrame {
	mfxFrameSurface1 *surface = nullptr;
	uint64_t timestamp = 0;
	uint16_t forced_type = 0; // mfxEncodeCtrl::FrameType
	uint16_t qp = 0;          // mfxEncodeCtrl::QP
};

class X265FrameEncoder {
public:
	~X265FrameEncoder();
	X265FrameEncoder(const X265FrameEncoder &) = delete;
	X265FrameEncoder &operator=(const X265FrameEncoder &) = delete;

	// Opens libx265 for the configuration; MFX_ERR_INVALID_VIDEO_PARAM when
	// it refuses the parameters.
	static mfxStatus Open(const EncodeConfig &config, std::unique_ptr<X265FrameEncoder> &out);

	// How many frames the encoder keeps before it gives out the first
	// picture; after that each frame in gives (at least) one picture out.
	static uint32_t HeldFrames(const EncodeConfig &config);

	const std::vector<uint8_t> &Vps() const { return m_vps; }
	const std::vector<uint8_t> &Sps() const { return m_sps; }
	const std::vector<uint8_t> &Pps() const { return m_pps; }

	// Reads the frame's surface now and encodes it; pictures that come out
	// are appended to `out` in encode order. The caller has raised the
	// surface's Locked counter; it is lowered when the frame's picture
	// comes out (or the encoder is destroyed).
	mfxStatus Encode(const SubmittedFrame &frame, std::deque<EncodedFrame> &out);

	// Gives out every picture still held; no frame is taken afterwards.
	mfxStatus Flush(std::deque<EncodedFrame> &out);

private:
	X265FrameEncoder(const EncodeConfig &config);
	mfxStatus OpenCodec();
	void CloseCodec();
	// Collects a picture libx265 gave out.
	void TakePicture(const x265_nal *nals, uint32_t count, const x265_picture &pic,
			 std::deque<EncodedFrame> &out);
	int NextSliceType(uint16_t forced_type);
	void Release(mfxFrameSurface1 *surface);

	EncodeConfig m_config;
	x265_param *m_param = nullptr;
	x265_encoder *m_encoder = nullptr;
	uint64_t m_framesInCodec = 0; // frames the open libx265 instance took
	std::vector<uint8_t> m_vps, m_sps, m_pps;
	std::vector<uint8_t> m_u, m_v; // chroma planes split from NV12
	std::vector<mfxFrameSurface1 *> m_held;
	bool m_flushed = false;
	bool m_started = false;
	uint64_t m_framesSinceI = 0;
	uint64_t m_iFramesSinceIdr = 0;
};

} // namespace quarn::mfxrt
