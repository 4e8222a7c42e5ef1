// The HEVC encoder behind the runtime's ENCODE component: libx265 driven with
// the GOP, rate control and picture geometry of an EncodeConfig, taking NV12
// surfaces in system memory.
#pragma once

#include "encode_params.h"

#include <mfxvideo.h>

#include <cstdint>
#include <memory>
#include <vector>

struct x265_param;
struct x265_encoder;

namespace quarn::mfxrt {

struct EncodedFrame {
	std::vector<uint8_t> data; // Annex-B NAL units of one picture
	int64_t pts = 0;
	int64_t dts = 0;
	uint16_t frame_type = 0; // MFX_FRAMETYPE_* bits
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
	// picture; after that each frame in gives one picture out.
	static uint32_t HeldFrames(const EncodeConfig &config);

	const std::vector<uint8_t> &Vps() const { return m_vps; }
	const std::vector<uint8_t> &Sps() const { return m_sps; }
	const std::vector<uint8_t> &Pps() const { return m_pps; }

	// Takes one surface (null: drain what is held). The surface's Locked
	// counter is raised while the encoder holds its frame. `produced` tells
	// whether `out` got a picture; MFX_ERR_MORE_DATA when it did not.
	mfxStatus Encode(mfxFrameSurface1 *surface, const mfxEncodeCtrl *ctrl, EncodedFrame &out,
			 bool &produced);

	// The number of surfaces held now.
	size_t HeldSurfaces() const { return m_held.size(); }

private:
	X265FrameEncoder(const EncodeConfig &config);
	int NextSliceType(const mfxEncodeCtrl *ctrl);
	void Release(mfxFrameSurface1 *surface);

	EncodeConfig m_config;
	x265_param *m_param = nullptr;
	x265_encoder *m_encoder = nullptr;
	std::vector<uint8_t> m_vps, m_sps, m_pps;
	std::vector<uint8_t> m_u, m_v; // chroma planes split from NV12
	std::vector<mfxFrameSurface1 *> m_held;
	bool m_draining = false;
	bool m_started = false;
	uint64_t m_framesSinceI = 0;
	uint64_t m_iFramesSinceIdr = 0;
};

} // namespace quarn::mfxrt
