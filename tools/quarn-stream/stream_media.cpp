/*
 * Builds the frame and sound supply for the encoder and takes it down again. On the memory path a
 * feed asks fill for each frame, which comes from the pattern or from pictures the player has
 * queued; on the drawn path the player's pictures go to a libobs source. prepare decides which
 * members exist and the later methods act on which are null, so it has to succeed before configure
 * and start. The stop methods may be called repeatedly.
 */
#include "stream_media.h"

namespace quarn::stream {

StreamMedia::StreamMedia(const StreamOptions &options, VideoPath path) : m_o(options), m_path(path)
{
}

StreamMedia::~StreamMedia()
{
	stop();
	if (m_abandoned)
		(void)m_feed.release(); // the stuck output's encoder still takes from it
}

bool StreamMedia::prepare(std::unique_ptr<MediaInput> input, std::string *error)
{
	// Whole nanoseconds, rounded down: 60 fps gives 16666666. The rate must not be zero.
	const uint64_t interval_ns = 1000000000ULL / m_o.fps;
	if (m_path == VideoPath::Memory) {
		quarn::host::FrameFeedConfig config;
		config.width = m_o.width;
		config.height = m_o.height;
		config.fps_num = m_o.fps;
		config.fps_den = 1;
		config.format = memory_frame_format(m_o.encoder);
		m_feed = std::make_unique<quarn::host::FrameFeed>();
		if (!m_feed->open(config)) {
			*error = "cannot open the video output: " + m_feed->error();
			return false;
		}
		if (!input)
			m_pattern = std::make_unique<quarn::host::TestPattern>(m_o.width, m_o.height,
									      true);
	}
	if (!input)
		return true;

	register_media_sources();
	m_input_sound = input->has_audio();
	// A silent input on the memory path needs no source: its pictures bypass libobs, and the rig's
	// tone is the sound.
	if (m_path == VideoPath::Drawn || m_input_sound) {
		const char *id =
			m_path == VideoPath::Drawn ? kMediaPictureSourceId : kMediaSoundSourceId;
		m_input_source = obs_source_create(id, "input", nullptr, nullptr);
		if (!m_input_source) {
			*error = "cannot create the media input source";
			return false;
		}
		if (m_input_sound)
			obs_source_set_audio_mixers(m_input_source, 0x3f); // every track
		obs_set_output_source(0, m_input_source);
	}

	MediaPlayer::Handler on_picture;
	uint64_t lead_ns = 0;
	if (m_path == VideoPath::Memory) {
		m_input_frames = std::make_unique<InputFrames>(m_o.width, m_o.height, interval_ns);
		// A picture that cannot be converted does not stop the player here; input_end picks the
		// error up from m_input_frames.
		on_picture = [this](const MediaPiece &piece, uint64_t due, std::string *) {
			m_input_frames->push(piece.picture, due);
			return true;
		};
		// Two frames ahead: every picture waits in the queue for its tick.
		lead_ns = 2 * interval_ns;
	} else {
		m_picture_output =
			std::make_unique<PictureOutput>(m_input_source, m_o.width, m_o.height);
		on_picture = [this](const MediaPiece &piece, uint64_t due, std::string *why) {
			return m_picture_output->output(piece, due, why);
		};
	}
	auto on_sound = [this](const MediaPiece &piece, uint64_t due, std::string *) {
		if (m_input_source && m_input_sound)
			output_sound(m_input_source, piece, due);
		return true;
	};
	m_player = std::make_unique<MediaPlayer>(std::move(input), std::move(on_picture),
						 std::move(on_sound), lead_ns);
	return true;
}

void StreamMedia::configure(quarn::host::RigConfig &rig) const
{
	rig.pattern_source = m_path == VideoPath::Drawn && !m_player;
	rig.tone_source = !m_input_sound;
	rig.video = m_feed ? m_feed->video() : nullptr;
}

void StreamMedia::start()
{
	if (m_feed)
		m_feed->start([this](const quarn::host::FeedFrame &frame) { fill(frame); });
	if (m_player)
		m_player->start();
}

void StreamMedia::fill(const quarn::host::FeedFrame &frame)
{
	// On the memory path prepare makes either the pattern or the queue of input pictures, so one
	// of the two is there.
	if (m_pattern)
		m_pattern->draw(frame.index, quarn::host::sync_mark_lit(frame.timestamp_ns),
				frame.planes);
	else
		m_input_frames->fill(frame);
}

void StreamMedia::stop_frames()
{
	if (m_player)
		m_player->stop();
	if (m_feed)
		m_feed->halt();
}

void StreamMedia::stop()
{
	stop_frames();
	if (m_input_source) {
		// The channel holds a reference of its own, so it is cleared before ours is released.
		obs_set_output_source(0, nullptr);
		obs_source_release(m_input_source);
		m_input_source = nullptr;
	}
}

video_t *StreamMedia::video() const
{
	return m_feed ? m_feed->video() : obs_get_video();
}

MediaInputEnd StreamMedia::input_end() const
{
	MediaInputEnd end = m_player ? m_player->end() : MediaInputEnd{};
	// A conversion error counts as the input's end even while the player runs on; an end the
	// player reports itself comes first.
	if (!end.ended && m_input_frames) {
		std::string why = m_input_frames->error();
		if (!why.empty()) {
			end.ended = true;
			end.error = why;
		}
	}
	return end;
}

} // namespace quarn::stream
