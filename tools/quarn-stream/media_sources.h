// The libobs sources the streamer's input plays through. Both are passive:
// the media player (media_player.h) hands them what is due. The picture
// source takes pictures and sound and is drawn by libobs (the drawn video
// path); the sound source takes only sound, for the memory video path,
// whose pictures go into the frame feed instead.
#pragma once

#include "media_input.h"
#include "picture_converter.h"

#include "host/i420_buffer.h"

#include <obs.h>

#include <cstdint>
#include <string>

namespace quarn::stream {

inline constexpr const char *kMediaPictureSourceId = "quarn_stream_media_file";
inline constexpr const char *kMediaSoundSourceId = "quarn_stream_media_sound";

// Registers both source types (after obs_startup; once per process).
void register_media_sources();

// Hands sound to a source, stamped with the clock time it is due at.
void output_sound(obs_source_t *source, const MediaPiece &piece, uint64_t due_ns);

// Hands pictures to the picture source as I420 frames of the canvas.
class PictureOutput {
public:
	PictureOutput(obs_source_t *source, uint32_t width, uint32_t height);
	// False with `error` when the picture cannot be converted.
	bool output(const MediaPiece &piece, uint64_t due_ns, std::string *error);

private:
	obs_source_t *m_source;
	quarn::host::I420Buffer m_picture;
	PictureConverter m_converter;
};

} // namespace quarn::stream
