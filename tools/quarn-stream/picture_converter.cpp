#include "picture_converter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace quarn::stream {

using quarn::host::FramePlanes;

PictureConverter::~PictureConverter()
{
	sws_freeContext(m_scaler);
}

bool PictureConverter::convert(const AVFrame &picture, uint32_t width, uint32_t height,
			       const FramePlanes &out, std::string *error)
{
	const bool nv12 = out.layout == FramePlanes::Layout::NV12;
	const AVPixelFormat want = nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
	const int planes = nv12 ? 2 : 3;
	if (picture.width == static_cast<int>(width) && picture.height == static_cast<int>(height) &&
	    picture.format == want) {
		for (int i = 0; i < planes; i++) {
			int rows = i == 0 ? picture.height : (picture.height + 1) / 2;
			int bytes = i == 0 || nv12 ? picture.width : (picture.width + 1) / 2;
			av_image_copy_plane(out.data[i], static_cast<int>(out.linesize[i]),
					    picture.data[i], picture.linesize[i], bytes, rows);
		}
		m_copied++;
		return true;
	}
	m_scaler = sws_getCachedContext(m_scaler, picture.width, picture.height,
					static_cast<AVPixelFormat>(picture.format),
					static_cast<int>(width), static_cast<int>(height), want,
					SWS_BILINEAR, nullptr, nullptr, nullptr);
	if (!m_scaler) {
		*error = "cannot convert its pixel format";
		return false;
	}
	uint8_t *dst[4] = {out.data[0], out.data[1], out.data[2], nullptr};
	int strides[4] = {static_cast<int>(out.linesize[0]), static_cast<int>(out.linesize[1]),
			  static_cast<int>(out.linesize[2]), 0};
	sws_scale(m_scaler, picture.data, picture.linesize, 0, picture.height, dst, strides);
	m_scaled++;
	return true;
}

} // namespace quarn::stream
