// What the stream shows and sounds: the test pattern and the tone, or the
// input with its own sound (the tone when it has none), on the video path
// chosen for the run (video_path.h).
//
// Memory path: a frame feed at the output's size, rate and the encoder's
// pixel format; its frames are the pattern drawn straight into their planes,
// or the input's pictures converted into them. The input's sound goes
// through a sound-only source. Drawn path: libobs draws the pattern source
// (made by the rig) or the input's picture source.
#pragma once

#include "input_frames.h"
#include "media_player.h"
#include "media_sources.h"
#include "video_path.h"

#include "host/frame_feed.h"
#include "host/stream_rig.h"
#include "host/test_pattern.h"

#include <obs.h>

#include <memory>
#include <optional>
#include <string>

namespace quarn::stream {

class StreamMedia {
public:
	StreamMedia(const StreamOptions &options, VideoPath path);
	StreamMedia(const StreamMedia &) = delete;
	StreamMedia &operator=(const StreamMedia &) = delete;
	// Stops everything and closes the feed, unless abandoned.
	~StreamMedia();

	// Before the rig is made: opens the feed and the input's sources.
	// False with `error` when libobs refuses one.
	bool prepare(std::unique_ptr<MediaInput> input, std::string *error);
	// What the rig makes itself (the pattern and tone sources) and the
	// video its encoder takes.
	void configure(quarn::host::RigConfig &rig) const;
	// Once the rig is made: frames and input start.
	void start();
	// Once the stream has ended: no more frames or input pictures, and the
	// feed's video thread halts (FrameFeed::halt). The rig's teardown
	// disconnects the encoder from the video, which would otherwise wait
	// for a slow encoder's whole backlog, growing while the clock runs.
	void stop_frames();
	// After the rig is released: frames and input stop, sources go.
	void stop();
	// The output got stuck and keeps the video: leave it open.
	void abandon() { m_abandoned = true; }

	VideoPath path() const { return m_path; }
	// The video the encoder takes (the feed's, or libobs's own).
	video_t *video() const;
	bool has_input() const { return m_player != nullptr; }
	// How the input ended; for an input only.
	MediaInputEnd input_end() const;

private:
	void fill(const quarn::host::FeedFrame &frame);

	const StreamOptions &m_o;
	VideoPath m_path;
	bool m_abandoned = false;
	std::unique_ptr<quarn::host::FrameFeed> m_feed;
	std::unique_ptr<quarn::host::TestPattern> m_pattern;
	std::unique_ptr<InputFrames> m_input_frames;
	std::unique_ptr<PictureOutput> m_picture_output;
	std::unique_ptr<MediaPlayer> m_player;
	obs_source_t *m_input_source = nullptr;
	bool m_input_sound = false;
};

} // namespace quarn::stream
