// The ENCODE component of a runtime session: parameter queries, the encoder's
// life cycle, asynchronous frame submission and the tasks waiting for
// synchronisation.
#pragma once

#include "encode_params.h"
#include "x265_frame_encoder.h"

#include <mfxvideo.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

namespace quarn::mfxrt {

class EncodeComponent {
public:
	static mfxStatus Query(mfxVideoParam *in, mfxVideoParam *out);
	static mfxStatus QueryIOSurf(mfxVideoParam *par, mfxFrameAllocRequest *request);

	// Whether encoders this component initialises code their non-IDR I
	// frames as trailing pictures instead of CRA pictures.
	void CodeIntraFramesAsTrail(bool trail) { m_intraAsTrail = trail; }
	// A device slower than the software: every synchronised operation
	// takes at least `frame_ms`, and Close of an encoder that took frames
	// waits `close_ms` for the work the device still holds, as a real
	// runtime's may.
	void SetDeviceTimes(unsigned frame_ms, unsigned close_ms)
	{
		m_syncAtLeastMs = frame_ms;
		m_closeWaitMs = close_ms;
	}

	mfxStatus Init(mfxVideoParam *par);
	mfxStatus Close();
	mfxStatus GetVideoParam(mfxVideoParam *par);
	// Takes a frame (null: drain) and, when a picture will come of it,
	// hands out a sync point. The surface stays locked until the frame's
	// picture is made; its pixels are read no sooner than the frame is
	// encoded, which is when a sync point that needs it is synchronised.
	mfxStatus EncodeFrameAsync(mfxEncodeCtrl *ctrl, mfxFrameSurface1 *surface, mfxBitstream *bs,
				   mfxSyncPoint *syncp);

	// Completes the task behind a sync point (and those handed out before
	// it): its picture is written to the bitstream given with it.
	// MFX_ERR_NOT_FOUND for a sync point that is not (or no longer)
	// pending.
	mfxStatus Sync(mfxSyncPoint syncp);

private:
	struct Task {
		mfxBitstream *bitstream;
		bool done = false;
		mfxStatus status = MFX_ERR_NONE;
	};

	mfxStatus CheckSurface(const mfxFrameSurface1 &surface) const;
	mfxStatus GetParameterSets(mfxVideoParam &par) const;
	// Encodes frames until a picture is ready for the oldest open task.
	mfxStatus NextPicture(EncodedFrame &picture);
	void Complete(Task &task);
	// Unlocks the surfaces of frames taken and not yet encoded.
	void DropSubmittedFrames();

	std::unique_ptr<X265FrameEncoder> m_encoder;
	bool m_intraAsTrail = false;
	unsigned m_syncAtLeastMs = 0;
	unsigned m_closeWaitMs = 0;
	EncodeConfig m_config;
	mfxVideoParam m_params{};               // the checked Init parameters
	std::deque<SubmittedFrame> m_submitted; // taken, not yet encoded
	std::deque<EncodedFrame> m_pictures;    // encoded, not yet given to a task
	std::map<uintptr_t, Task> m_tasks;      // by sync point, in the order handed out
	uint64_t m_framesTaken = 0;
	uint64_t m_picturesPromised = 0; // sync points handed out
	bool m_draining = false;
	uintptr_t m_nextSyncPoint = 1;
};

} // namespace quarn::mfxrt
