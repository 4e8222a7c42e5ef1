/*
 * Plays one MediaInput as a libobs source. Creating the source takes the input handed over
 * beforehand, if there is one, and starts a thread that pulls pieces, waits until each is due on
 * the os_gettime_ns clock and passes it to libobs as I420 video or planar float audio. Outside
 * callers and that thread share the handed-over input and the end state through one mutex. The
 * hand-over must come before the source is created, and destroying the source stops and joins the
 * thread.
 */
#include "media_file_source.h"

#include <obs-module.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace quarn::stream {
namespace {

std::mutex state_mutex;
std::unique_ptr<MediaInput> provided;
MediaInputEnd end_state;

void set_end(const std::string &error, double media_time)
{
	std::lock_guard lock(state_mutex);
	end_state.ended = true;
	end_state.error = error;
	end_state.media_time_s = media_time;
}

struct MediaFileSource {
	obs_source_t *source = nullptr;
	std::unique_ptr<MediaInput> input;
	std::string path;
	std::atomic<bool> running{false};
	std::thread thread;
};

// A piece later than this is not waited for: the time line starts over
// from it (a live pipe that fell behind).
constexpr double kMaxLateness = 1.0;

// Runs on the play thread with ms->input set. The size is rounded down to even, as convert_video
// does when it sizes the planes, so 321 becomes 320 and the chroma line size of 160 matches the
// data.
void output_piece(MediaFileSource *ms, const MediaPiece &piece, uint64_t when_ns)
{
	const MediaInputConfig &c = ms->input->config();
	if (piece.kind == MediaPiece::Kind::Video) {
		const uint32_t width = c.width & ~1u, height = c.height & ~1u;
		struct obs_source_frame2 out = {};
		out.width = width;
		out.height = height;
		out.format = VIDEO_FORMAT_I420;
		out.range = VIDEO_RANGE_PARTIAL;
		video_format_get_parameters_for_format(VIDEO_CS_709, VIDEO_RANGE_PARTIAL,
						       VIDEO_FORMAT_I420, out.color_matrix,
						       out.color_range_min, out.color_range_max);
		for (int i = 0; i < 3; i++)
			out.data[i] = const_cast<uint8_t *>(piece.planes[i].data());
		out.linesize[0] = width;
		out.linesize[1] = out.linesize[2] = width / 2;
		out.timestamp = when_ns;
		obs_source_output_video2(ms->source, &out);
	} else {
		struct obs_source_audio out = {};
		for (int ch = 0; ch < kMediaChannels; ch++)
			out.data[ch] = piece.planes[ch].data();
		out.frames = piece.samples;
		out.speakers = SPEAKERS_STEREO;
		out.format = AUDIO_FORMAT_FLOAT_PLANAR;
		out.samples_per_sec = kMediaSampleRate;
		out.timestamp = when_ns;
		obs_source_output_audio(ms->source, &out);
	}
}

void play(MediaFileSource *ms)
{
	// No input was handed over, so the path is opened here, on the play thread; a failure ends the
	// run through set_end with media time 0.
	if (!ms->input) {
		MediaInputConfig config;
		config.path = ms->path;
		struct obs_video_info ovi;
		obs_get_video_info(&ovi);
		config.width = ovi.base_width;
		config.height = ovi.base_height;
		std::string error;
		ms->input = MediaInput::open(config, &error);
		if (!ms->input) {
			blog(LOG_ERROR, "[media file] %s: %s", ms->path.c_str(), error.c_str());
			set_end(error, 0);
			return;
		}
	}

	uint64_t start_ns = os_gettime_ns();
	double media_time = 0;
	while (ms->running) {
		MediaPiece piece;
		std::string error;
		if (!ms->input->next(&piece, &error)) {
			if (!error.empty())
				blog(LOG_ERROR, "[media file] %s: %s", ms->path.c_str(),
				     error.c_str());
			else
				blog(LOG_INFO, "[media file] %s: the input ended after %.1f s",
				     ms->path.c_str(), media_time);
			set_end(error, media_time);
			return;
		}
		media_time = piece.time_s;
		uint64_t now = os_gettime_ns();
		uint64_t when = start_ns + static_cast<uint64_t>(piece.time_s * 1e9);
		// With a start of 100 s, a piece at 5 s is due at 105 s. At 107 s it is more than a second
		// late, so the start moves to 102 s and the piece goes out now; later pieces keep their
		// spacing from there.
		if (now > when && static_cast<double>(now - when) / 1e9 > kMaxLateness) {
			start_ns = now - static_cast<uint64_t>(piece.time_s * 1e9);
			when = now;
		}
		// Short steps, so that a destroy never waits long.
		for (now = os_gettime_ns(); ms->running && now < when; now = os_gettime_ns())
			os_sleepto_ns(std::min<uint64_t>(when, now + 50000000ULL));
		output_piece(ms, piece, when);
	}
}

void *media_file_create(obs_data_t *settings, obs_source_t *source)
{
	auto *ms = new MediaFileSource;
	ms->source = source;
	ms->path = obs_data_get_string(settings, "path");
	{
		std::lock_guard lock(state_mutex);
		// The move leaves provided null, so a later source opens its own path. The end state is
		// cleared before the thread starts, so an end which that thread reports is not wiped.
		ms->input = std::move(provided);
		end_state = MediaInputEnd{};
	}
	if (ms->input && ms->input->has_audio())
		obs_source_set_audio_mixers(source, 0x3f); // every track
	// Set before the thread starts, since play leaves its loop as soon as it reads false.
	ms->running = true;
	ms->thread = std::thread(play, ms);
	return ms;
}

void media_file_destroy(void *data)
{
	auto *ms = static_cast<MediaFileSource *>(data);
	// The thread uses ms until it returns, so the join must come before the delete.
	ms->running = false;
	ms->thread.join();
	delete ms;
}

} // namespace

void register_media_file_source()
{
	struct obs_source_info info = {};
	info.id = kMediaFileSourceId;
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_AUDIO;
	info.get_name = [](void *) -> const char * { return "Media input"; };
	info.create = media_file_create;
	info.destroy = media_file_destroy;
	obs_register_source(&info);
}

void provide_media_input(std::unique_ptr<MediaInput> input)
{
	std::lock_guard lock(state_mutex);
	provided = std::move(input);
}

MediaInputEnd media_input_end()
{
	std::lock_guard lock(state_mutex);
	return end_state;
}

} // namespace quarn::stream
