/*
 * Drives an HEVC encoder session on generated pictures and measures what comes back after
 * decoding. MakeEncodeParams fills the parameters, EncodePattern copies numbered pattern frames
 * into a SurfacePool and collects the packets, and DecodeAndCompare decodes them and generates the
 * same frames again as reference. The frame index travels as the timestamp along the whole path,
 * which is how a decoded frame finds its reference. The session's encoder must already be
 * initialised when EncodePattern or ParameterSets runs.
 */
#include "mfx_test_support.h"

#include "tools/support/hevc_decoder.h"
#include "tests/support/psnr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace quarn::qsvtest {

MfxSession::MfxSession()
{
	mfxInitParam init = {};
	init.Implementation = MFX_IMPL_HARDWARE_ANY;
	init.Version.Major = 1;
	init.Version.Minor = 0;
	// A failure is stored, not thrown, so a test has to look at status() before it uses the
	// session.
	m_status = MFXInitEx(init, &m_session);
}

MfxSession::~MfxSession()
{
	if (m_session)
		MFXClose(m_session);
}

mfxVideoParam MakeEncodeParams(const EncodeSetup &s)
{
	mfxVideoParam par = {};
	par.AsyncDepth = s.async_depth;
	par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
	mfxInfoMFX &mfx = par.mfx;
	mfx.CodecId = MFX_CODEC_HEVC;
	mfx.CodecProfile = MFX_PROFILE_HEVC_MAIN;
	mfx.TargetUsage = s.target_usage;
	mfx.GopPicSize = s.gop_pic_size;
	mfx.GopRefDist = s.gop_ref_dist;
	mfx.IdrInterval = s.idr_interval;
	mfx.RateControlMethod = s.rate_control;
	// In mfxInfoMFX, QPP shares storage with TargetKbps and QPB with MaxKbps, so only the set that
	// fits the rate control may be written.
	if (s.rate_control == MFX_RATECONTROL_CQP) {
		mfx.QPI = mfx.QPP = mfx.QPB = s.qp;
	} else {
		mfx.TargetKbps = s.kbps;
		mfx.MaxKbps = s.max_kbps;
	}
	mfxFrameInfo &fi = mfx.FrameInfo;
	fi.FourCC = MFX_FOURCC_NV12;
	fi.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
	fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
	// Rounds up to a multiple of 16: 1080 becomes 1095 & ~15 = 1088, while 240 stays 240. The crop
	// size below keeps the real picture size.
	fi.Width = uint16_t((s.width + 15) & ~15);
	fi.Height = uint16_t((s.height + 15) & ~15);
	fi.CropW = s.width;
	fi.CropH = s.height;
	fi.FrameRateExtN = s.fps_num;
	fi.FrameRateExtD = s.fps_den;
	return par;
}

SurfacePool::SurfacePool(const mfxFrameInfo &info, size_t count, uint16_t pitch)
{
	if (!pitch)
		pitch = info.Width;
	m_memory.resize(count);
	m_surfaces.resize(count);
	for (size_t i = 0; i < count; i++) {
		// NV12 needs a full luma plane plus half as much for interleaved chroma: pitch 320 and
		// height 240 give 115200 bytes, with UV starting at 76800.
		m_memory[i].assign(size_t(pitch) * info.Height * 3 / 2, 0);
		mfxFrameSurface1 &s = m_surfaces[i];
		s = mfxFrameSurface1{};
		s.Info = info;
		s.Data.Pitch = pitch;
		s.Data.Y = m_memory[i].data();
		s.Data.UV = s.Data.Y + size_t(pitch) * info.Height;
	}
}

