/*
 * Fits a decoded picture into the caller's I420 or NV12 planes by the cheapest path that works: a
 * plane copy, a libswscale pass into the planes themselves, or a pass into a private buffer and a
 * copy from there. The scaler and that buffer are kept between calls and replaced when size or
 * format changes, so calls to convert() on one object must not overlap; only the two counters are
 * atomic.
 */
#include "picture_converter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace quarn::stream {

using quarn::host::FramePlanes;

namespace {

bool writable_by_swscale(const FramePlanes &out, int planes)
{
	for (int i = 0; i < planes; i++) {
		// The stride counts as well as the start: with a stride of 176, which leaves 16 modulo 32,
		// the second row would begin off the boundary.
		if (reinterpret_cast<uintptr_t>(out.data[i]) % 32 || out.linesize[i] % 32)
			return false;
	}
	return true;
}

void copy_planes(const uint8_t *const src[], const int src_linesize[], const FramePlanes &out,
		 int width, int height, bool nv12)
{
	for (int i = 0; i < (nv12 ? 2 : 3); i++) {
		// Chroma has half the rows, rounded up, so an odd height keeps its last line: 241 luma
		// rows go with 121 chroma rows.
		int rows = i == 0 ? height : (height + 1) / 2;
		int bytes = i == 0 || nv12 ? width : (width + 1) / 2;
		av_image_copy_plane(out.data[i], static_cast<int>(out.linesize[i]), src[i],
				    src_linesize[i], bytes, rows);
	}
}

} // namespace

PictureConverter::~PictureConverter()
{
	sws_freeContext(m_scaler);
	av_frame_free(&m_aligned);
}

bool PictureConverter::convert(const AVFrame &picture, uint32_t width, uint32_t height,
			       const FramePlanes &out, std::string *error)
{
	const bool nv12 = out.layout == FramePlanes::Layout::NV12;
	const AVPixelFormat want = nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
	const int planes = nv12 ? 2 : 3;
	const int w = static_cast<int>(width), h = static_cast<int>(height);
	if (picture.width == w && picture.height == h && picture.format == want) {
		copy_planes(picture.data, picture.linesize, out, w, h, nv12);
		m_copied++;
		return true;
	}
	// Hands back the held context while the parameters stay the same, else frees it and makes
	// another, so the result must replace m_scaler even when it is null.
	m_scaler = sws_getCachedContext(m_scaler, picture.width, picture.height,
					static_cast<AVPixelFormat>(picture.format),
					static_cast<int>(width), static_cast<int>(height), want,
					SWS_BILINEAR, nullptr, nullptr, nullptr);
	if (!m_scaler) {
		*error = "cannot convert its pixel format";
		return false;
	}
	if (writable_by_swscale(out, planes)) {
		uint8_t *dst[4] = {out.data[0], out.data[1], out.data[2], nullptr};
		int strides[4] = {static_cast<int>(out.linesize[0]),
				  static_cast<int>(out.linesize[1]),
				  static_cast<int>(out.linesize[2]), 0};
		sws_scale(m_scaler, picture.data, picture.linesize, 0, picture.height, dst, strides);
	} else {
		if (!m_aligned || m_aligned->width != w || m_aligned->height != h ||
		    m_aligned->format != want) {
			av_frame_free(&m_aligned);
			m_aligned = av_frame_alloc();
			if (!m_aligned) {
				*error = "out of memory";
				return false;
			}
			m_aligned->format = want;
			m_aligned->width = w;
			m_aligned->height = h;
			if (av_frame_get_buffer(m_aligned, 32) < 0) {
				// This also nulls m_aligned. Otherwise the next call would find a frame of the
				// right size and format that has no buffer behind it.
				av_frame_free(&m_aligned);
				*error = "out of memory";
				return false;
			}
		}
		sws_scale(m_scaler, picture.data, picture.linesize, 0, picture.height,
			  m_aligned->data, m_aligned->linesize);
		copy_planes(m_aligned->data, m_aligned->linesize, out, w, h, nv12);
	}
	m_scaled++;
	return true;
}

} // namespace quarn::stream
