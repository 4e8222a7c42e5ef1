// Pictures, packets and HEVC bitstream helpers of the NVENC tests: test
// pictures in NV12, NAL unit walking, and libavcodec's HEVC decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace nvenc_test {

// Test pictures, NV12. `moving` draws a gradient with a bar that moves with
// the frame index; `noise` fills every sample with pseudo-random values.
std::vector<uint8_t> moving_picture(uint32_t width, uint32_t height, int frame);
std::vector<uint8_t> noise_picture(uint32_t width, uint32_t height, int frame);

// An encoded packet as the host received it.
struct Packet {
	std::vector<uint8_t> data;
	int64_t pts = 0, dts = 0;
	bool keyframe = false;
	int priority = -1, drop_priority = -1;
};

// ---------------------------------------------------------------------------
// HEVC bitstream helpers.

// NAL unit types of an Annex-B stream, in order.
std::vector<int> nal_types(const uint8_t *data, size_t size);
// The NAL units (start codes included) of the given types, concatenated.
std::vector<uint8_t> nal_units_of(const uint8_t *data, size_t size, const std::vector<int> &types);

struct DecodedFrame {
	int64_t pts;
	int width, height;
	std::vector<uint8_t> luma; // width * height
};

// libavcodec's HEVC decoder over a stream given as extra data and packets.
class HevcDecoder {
public:
	bool open(const uint8_t *extra_data, size_t size);
	~HevcDecoder();
	// Answers false when the decoder rejects the packet.
	bool decode(const uint8_t *data, size_t size, int64_t pts, int64_t dts);
	bool flush();
	const std::vector<DecodedFrame> &frames() const { return m_frames; }
	int errors() const { return m_errors; }

private:
	bool receive();
	::AVCodecContext *m_ctx = nullptr;
	::AVPacket *m_packet = nullptr;
	::AVFrame *m_frame = nullptr;
	std::vector<DecodedFrame> m_frames;
	int m_errors = 0;
};

// Mean absolute difference of two luma planes of equal size.
double mean_abs_diff(const std::vector<uint8_t> &a, const uint8_t *b, size_t size);

} // namespace nvenc_test
