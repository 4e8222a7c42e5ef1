/*
 * Draws repeatable NV12 test pictures, cuts Annex-B streams into NAL units and turns HEVC packets
 * into 8-bit luma planes through libavcodec. Both NAL helpers rest on one start code scan. The
 * decoder must be opened first, then fed packet by packet, then flushed; decoding and flushing
 * share one receive loop, which appends frames and counts errors.
 */
#include "nvenc_hevc.h"

#include <cstdlib>
#include <cstring>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace nvenc_test {

std::vector<uint8_t> moving_picture(uint32_t width, uint32_t height, int frame)
{
	std::vector<uint8_t> nv12((size_t)width * height * 3 / 2);
	// The bar moves 7 columns a frame and wraps: at width 320, frame 50 starts it at 350 % 320 =
	// 30.
	uint32_t bar = (uint32_t)(frame * 7) % width;
	for (uint32_t y = 0; y < height; y++) {
		for (uint32_t x = 0; x < width; x++) {
			// The gradient stays below the bar's 235: at 320x240 the last sample is 16 + 558 * 200
			// / 560 = 215.
			uint8_t v = (uint8_t)(16 + (x + y) * 200 / (width + height));
			if (x >= bar && x < bar + width / 8)
				v = 235;
			nv12[(size_t)y * width + x] = v;
		}
	}
	uint8_t *uv = nv12.data() + (size_t)width * height;
	for (uint32_t y = 0; y < height / 2; y++) {
		for (uint32_t x = 0; x < width / 2; x++) {
			uv[(size_t)y * width + 2 * x] = (uint8_t)(64 + x % 128);
			uv[(size_t)y * width + 2 * x + 1] = (uint8_t)(192 - y % 128);
		}
	}
	return nv12;
}

std::vector<uint8_t> noise_picture(uint32_t width, uint32_t height, int frame)
{
	std::vector<uint8_t> nv12((size_t)width * height * 3 / 2);
	uint32_t state = 0x9e3779b9u ^ (uint32_t)(frame * 2654435761u);
	for (auto &v : nv12) {
		state ^= state << 13;
		state ^= state >> 17;
		state ^= state << 5;
		v = (uint8_t)(16 + state % 220);
	}
	return nv12;
}

// ---------------------------------------------------------------------------
// HEVC helpers

// Positions of start codes: (start of the code, start of the unit).
static std::vector<std::pair<size_t, size_t>> start_codes(const uint8_t *data, size_t size)
{
	std::vector<std::pair<size_t, size_t>> codes;
	for (size_t i = 0; i + 3 <= size; i++) {
		if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
			// A four-byte code matches at its second zero, so the start steps back one: 00 00 00
			// 01 40 gives start 0 and unit 4. Otherwise that zero would end up in the preceding
			// unit.
			size_t start = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
			codes.push_back({start, i + 3});
			i += 2;
		}
	}
	return codes;
}

std::vector<int> nal_types(const uint8_t *data, size_t size)
{
	std::vector<int> types;
	// A start code at the very end has no header byte to read. The type is bits 1 to 6 of that
	// byte: 0x40 gives 32, a VPS.
	for (auto [start, unit] : start_codes(data, size))
		if (unit < size)
			types.push_back((data[unit] >> 1) & 0x3f);
	return types;
}

std::vector<uint8_t> nal_units_of(const uint8_t *data, size_t size, const std::vector<int> &types)
{
	std::vector<uint8_t> out;
	auto codes = start_codes(data, size);
	for (size_t i = 0; i < codes.size(); i++) {
		size_t unit = codes[i].second;
		size_t end = i + 1 < codes.size() ? codes[i + 1].first : size;
		if (unit >= size)
			continue;
		int type = (data[unit] >> 1) & 0x3f;
		for (int t : types)
			if (t == type)
				out.insert(out.end(), data + codes[i].first, data + end);
	}
	return out;
}

bool HevcDecoder::open(const uint8_t *extra_data, size_t size)
{
	const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
	if (!codec)
		return false;
	m_ctx = avcodec_alloc_context3(codec);
	if (size) {
		// libavcodec may read past the extra data, hence the zeroed padding. The context frees
		// this buffer, so it must come from av_malloc's family.
		m_ctx->extradata =
			static_cast<uint8_t *>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
		std::memcpy(m_ctx->extradata, extra_data, size);
		m_ctx->extradata_size = (int)size;
	}
	m_ctx->thread_count = 1;
	if (avcodec_open2(m_ctx, codec, nullptr) < 0)
		return false;
	m_packet = av_packet_alloc();
	m_frame = av_frame_alloc();
	return true;
}

HevcDecoder::~HevcDecoder()
{
	av_frame_free(&m_frame);
	av_packet_free(&m_packet);
	avcodec_free_context(&m_ctx);
}

bool HevcDecoder::receive()
{
	for (;;) {
		int r = avcodec_receive_frame(m_ctx, m_frame);
		if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
			return true;
		if (r < 0) {
			m_errors++;
			return false;
		}
		// A damaged frame can still be delivered; it counts as an error but is kept.
		if (m_frame->decode_error_flags)
			m_errors++;
		DecodedFrame f;
		f.pts = m_frame->pts;
		f.width = m_frame->width;
		f.height = m_frame->height;
		int bytes = m_frame->format == AV_PIX_FMT_YUV420P10LE ? 2 : 1;
		f.luma.resize((size_t)f.width * f.height);
		for (int y = 0; y < f.height; y++) {
			const uint8_t *row = m_frame->data[0] + (size_t)y * m_frame->linesize[0];
			for (int x = 0; x < f.width; x++) {
				// Ten-bit samples are little-endian and lose their low two bits: AC 03 is 940,
				// stored as 235.
				f.luma[(size_t)y * f.width + x] =
					bytes == 2
						? (uint8_t)((row[2 * x] | (row[2 * x + 1] << 8)) >>
							    2)
						: row[x];
			}
		}
		m_frames.push_back(std::move(f));
		av_frame_unref(m_frame);
	}
}

bool HevcDecoder::decode(const uint8_t *data, size_t size, int64_t pts, int64_t dts)
{
	// av_new_packet overwrites the fields without freeing them, so the previous buffer must be
	// released first.
	av_packet_unref(m_packet);
	if (av_new_packet(m_packet, (int)size) < 0)
		return false;
	std::memcpy(m_packet->data, data, size);
	m_packet->pts = pts;
	m_packet->dts = dts;
	if (avcodec_send_packet(m_ctx, m_packet) < 0) {
		m_errors++;
		return false;
	}
	return receive();
}

bool HevcDecoder::flush()
{
	// A null packet starts draining; the loop then runs until AVERROR_EOF.
	avcodec_send_packet(m_ctx, nullptr);
	return receive();
}

double mean_abs_diff(const std::vector<uint8_t> &a, const uint8_t *b, size_t size)
{
	// Planes that cannot be compared score far above 255, the largest possible real difference.
	if (a.size() != size || !size)
		return 1e9;
	double sum = 0;
	for (size_t i = 0; i < size; i++)
		sum += std::abs((int)a[i] - (int)b[i]);
	return sum / (double)size;
}

} // namespace nvenc_test
