// Plays the streamer's input in real time: a thread of its own takes the
// input's pieces in order and hands each over when its media time comes,
// as a picture or as sound, with the clock time it is due at
// (os_gettime_ns, the clock libobs stamps its audio and video with).
// Pictures go a little ahead of their time (`picture_lead_ns`), so that a
// frame clock can show each at its own tick; sound goes kSoundLeadNs ahead
// (host/host.h), so that libobs's mixer never finds it late.
#pragma once

#include "media_input.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quarn::stream {

// How the playing ended: set once an input that does not loop ended, or
// when reading (or showing) it failed. The streamer ends its run then.
struct MediaInputEnd {
	bool ended = false;
	std::string error; // empty: the input ended normally
	double media_time_s = 0;
};

class MediaPlayer {
public:
	// Takes a piece due at `due_ns`; false with `error` ends the playing
	// as a failed read.
	using Handler =
		std::function<bool(const MediaPiece &piece, uint64_t due_ns, std::string *error)>;

	MediaPlayer(std::unique_ptr<MediaInput> input, Handler on_picture, Handler on_sound,
		    uint64_t picture_lead_ns = 0);
	MediaPlayer(const MediaPlayer &) = delete;
	MediaPlayer &operator=(const MediaPlayer &) = delete;
	~MediaPlayer();

	void start();
	void stop();

	MediaInputEnd end() const;
	// Ends the playing as failed (a picture that could not be shown).
	void fail(const std::string &error);
	const MediaInput &input() const { return *m_input; }

private:
	void play();
	void set_end(const std::string &error, double media_time);

	std::unique_ptr<MediaInput> m_input;
	Handler m_on_picture, m_on_sound;
	uint64_t m_picture_lead_ns;
	std::atomic<bool> m_running{false};
	std::thread m_thread;
	mutable std::mutex m_mutex;
	MediaInputEnd m_end;
};

} // namespace quarn::stream
