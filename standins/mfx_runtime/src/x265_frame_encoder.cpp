#include "x265_frame_encoder.h"

#include <x265.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quarn::mfxrt {
namespace {

// libx265 presets by target usage, from best quality (1) to best speed (7).
const char *PresetFor(uint16_t target_usage)
{
	static const char *const presets[] = {"medium",    "fast",      "faster",   "veryfast",
					      "superfast", "ultrafast", "ultrafast"};
	uint16_t tu = std::clamp<uint16_t>(target_usage, 1, 7);
	return presets[tu - 1];
}

int BFramesFor(const EncodeConfig &config)
{
	return int(config.gop_ref_dist) - 1;
}

// libx265 needs a lookahead longer than the B-frame run; none without B.
int LookaheadFor(const EncodeConfig &config)
{
	int bframes = BFramesFor(config);
	return bframes ? bframes + 1 : 0;
}

uint16_t FrameTypeOf(int slice_type)
{
	switch (slice_type) {
	case X265_TYPE_IDR:
		return MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
	case X265_TYPE_I:
		return MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF;
	case X265_TYPE_P:
		return MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF;
	case X265_TYPE_BREF:
		return MFX_FRAMETYPE_B | MFX_FRAMETYPE_REF;
	default:
		return MFX_FRAMETYPE_B;
	}
}

void ApplyRateControl(const EncodeConfig &c, x265_param &p)
{
	switch (c.rate_control) {
	case MFX_RATECONTROL_CBR:
	case MFX_RATECONTROL_VBR:
		p.rc.rateControlMode = X265_RC_ABR;
		p.rc.bitrate = int(c.target_kbps);
		p.rc.vbvMaxBitrate = int(c.max_kbps);
		p.rc.vbvBufferSize = int(c.buffer_kbits);
		if (c.initial_delay_kbits)
			p.rc.vbvBufferInit = double(c.initial_delay_kbits) / c.buffer_kbits;
		p.rc.bStrictCbr = c.rate_control == MFX_RATECONTROL_CBR;
		break;
	case MFX_RATECONTROL_AVBR:
		p.rc.rateControlMode = X265_RC_ABR;
		p.rc.bitrate = int(c.target_kbps);
		break;
	default:
		// Constant QP: the P quantiser, with the I and B quantisers as the
		// ratios libx265 derives its offsets from (6 QP steps per doubling).
		p.rc.rateControlMode = X265_RC_CQP;
		p.rc.qp = c.qpp;
		p.rc.ipFactor = std::pow(2.0, (int(c.qpp) - int(c.qpi)) / 6.0);
		p.rc.pbFactor = std::pow(2.0, (int(c.qpb) - int(c.qpp)) / 6.0);
		break;
	}
}

std::vector<uint8_t> Bytes(const x265_nal &nal)
{
	return std::vector<uint8_t>(nal.payload, nal.payload + nal.sizeBytes);
}

} // namespace

X265FrameEncoder::X265FrameEncoder(const EncodeConfig &config) : m_config(config) {}

X265FrameEncoder::~X265FrameEncoder()
{
	CloseCodec();
	// Frames still inside the encoder are dropped; their surfaces are free.
	while (!m_held.empty())
		Release(m_held.back());
}

uint32_t X265FrameEncoder::HeldFrames(const EncodeConfig &config)
{
	// With one frame thread, libx265 fills its lookahead and one B run, plus
	// three pictures of pipeline, before the first picture comes out.
	int bframes = BFramesFor(config), lookahead = LookaheadFor(config);
	if (!bframes && !lookahead)
		return 0;
	return uint32_t(lookahead + bframes + 3);
}

