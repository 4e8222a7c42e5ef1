/*
 * Runs an encoder behind an asynchronous interface without a worker thread. EncodeFrameAsync only
 * locks and queues a surface and decides by counting whether a picture will come of it; if so it
 * hands out a sync point. The encoding itself happens inside Sync, which completes tasks in order,
 * pulling queued frames through the encoder until each has its picture. Init must come before
 * submission, and a null surface starts draining, after which no more frames are accepted until
 * Close and a new Init. Nothing here takes a lock, so calls on one component must not overlap.
 */
#include "encode_component.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>

namespace quarn::mfxrt {
namespace {

// Copies a parameter set into a caller's buffer of `capacity` bytes.
mfxStatus PutParameterSet(const std::vector<uint8_t> &nal, mfxU8 *buffer, mfxU16 &size)
{
	if (!buffer)
		return MFX_ERR_NULL_PTR;
	// size enters as the buffer's capacity and leaves as the bytes written. When the buffer is too
	// small it stays unchanged.
	if (nal.size() > size)
		return MFX_ERR_NOT_ENOUGH_BUFFER;
	memcpy(buffer, nal.data(), nal.size());
	size = mfxU16(nal.size());
	return MFX_ERR_NONE;
}

// Copies `in` to `out` without taking over the input's extension buffers.
void CopyParams(const mfxVideoParam &in, mfxVideoParam &out)
{
	// The struct assignment overwrites these two fields, so the caller's own are saved first and
	// put back.
	mfxExtBuffer **ext = out.ExtParam;
	mfxU16 num_ext = out.NumExtParam;
	out = in;
	out.ExtParam = ext;
	out.NumExtParam = num_ext;
}

// Checks parameters for QueryIOSurf and Init and completes them; anything
// the runtime cannot serve makes them invalid.
mfxStatus CheckAndResolve(const mfxVideoParam &par, mfxVideoParam &checked, EncodeConfig &config,
			  CheckResult &result)
{
	// The check may alter its argument, so it works on a copy and the application's parameters
	// stay as given.
	checked = par;
	result = CheckEncodeParams(checked);
	if (result.unsupported)
		return MFX_ERR_INVALID_VIDEO_PARAM;
	return ResolveEncodeConfig(checked, config);
}

} // namespace

mfxStatus EncodeComponent::Query(mfxVideoParam *in, mfxVideoParam *out)
{
	if (!out)
		return MFX_ERR_NULL_PTR;
	// Without input the call asks which fields can be configured, and out is marked instead of
	// checked.
	if (!in) {
		MarkConfigurableFields(*out);
		return MFX_ERR_NONE;
	}
	CopyParams(*in, *out);
	CheckResult result = CheckEncodeParams(*out);
	// No extension buffer is understood on input.
	if (in->NumExtParam)
		result.unsupported = true;
	return result.Status();
}

mfxStatus EncodeComponent::QueryIOSurf(mfxVideoParam *par, mfxFrameAllocRequest *request)
{
	if (!par || !request)
		return MFX_ERR_NULL_PTR;
	mfxVideoParam checked;
	EncodeConfig config;
	CheckResult result;
	if (mfxStatus sts = CheckAndResolve(*par, checked, config, result); sts != MFX_ERR_NONE)
		return sts;

	*request = mfxFrameAllocRequest{};
	request->Info = checked.mfx.FrameInfo;
	request->Type =
		MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_SYSTEM_MEMORY;
	// The frames the encoder holds, one being submitted, and one more per
	// extra operation the application keeps in flight.
	uint32_t min = X265FrameEncoder::HeldFrames(config) + 1;
	request->NumFrameMin = mfxU16(min);
	// An async depth of 1 adds nothing. If the encoder holds 3 frames, the minimum is 4, and a
	// depth of 4 suggests 7.
	request->NumFrameSuggested = mfxU16(min + config.async_depth - 1);
	return result.Status();
}

mfxStatus EncodeComponent::Init(mfxVideoParam *par)
{
	if (!par)
		return MFX_ERR_NULL_PTR;
	// m_encoder doubles as the initialised flag: a second Init needs a Close first.
	if (m_encoder)
		return MFX_ERR_UNDEFINED_BEHAVIOR;
	if (par->NumExtParam)
		return MFX_ERR_INVALID_VIDEO_PARAM;
	mfxVideoParam checked;
	EncodeConfig config;
	CheckResult result;
	if (mfxStatus sts = CheckAndResolve(*par, checked, config, result); sts != MFX_ERR_NONE)
		return sts;
	config.intra_as_trail = m_intraAsTrail;
	if (mfxStatus sts = X265FrameEncoder::Open(config, m_encoder); sts != MFX_ERR_NONE)
		return sts;
	m_config = config;
	// m_nextSyncPoint is deliberately absent here: its numbers go on across encoders, so a sync
	// point from before a Close cannot match a new task.
	m_framesTaken = m_picturesPromised = 0;
	m_draining = false;
	m_params = checked;
	// The extension pointer belongs to the caller and may not outlive this call, so it is not
	// kept.
	m_params.ExtParam = nullptr;
	m_params.NumExtParam = 0;
	return result.Status();
}

mfxStatus EncodeComponent::Close()
{
	if (!m_encoder)
		return MFX_ERR_NOT_INITIALIZED;
	if (m_closeWaitMs && m_framesTaken > 0)
		std::this_thread::sleep_for(std::chrono::milliseconds(m_closeWaitMs));
	// Open tasks are dropped without writing their bitstreams; Sync on their sync points then
	// gives MFX_ERR_NOT_FOUND.
	m_tasks.clear();
	m_pictures.clear();
	DropSubmittedFrames();
	m_encoder.reset();
	m_params = mfxVideoParam{};
	return MFX_ERR_NONE;
}

mfxStatus EncodeComponent::GetParameterSets(mfxVideoParam &par) const
{
	for (mfxU16 i = 0; i < par.NumExtParam; i++) {
		mfxExtBuffer *ext = par.ExtParam ? par.ExtParam[i] : nullptr;
		if (!ext)
			return MFX_ERR_NULL_PTR;
		mfxStatus sts = MFX_ERR_NONE;
		// Buffers with other ids are skipped without an error. The size is checked before the
		// cast, as the larger struct's fields are read through it.
		if (ext->BufferId == MFX_EXTBUFF_CODING_OPTION_VPS) {
			if (ext->BufferSz < sizeof(mfxExtCodingOptionVPS))
				return MFX_ERR_INVALID_VIDEO_PARAM;
			auto *vps = reinterpret_cast<mfxExtCodingOptionVPS *>(ext);
			sts = PutParameterSet(m_encoder->Vps(), vps->VPSBuffer, vps->VPSBufSize);
		} else if (ext->BufferId == MFX_EXTBUFF_CODING_OPTION_SPSPPS) {
			if (ext->BufferSz < sizeof(mfxExtCodingOptionSPSPPS))
				return MFX_ERR_INVALID_VIDEO_PARAM;
			auto *sets = reinterpret_cast<mfxExtCodingOptionSPSPPS *>(ext);
			sts = PutParameterSet(m_encoder->Sps(), sets->SPSBuffer, sets->SPSBufSize);
			if (sts == MFX_ERR_NONE)
				sts = PutParameterSet(m_encoder->Pps(), sets->PPSBuffer,
						      sets->PPSBufSize);
		}
		if (sts != MFX_ERR_NONE)
			return sts;
	}
	return MFX_ERR_NONE;
}

mfxStatus EncodeComponent::GetVideoParam(mfxVideoParam *par)
{
	if (!par)
		return MFX_ERR_NULL_PTR;
	if (!m_encoder)
		return MFX_ERR_NOT_INITIALIZED;
	if (mfxStatus sts = GetParameterSets(*par); sts != MFX_ERR_NONE)
		return sts;
	ReportEncodeConfig(m_config, m_params, *par);
	return MFX_ERR_NONE;
}

mfxStatus EncodeComponent::CheckSurface(const mfxFrameSurface1 &surface) const
{
	const mfxFrameData &d = surface.Data;
	if (!d.Y || !d.UV)
		return MFX_ERR_NULL_PTR;
	// A FourCC of 0 counts as unspecified and passes.
	if (surface.Info.FourCC && surface.Info.FourCC != MFX_FOURCC_NV12)
		return MFX_ERR_INVALID_VIDEO_PARAM;
	if (surface.Info.Width < m_config.width || surface.Info.Height < m_config.height)
		return MFX_ERR_INVALID_VIDEO_PARAM;
	// The pitch is split over two 16-bit fields: high 1 and low 0 mean 65536. One NV12 row must
	// reach the crop's right edge, so crop_x 8 and crop_w 1920 need at least 1928 bytes.
	uint32_t pitch = (uint32_t(d.PitchHigh) << 16) | d.PitchLow;
	if (pitch < m_config.crop_x + m_config.crop_w)
		return MFX_ERR_UNDEFINED_BEHAVIOR;
	return MFX_ERR_NONE;
}

void EncodeComponent::DropSubmittedFrames()
{
	// Takes back the lock EncodeFrameAsync added. The counter is a plain field that the
	// application may poll from another thread, hence the atomic access.
	for (const SubmittedFrame &frame : m_submitted)
		std::atomic_ref<mfxU16>(frame.surface->Data.Locked)
			.fetch_sub(1, std::memory_order_acq_rel);
	m_submitted.clear();
}

mfxStatus EncodeComponent::EncodeFrameAsync(mfxEncodeCtrl *ctrl, mfxFrameSurface1 *surface,
					    mfxBitstream *bs, mfxSyncPoint *syncp)
{
	if (!syncp || !bs)
		return MFX_ERR_NULL_PTR;
	*syncp = nullptr;
	if (!m_encoder)
		return MFX_ERR_NOT_INITIALIZED;
	if (!bs->Data)
		return MFX_ERR_NULL_PTR;
	// The sum is taken in 64 bits so that it cannot wrap. Passing this test also keeps the
	// subtraction below from going under zero.
	if (uint64_t(bs->DataOffset) + bs->DataLength > bs->MaxLength)
		return MFX_ERR_UNDEFINED_BEHAVIOR;
	if (bs->MaxLength - bs->DataOffset - bs->DataLength < m_config.max_frame_bytes)
		return MFX_ERR_NOT_ENOUGH_BUFFER;
	if (surface) {
		if (m_draining)
			return MFX_ERR_UNDEFINED_BEHAVIOR;
		if (mfxStatus sts = CheckSurface(*surface); sts != MFX_ERR_NONE)
			return sts;
	}
	// As many operations may wait for synchronisation as the async depth.
	size_t open = 0;
	// A task completed by a later Sync stays in the map until its own Sync, but no longer counts
	// as open.
	for (const auto &[id, task] : m_tasks)
		open += !task.done;
	// Returned before the surface is locked or queued, so the same call can be repeated after a
	// Sync.
	if (open >= m_config.async_depth)
		return MFX_WRN_DEVICE_BUSY;

	if (surface) {
		std::atomic_ref<mfxU16>(surface->Data.Locked)
			.fetch_add(1, std::memory_order_acq_rel);
		// Timestamp, frame type and QP are captured now, whereas the pixels are read later through
		// the surface pointer.
		m_submitted.push_back(SubmittedFrame{surface, surface->Data.TimeStamp,
						     mfxU16(ctrl ? ctrl->FrameType : 0),
						     mfxU16(ctrl ? ctrl->QP : 0)});
		m_framesTaken++;
	} else {
		m_draining = true;
	}

	// The encoder holds a fixed number of frames before its first picture
	// and gives one picture per frame after that; draining gives the rest.
	uint64_t held = X265FrameEncoder::HeldFrames(m_config);
	// With 2 frames held, frames 1 and 2 give MFX_ERR_MORE_DATA and frame 3 gives the first sync
	// point. After 5 frames 3 pictures are promised, so two null calls give the rest and a third
	// gives MFX_ERR_MORE_DATA.
	bool picture = m_draining ? m_picturesPromised < m_framesTaken
				  : m_framesTaken > m_picturesPromised + held;
	if (!picture)
		return MFX_ERR_MORE_DATA;
	// Numbers start at 1, so a sync point is not null, and they rise, so the map's order is the
	// order of handing out.
	uintptr_t id = m_nextSyncPoint++;
	m_tasks.emplace(id, Task{bs});
	m_picturesPromised++;
	*syncp = reinterpret_cast<mfxSyncPoint>(id);
	return MFX_ERR_NONE;
}

mfxStatus EncodeComponent::NextPicture(EncodedFrame &picture)
{
	while (m_pictures.empty()) {
		mfxStatus sts = MFX_ERR_NONE;
		if (!m_submitted.empty()) {
			SubmittedFrame frame = m_submitted.front();
			// Once popped, the frame is out of reach of DropSubmittedFrames.
			m_submitted.pop_front();
			sts = m_encoder->Encode(frame, m_pictures);
		} else if (m_draining) {
			sts = m_encoder->Flush(m_pictures);
			// A flush that succeeds without yielding a picture would otherwise repeat forever.
			if (sts == MFX_ERR_NONE && m_pictures.empty())
				return MFX_ERR_UNKNOWN;
		} else {
			// A sync point was handed out for a picture the encoder
			// cannot make from the frames it has.
			return MFX_ERR_UNKNOWN;
		}
		if (sts != MFX_ERR_NONE)
			return sts;
	}
	picture = std::move(m_pictures.front());
	m_pictures.pop_front();
	return MFX_ERR_NONE;
}

void EncodeComponent::Complete(Task &task)
{
	// Set before the work, so a failed task is not tried again; its status waits for its own Sync.
	task.done = true;
	EncodedFrame frame;
	task.status = NextPicture(frame);
	if (task.status != MFX_ERR_NONE)
		return;
	mfxBitstream *bs = task.bitstream;
	uint64_t used = uint64_t(bs->DataOffset) + bs->DataLength;
	// The room is checked again because the application could have changed the bitstream since
	// submitting it.
	if (used > bs->MaxLength || bs->MaxLength - used < frame.data.size()) {
		task.status = MFX_ERR_NOT_ENOUGH_BUFFER;
		return;
	}
	memcpy(bs->Data + used, frame.data.data(), frame.data.size());
	bs->DataLength += mfxU32(frame.data.size());
	bs->TimeStamp = mfxU64(frame.pts);
	bs->DecodeTimeStamp = frame.dts;
	bs->FrameType = frame.frame_type;
	bs->PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
}

mfxStatus EncodeComponent::Sync(mfxSyncPoint syncp)
{
	auto it = m_tasks.find(reinterpret_cast<uintptr_t>(syncp));
	if (it == m_tasks.end())
		return MFX_ERR_NOT_FOUND;
	const auto began = std::chrono::steady_clock::now();
	// Tasks complete in the order their sync points were handed out.
	for (auto earlier = m_tasks.begin(); earlier != std::next(it); ++earlier) {
		// An earlier task's failure stays in that task and does not affect the status returned
		// here.
		if (!earlier->second.done)
			Complete(earlier->second);
	}
	mfxStatus sts = it->second.status;
	m_tasks.erase(it);
	// The time is counted from the start of the call, so encoding is included: 12 ms of work with
	// a 20 ms minimum sleeps about 8 ms.
	if (m_syncAtLeastMs)
		std::this_thread::sleep_until(began + std::chrono::milliseconds(m_syncAtLeastMs));
	return sts;
}

} // namespace quarn::mfxrt
