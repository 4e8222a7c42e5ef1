/*
 * Two source types are registered with libobs, with no state or drawing code of their own, and due
 * pieces are pushed into sources through libobs's calls for audio and asynchronous video. Sound
 * goes out as the piece's own planes; a picture is first converted into a buffer that its
 * PictureOutput uses again for the next one. Both kinds are stamped with the due time they were
 * handed.
 */
#include "media_sources.h"

#include <obs-module.h>

#include <mutex>

namespace quarn::stream {
namespace {

// The sources keep no state of their own: a source's data is itself.
void *passive_create(obs_data_t *, obs_source_t *source)
{
	return source;
}

void passive_destroy(void *) {}

void register_type(const char *id, uint32_t flags, const char *name)
{
	struct obs_source_info info = {};
	info.id = id;
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = flags;
	info.get_name = [](void *type_data) -> const char * {
		return static_cast<const char *>(type_data);
	};
	// libobs passes type_data back to get_name, so one lambda without captures serves both types.
	// The name has to outlive the registration, as a string literal does.
	info.type_data = const_cast<char *>(name);
	info.create = passive_create;
	info.destroy = passive_destroy;
	obs_register_source(&info);
}

} // namespace

void register_media_sources()
{
	static std::once_flag once;
	std::call_once(once, [] {
		register_type(kMediaPictureSourceId, OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_AUDIO,
			      "Media input");
		register_type(kMediaSoundSourceId, OBS_SOURCE_AUDIO, "Media input sound");
	});
}

void output_sound(obs_source_t *source, const MediaPiece &piece, uint64_t due_ns)
{
	struct obs_source_audio out = {};
	for (int ch = 0; ch < kMediaChannels; ch++)
		out.data[ch] = piece.planes[ch].data();
	out.frames = piece.samples;
	out.speakers = SPEAKERS_STEREO;
	out.format = AUDIO_FORMAT_FLOAT_PLANAR;
	out.samples_per_sec = kMediaSampleRate;
	out.timestamp = due_ns;
	obs_source_output_audio(source, &out);
}

PictureOutput::PictureOutput(obs_source_t *source, uint32_t width, uint32_t height)
    : m_source(source), m_picture(width, height)
{
}

bool PictureOutput::output(const MediaPiece &piece, uint64_t due_ns, std::string *error)
{
	if (!m_converter.convert(*piece.picture, m_picture.width(), m_picture.height(),
				 m_picture.planes(), error))
		return false;
	struct obs_source_frame2 out = m_picture.source_frame(due_ns);
	obs_source_output_video2(m_source, &out);
	return true;
}

} // namespace quarn::stream