mfxStatus X265FrameEncoder::OpenCodec()
{
	const EncodeConfig &c = m_config;
	x265_param *p = m_param = x265_param_alloc();
	if (!p || x265_param_default_preset(p, PresetFor(c.target_usage), "zerolatency") < 0)
		return MFX_ERR_MEMORY_ALLOC;

	// libx265's own account of its settings, on request (benchmarks
	// compare it with other libx265 users').
	const char *log = getenv("QUARN_MFX_X265_LOG");
	p->logLevel = log && std::strcmp(log, "info") == 0 ? X265_LOG_INFO : X265_LOG_ERROR;
	p->sourceWidth = int(c.crop_w);
	p->sourceHeight = int(c.crop_h);
	p->fpsNum = c.fps_num;
	p->fpsDenom = c.fps_den;
	p->internalCsp = X265_CSP_I420;
	p->internalBitDepth = 8;
	// libx265 holds a level only with a bitrate to hold it to; at constant
	// QP it signals the level it finds for the size and frame rate.
	bool constant_qp = c.rate_control != MFX_RATECONTROL_CBR &&
			   c.rate_control != MFX_RATECONTROL_VBR &&
			   c.rate_control != MFX_RATECONTROL_AVBR;
	p->levelIdc = constant_qp ? 0 : c.level;
	p->bHighTier = c.high_tier;

	// The GOP is laid out here (NextSliceType); libx265 places no I frames
	// of its own and keeps one frame in flight per call. An I frame it is
	// told to make is a random access point once keyframeMin frames have
	// passed since the last one: with open GOPs libx265 codes it as a CRA
	// picture, whose leading B pictures may still refer to the pictures
	// before it (RASL). Before that it codes a plain intra picture
	// (TRAIL_R), which is how I frames are coded when the configuration
	// asks for trailing ones (libx265 caps keyframeMin; no I frame after
	// the first comes that far). libx265 would code an IDR frame of the
	// middle of a stream as a CRA picture too, so IDR frames start a new
	// libx265 instance (Encode).
	p->frameNumThreads = 1;
	p->lookaheadSlices = 0;
	p->keyframeMax = -1;
	p->keyframeMin = c.intra_as_trail ? INT32_MAX : 1;
	p->scenecutThreshold = 0;
	p->bOpenGOP = 1;
	p->bframes = BFramesFor(c);
	p->lookaheadDepth = LookaheadFor(c);
	p->bFrameAdaptive = X265_B_ADAPT_NONE;
	p->bBPyramid = p->bframes >= 2;
	if (c.num_ref_frame)
		p->maxNumReferences = c.num_ref_frame;
	if (c.num_slice)
		p->maxSlices = c.num_slice;

	// Parameter sets ahead of every random access point, as hardware
	// encoders do.
	p->bRepeatHeaders = 1;
	p->bEmitInfoSEI = 0;
	p->bEnableAccessUnitDelimiters = 0;
	ApplyRateControl(c, *p);

	if (x265_param_apply_profile(p, "main") < 0)
		return MFX_ERR_INVALID_VIDEO_PARAM;
	m_encoder = x265_encoder_open(p);
	if (!m_encoder)
		return MFX_ERR_INVALID_VIDEO_PARAM;
	m_framesInCodec = 0;
	return MFX_ERR_NONE;
}

void X265FrameEncoder::CloseCodec()
{
	if (m_encoder)
		x265_encoder_close(m_encoder);
	if (m_param)
		x265_param_free(m_param);
	m_encoder = nullptr;
	m_param = nullptr;
}

mfxStatus X265FrameEncoder::Open(const EncodeConfig &c, std::unique_ptr<X265FrameEncoder> &out)
{
	std::unique_ptr<X265FrameEncoder> enc(new X265FrameEncoder(c));
	if (mfxStatus sts = enc->OpenCodec(); sts != MFX_ERR_NONE)
		return sts;

	x265_nal *nals = nullptr;
	uint32_t count = 0;
	if (x265_encoder_headers(enc->m_encoder, &nals, &count) < 0)
		return MFX_ERR_UNKNOWN;
	for (uint32_t i = 0; i < count; i++) {
		switch (nals[i].type) {
		case NAL_UNIT_VPS:
			enc->m_vps = Bytes(nals[i]);
			break;
		case NAL_UNIT_SPS:
			enc->m_sps = Bytes(nals[i]);
			break;
		case NAL_UNIT_PPS:
			enc->m_pps = Bytes(nals[i]);
			break;
		default:
			break;
		}
	}
	enc->m_u.resize(size_t(c.crop_w / 2) * (c.crop_h / 2));
	enc->m_v.resize(enc->m_u.size());
	out = std::move(enc);
	return MFX_ERR_NONE;
}

int X265FrameEncoder::NextSliceType(uint16_t forced)
{
	bool idr = !m_started || (forced & MFX_FRAMETYPE_IDR);
	bool intra = idr || (forced & MFX_FRAMETYPE_I) || m_framesSinceI >= m_config.gop_pic_size;
	m_started = true;
	if (!intra) {
		m_framesSinceI++;
		// A closed GOP ends on an anchor: no B picture before the next I
		// picture refers to it.
		if (m_config.closed_gop && m_config.gop_ref_dist > 1 &&
		    m_framesSinceI >= m_config.gop_pic_size)
			return X265_TYPE_P;
		return X265_TYPE_AUTO;
	}
	m_framesSinceI = 1;
	if (!idr) {
		// Every idr_interval-th I frame is an IDR frame; 0 makes only the
		// first one IDR.
		m_iFramesSinceIdr++;
		idr = m_config.idr_interval && m_iFramesSinceIdr >= m_config.idr_interval;
	}
	if (idr)
		m_iFramesSinceIdr = 0;
	return idr ? X265_TYPE_IDR : X265_TYPE_I;
}

