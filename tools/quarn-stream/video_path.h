// How the video reaches the encoder. On the memory path the streamer makes
// every frame itself in a libobs video output of its own (host/frame_feed.h)
// and libobs draws nothing: libobs gets the graphics module that draws
// nothing, and the encoder takes the frames from memory. On the drawn path
// libobs draws its sources with libobs-opengl and hands the encoder its
// output, as a desktop host does: read back into memory, or as a shared
// texture for an encoder that takes textures where libobs shares them.
#pragma once

#include "options.h"

#include <media-io/video-io.h>

namespace quarn::stream {

enum class VideoPath {
	Memory,
	Drawn
};

// "memory" or "drawn", as the report names them.
const char *video_path_name(VideoPath path);

// Whether libobs's renderer here shares NV12 textures with encoders.
// libobs 29's OpenGL renderer on Linux does not ("NV12 texture support not
// available"); tests keep this in step with what libobs reports.
inline constexpr bool kRendererSharesTextures = false;

// Auto draws only for an encoder that would take the drawn picture as a
// texture (the NVENC module, where the renderer shares textures); every
// other encoder takes frames from memory, and drawing them first would only
// cost the CPU (here Mesa's software renderer) a copy of each picture.
VideoPath choose_video_path(VideoPathChoice choice, EncoderChoice encoder);

// The pixel format the encoder takes frames from memory in: the Quick
// Sync module asks for NV12; the NVENC module, which cannot encode from
// memory itself, hands over to the host's ffmpeg_nvenc, whose libx265
// takes planar I420 pictures as they are.
video_format memory_frame_format(EncoderChoice encoder);

} // namespace quarn::stream
