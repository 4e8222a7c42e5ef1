// The ENCODE component of a runtime session: parameter queries, the encoder's
// life cycle, asynchronous frame submission and the tasks waiting for
// synchronisation.
#pragma once

#include "encode_params.h"
#include "x265_frame_encoder.h"

#include <mfxvideo.h>

#include <cstdint>
#include <map>
#include <memory>

namespace quarn::mfxrt {

class EncodeComponent {
public:
	static mfxStatus Query(mfxVideoParam *in, mfxVideoParam *out);
	static mfxStatus QueryIOSurf(mfxVideoParam *par, mfxFrameAllocRequest *request);

	mfxStatus Init(mfxVideoParam *par);
	mfxStatus Close();
	mfxStatus GetVideoParam(mfxVideoParam *par);
	mfxStatus EncodeFrameAsync(mfxEncodeCtrl *ctrl, mfxFrameSurface1 *surface,
				   mfxBitstream *bs, mfxSyncPoint *syncp);

	// Completes the task behind a sync point: its picture is written to the
	// bitstream given with the frame. MFX_ERR_NOT_FOUND for a sync point
	// that is not (or no longer) pending.
	mfxStatus Sync(mfxSyncPoint syncp);

private:
	struct Task {
		mfxBitstream *bitstream;
		EncodedFrame frame;
	};

	mfxStatus CheckSurface(const mfxFrameSurface1 &surface) const;
	mfxStatus GetParameterSets(mfxVideoParam &par) const;

	std::unique_ptr<X265FrameEncoder> m_encoder;
	EncodeConfig m_config;
	mfxVideoParam m_params{}; // the checked Init parameters
	std::map<uintptr_t, Task> m_tasks;
	uintptr_t m_nextSyncPoint = 1;
};

} // namespace quarn::mfxrt