void X265FrameEncoder::Release(mfxFrameSurface1 *surface)
{
	auto it = std::find(m_held.begin(), m_held.end(), surface);
	if (it == m_held.end())
		return;
	m_held.erase(it);
	std::atomic_ref<mfxU16>(surface->Data.Locked).fetch_sub(1, std::memory_order_acq_rel);
}

void X265FrameEncoder::TakePicture(const x265_nal *nals, uint32_t count, const x265_picture &pic,
				   std::deque<EncodedFrame> &out)
{
	Release(static_cast<mfxFrameSurface1 *>(pic.userData));
	EncodedFrame frame;
	for (uint32_t i = 0; i < count; i++)
		frame.data.insert(frame.data.end(), nals[i].payload,
				  nals[i].payload + nals[i].sizeBytes);
	frame.pts = pic.pts;
	frame.dts = pic.dts;
	frame.frame_type = FrameTypeOf(pic.sliceType);
	out.push_back(std::move(frame));
}

mfxStatus X265FrameEncoder::Flush(std::deque<EncodedFrame> &out)
{
	m_flushed = true;
	for (;;) {
		x265_picture pic_out;
		x265_picture_init(m_param, &pic_out);
		x265_nal *nals = nullptr;
		uint32_t count = 0;
		int got = x265_encoder_encode(m_encoder, &nals, &count, nullptr, &pic_out);
		if (got < 0)
			return MFX_ERR_UNKNOWN;
		if (got == 0)
			return MFX_ERR_NONE;
		TakePicture(nals, count, pic_out, out);
	}
}

mfxStatus X265FrameEncoder::Encode(const SubmittedFrame &frame, std::deque<EncodedFrame> &out)
{
	if (m_flushed)
		return MFX_ERR_UNDEFINED_BEHAVIOR;
	int slice_type = NextSliceType(frame.forced_type);
	if (slice_type == X265_TYPE_IDR && m_framesInCodec) {
		// The pictures before it come out first; the new instance starts
		// with an IDR picture.
		if (mfxStatus sts = Flush(out); sts != MFX_ERR_NONE)
			return sts;
		CloseCodec();
		if (mfxStatus sts = OpenCodec(); sts != MFX_ERR_NONE)
			return sts;
		m_flushed = false;
	}

	// The pixels are read now, not when the frame was submitted.
	mfxFrameSurface1 *surface = frame.surface;
	const mfxFrameData &d = surface->Data;
	uint32_t pitch = (uint32_t(d.PitchHigh) << 16) | d.PitchLow;
	const uint8_t *y = d.Y + size_t(m_config.crop_y) * pitch + m_config.crop_x;
	const uint8_t *uv = d.UV + size_t(m_config.crop_y / 2) * pitch + m_config.crop_x;
	uint32_t cw = m_config.crop_w / 2, ch = m_config.crop_h / 2;
	for (uint32_t row = 0; row < ch; row++) {
		const uint8_t *src = uv + size_t(row) * pitch;
		uint8_t *u = m_u.data() + size_t(row) * cw, *v = m_v.data() + size_t(row) * cw;
		for (uint32_t col = 0; col < cw; col++) {
			u[col] = src[2 * col];
			v[col] = src[2 * col + 1];
		}
	}

	x265_picture pic;
	x265_picture_init(m_param, &pic);
	pic.colorSpace = X265_CSP_I420;
	pic.bitDepth = 8;
	pic.planes[0] = const_cast<uint8_t *>(y);
	pic.planes[1] = m_u.data();
	pic.planes[2] = m_v.data();
	pic.stride[0] = int(pitch);
	pic.stride[1] = pic.stride[2] = int(cw);
	pic.pts = int64_t(frame.timestamp);
	pic.userData = surface;
	pic.sliceType = slice_type;
	if (frame.qp && m_param->rc.rateControlMode == X265_RC_CQP)
		pic.forceqp = std::min<int>(frame.qp, kMaxQp) + 1;

	m_held.push_back(surface);
	x265_picture pic_out;
	x265_picture_init(m_param, &pic_out);
	x265_nal *nals = nullptr;
	uint32_t count = 0;
	int got = x265_encoder_encode(m_encoder, &nals, &count, &pic, &pic_out);
	if (got < 0) {
		Release(surface);
		return MFX_ERR_UNKNOWN;
	}
	m_framesInCodec++;
	if (got > 0)
		TakePicture(nals, count, pic_out, out);
	return MFX_ERR_NONE;
}

} // namespace quarn::mfxrt