// Nothing is clipped here: i must be a valid index, and the picture must fit into the surface from
// its crop position on.
void SurfacePool::Fill(size_t i, const support::YuvFrame &p)
{
	mfxFrameSurface1 &s = m_surfaces[i];
	size_t pitch = s.Data.Pitch;
	for (int row = 0; row < p.height; row++)
		memcpy(s.Data.Y + (s.Info.CropY + row) * pitch + s.Info.CropX,
		       p.y.data() + size_t(row) * p.width, p.width);
	for (int row = 0; row < p.chroma_height(); row++) {
		// Chroma has half the rows, so CropY is halved, but a U/V pair takes two bytes for two
		// luma columns, so CropX is used whole and must be even.
		uint8_t *uv = s.Data.UV + (s.Info.CropY / 2 + row) * pitch + s.Info.CropX;
		for (int col = 0; col < p.chroma_width(); col++) {
			uv[2 * col] = p.u[size_t(row) * p.chroma_width() + col];
			uv[2 * col + 1] = p.v[size_t(row) * p.chroma_width() + col];
		}
	}
}

// Reserves nothing: the same surface is returned again until the encoder raises its Locked
// counter.
mfxFrameSurface1 *SurfacePool::Free()
{
	for (mfxFrameSurface1 &s : m_surfaces) {
		if (s.Data.Locked == 0)
			return &s;
	}
	return nullptr;
}

size_t SurfacePool::LockedCount() const
{
	return size_t(std::count_if(m_surfaces.begin(), m_surfaces.end(),
				    [](const mfxFrameSurface1 &s) { return s.Data.Locked != 0; }));
}

namespace {

bool TakePicture(mfxSession session, mfxSyncPoint sync, mfxBitstream &bs,
		 std::vector<EncodedPicture> &out)
{
	// Waits up to 60000 ms; the bitstream holds the finished picture only after this succeeds.
	if (MFXVideoCORE_SyncOperation(session, sync, 60000) != MFX_ERR_NONE)
		return false;
	EncodedPicture pic;
	pic.data.assign(bs.Data + bs.DataOffset, bs.Data + bs.DataOffset + bs.DataLength);
	pic.pts = int64_t(bs.TimeStamp);
	pic.frame_type = bs.FrameType;
	out.push_back(std::move(pic));
	// The encoder appends after the existing data, so emptying the shared buffer lets the next
	// picture start at its beginning.
	bs.DataOffset = bs.DataLength = 0;
	return true;
}

} // namespace

std::vector<EncodedPicture> EncodePattern(mfxSession session, const mfxVideoParam &params,
					  int frames, bool drain, int *held)
{
	mfxFrameAllocRequest request = {};
	mfxVideoParam par = params;
	// Errors are negative and warnings positive, so a warning passes.
	if (MFXVideoENCODE_QueryIOSurf(session, &par, &request) < MFX_ERR_NONE)
		throw std::runtime_error("QueryIOSurf failed");
	SurfacePool pool(params.mfx.FrameInfo, request.NumFrameSuggested);
	const mfxFrameInfo &fi = params.mfx.FrameInfo;

	std::vector<uint8_t> buffer(size_t(fi.Width) * fi.Height * 4);
	mfxBitstream bs = {};
	bs.Data = buffer.data();
	bs.MaxLength = mfxU32(buffer.size());

	std::vector<EncodedPicture> out;
	int more_data = 0;
	for (int i = 0; i < frames; i++) {
		mfxFrameSurface1 *surface = pool.Free();
		if (!surface)
			throw std::runtime_error("no free surface");
		// The pointer's distance from the first surface gives the index Fill expects.
		pool.Fill(size_t(surface - &pool[0]),
			  support::make_moving_pattern(fi.CropW, fi.CropH, i));
		surface->Data.TimeStamp = mfxU64(i);
		mfxSyncPoint sync = nullptr;
		mfxStatus sts =
			MFXVideoENCODE_EncodeFrameAsync(session, nullptr, surface, &bs, &sync);
		// The encoder took the frame but has no packet yet, so there is no sync point to wait for.
		if (sts == MFX_ERR_MORE_DATA) {
			more_data++;
			continue;
		}
		if (sts != MFX_ERR_NONE || !sync || !TakePicture(session, sync, bs, out))
			throw std::runtime_error("EncodeFrameAsync failed: " + std::to_string(sts));
	}
	// A null surface asks for the buffered pictures one at a time, until MORE_DATA says none are
	// left.
	while (drain) {
		mfxSyncPoint sync = nullptr;
		mfxStatus sts =
			MFXVideoENCODE_EncodeFrameAsync(session, nullptr, nullptr, &bs, &sync);
		if (sts == MFX_ERR_MORE_DATA)
			break;
		if (sts != MFX_ERR_NONE || !TakePicture(session, sync, bs, out))
			throw std::runtime_error("drain failed: " + std::to_string(sts));
	}
	// Counts the MORE_DATA answers of the feeding loop, so pictures drained later are still
	// included.
	if (held)
		*held = more_data;
	// Surfaces the encoder still holds must not go away under it.
	if (pool.LockedCount())
		MFXVideoENCODE_Close(session);
	return out;
}

