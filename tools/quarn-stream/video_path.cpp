/*
 * Maps the user's choice and the encoder to a video path, and each to its report name or memory
 * frame format.
 */
#include "video_path.h"

namespace quarn::stream {

const char *video_path_name(VideoPath path)
{
	return path == VideoPath::Drawn ? "drawn" : "memory";
}

VideoPath choose_video_path(VideoPathChoice choice, EncoderChoice encoder)
{
	switch (choice) {
	case VideoPathChoice::Memory:
		return VideoPath::Memory;
	case VideoPathChoice::Drawn:
		return VideoPath::Drawn;
	case VideoPathChoice::Auto:
		break;
	}
	bool takes_textures = encoder == EncoderChoice::Nvenc;
	// While kRendererSharesTextures is false, Auto gives Memory even for Nvenc, leaving Drawn to
	// an explicit choice.
	return takes_textures && kRendererSharesTextures ? VideoPath::Drawn : VideoPath::Memory;
}

video_format memory_frame_format(EncoderChoice encoder)
{
	return encoder == EncoderChoice::Nvenc ? VIDEO_FORMAT_I420 : VIDEO_FORMAT_NV12;
}

} // namespace quarn::stream
