// Helpers for tests that drive the Media SDK through the libmfx dispatcher
// and our software runtime: sessions, encoder parameters, NV12 surfaces in
// system memory and HEVC slice types.
#pragma once

#include "tests/support/hevc_nal.h"
#include "tools/support/yuv_frame.h"

#include <mfxvideo.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarn::qsvtest {

// A hardware session through the dispatcher; closed at destruction.
class MfxSession {
public:
	MfxSession();
	~MfxSession();
	MfxSession(const MfxSession &) = delete;
	MfxSession &operator=(const MfxSession &) = delete;

	mfxStatus status() const { return m_status; }
	operator mfxSession() const { return m_session; }

private:
	mfxSession m_session = nullptr;
	mfxStatus m_status;
};

// HEVC encoder parameters for NV12 input in system memory.
struct EncodeSetup {
	uint16_t width = 320, height = 240; // the picture; the surface is aligned to 16
	uint32_t fps_num = 30, fps_den = 1;
	uint16_t rate_control = MFX_RATECONTROL_CQP;
	uint16_t kbps = 0; // TargetKbps for CBR/VBR/AVBR
	uint16_t max_kbps = 0;
	uint16_t qp = 24; // all three CQP quantisers
	uint16_t gop_pic_size = 30;
	uint16_t gop_ref_dist = 1;
	uint16_t idr_interval = 0;
	uint16_t async_depth = 4;
	uint16_t target_usage = MFX_TARGETUSAGE_BEST_SPEED;
};
mfxVideoParam MakeEncodeParams(const EncodeSetup &setup);

// NV12 surfaces with their own memory, `pitch` bytes per row.
class SurfacePool {
public:
	SurfacePool(const mfxFrameInfo &info, size_t count, uint16_t pitch = 0);
	mfxFrameSurface1 &operator[](size_t i) { return m_surfaces[i]; }
	size_t size() const { return m_surfaces.size(); }
	// Copies a picture into surface i at the surface's crop position.
	void Fill(size_t i, const support::YuvFrame &picture);
	// The first surface whose Locked counter is 0, or null.
	mfxFrameSurface1 *Free();
	size_t LockedCount() const;

private:
	std::vector<std::vector<uint8_t>> m_memory;
	std::vector<mfxFrameSurface1> m_surfaces;
};

// A bitstream with a buffer of its own for the runtime to write pictures to.
struct OutputBitstream {
	explicit OutputBitstream(size_t size = 1 << 20) : buffer(size)
	{
		bs.Data = buffer.data();
		bs.MaxLength = mfxU32(buffer.size());
	}
	OutputBitstream(const OutputBitstream &) = delete;
	OutputBitstream &operator=(const OutputBitstream &) = delete;
	std::vector<uint8_t> buffer;
	mfxBitstream bs = {};
};

// One picture as the runtime gave it out.
struct EncodedPicture {
	std::vector<uint8_t> data;
	int64_t pts = 0;
	uint16_t frame_type = 0;
};

// Encodes `frames` pictures of the moving pattern through an initialised
// encoder, synchronising each operation; pictures held back (MORE_DATA) are
// counted in *held when given. Drains at the end when `drain` is set; an
// encoder that still holds frames at the end is closed.
std::vector<EncodedPicture> EncodePattern(mfxSession session, const mfxVideoParam &params,
					  int frames, bool drain = false, int *held = nullptr);

// Decodes the pictures in the order given after the extra data; PSNR of
// each against the moving pattern frame its pts names (pts = index).
struct DecodeCheck {
	int decoded = 0;
	int errors = 0;
	double min_psnr_y = 0;
	int width = 0, height = 0;
};
DecodeCheck DecodeAndCompare(const std::vector<uint8_t> &extradata,
			     const std::vector<EncodedPicture> &pictures, int width, int height);

// The VPS, SPS and PPS of an initialised encoder, as GetVideoParam gives them.
std::vector<uint8_t> ParameterSets(mfxSession session);

// The slice type of a packet's first VCL NAL unit (-1 when none).
int PacketSliceType(const uint8_t *data, size_t size);

// Whether the pictures' bytes hold a random-access (IRAP) or I picture.
bool IsIntraPacket(const uint8_t *data, size_t size);

// The directory of the software runtime library in the build tree.
std::string RuntimeLibraryDir();

} // namespace quarn::qsvtest