DecodeCheck DecodeAndCompare(const std::vector<uint8_t> &extradata,
			     const std::vector<EncodedPicture> &pictures, int width, int height)
{
	support::HevcDecoder decoder(extradata);
	for (const EncodedPicture &pic : pictures)
		decoder.decode(pic.data, pic.pts, pic.pts);
	decoder.flush();

	DecodeCheck check;
	check.decoded = decoder.frames_decoded();
	check.errors = decoder.errors();
	// Stays infinite when no frame is decoded, so a caller should check the decoded count too.
	check.min_psnr_y = std::numeric_limits<double>::infinity();
	for (const support::YuvFrame &frame : decoder.frames()) {
		check.width = frame.width;
		check.height = frame.height;
		// A wrong size cannot be compared: the result becomes 0 and keeps the size of the
		// offending frame.
		if (frame.width != width || frame.height != height) {
			check.min_psnr_y = 0;
			break;
		}
		support::YuvFrame want =
			support::make_moving_pattern(width, height, int(frame.pts));
		check.min_psnr_y = std::min(check.min_psnr_y, support::psnr(frame, want).y);
	}
	return check;
}

std::vector<uint8_t> ParameterSets(mfxSession session)
{
	mfxU8 vps[512], sps[512], pps[512];
	mfxExtCodingOptionVPS vpsbuf = {};
	vpsbuf.Header.BufferId = MFX_EXTBUFF_CODING_OPTION_VPS;
	vpsbuf.Header.BufferSz = sizeof(vpsbuf);
	vpsbuf.VPSBuffer = vps;
	vpsbuf.VPSBufSize = sizeof(vps);
	mfxExtCodingOptionSPSPPS sets = {};
	sets.Header.BufferId = MFX_EXTBUFF_CODING_OPTION_SPSPPS;
	sets.Header.BufferSz = sizeof(sets);
	sets.SPSBuffer = sps;
	sets.SPSBufSize = sizeof(sps);
	sets.PPSBuffer = pps;
	sets.PPSBufSize = sizeof(pps);
	mfxExtBuffer *ext[] = {&vpsbuf.Header, &sets.Header};
	mfxVideoParam par = {};
	par.ExtParam = ext;
	par.NumExtParam = 2;
	// On entry the sizes are the buffers' capacity, 512 each; on success they are the actual
	// lengths, which the copies below rely on. Any other status, even a warning, gives an empty
	// result.
	if (MFXVideoENCODE_GetVideoParam(session, &par) != MFX_ERR_NONE)
		return {};
	std::vector<uint8_t> out(vps, vps + vpsbuf.VPSBufSize);
	out.insert(out.end(), sps, sps + sets.SPSBufSize);
	out.insert(out.end(), pps, pps + sets.PPSBufSize);
	return out;
}

int PacketSliceType(const uint8_t *data, size_t size)
{
	for (const support::NalUnit &nal : support::split_annexb(data, size)) {
		if (support::hevc::is_vcl(nal.type))
			return support::hevc_slice_type(nal);
	}
	return -1;
}

bool IsIntraPacket(const uint8_t *data, size_t size)
{
	// In HEVC slice type 2 is I, 1 is P and 0 is B; a packet without a slice gives -1 and so
	// counts as not intra.
	return PacketSliceType(data, size) == 2;
}

std::string RuntimeLibraryDir()
{
	// Without the variable the path is relative to the working directory: "./platform-lib".
	const char *build = getenv("QUARN_BUILD_DIR");
	return std::string(build ? build : ".") + "/platform-lib";
}

} // namespace quarn::qsvtest
