/*
 * One thread turns the input's media times into clock times and hands pieces over one by one, so
 * both handlers run on that thread, in the input's order. A piece is due at the start of the time
 * line plus its media time, and the thread sleeps until a lead before that. How the playing ended
 * is shared with other threads under a mutex, and the first end recorded is kept. stop() joins the
 * thread, so a handler must not call it.
 */
#include "media_player.h"

#include "host/host.h"

#include <obs-module.h>
#include <util/platform.h>
#include <util/threading.h>

#include <algorithm>

namespace quarn::stream {
namespace {

// A piece later than this is not waited for: the time line starts over
// from it (a live pipe that fell behind).
constexpr double kMaxLateness = 1.0;

} // namespace

MediaPlayer::MediaPlayer(std::unique_ptr<MediaInput> input, Handler on_picture,
			 Handler on_sound, uint64_t picture_lead_ns)
    : m_input(std::move(input)), m_on_picture(std::move(on_picture)),
      m_on_sound(std::move(on_sound)), m_picture_lead_ns(picture_lead_ns)
{
}

MediaPlayer::~MediaPlayer()
{
	stop();
}

void MediaPlayer::start()
{
	// m_running stays set when play() returns by itself, so another start() does nothing until
	// stop() has joined the old thread.
	if (m_running)
		return;
	m_running = true;
	m_thread = std::thread(&MediaPlayer::play, this);
}

void MediaPlayer::stop()
{
	m_running = false;
	if (m_thread.joinable())
		m_thread.join();
}

MediaInputEnd MediaPlayer::end() const
{
	std::lock_guard lock(m_mutex);
	return m_end;
}

void MediaPlayer::fail(const std::string &error)
{
	std::lock_guard lock(m_mutex);
	if (m_end.ended)
		return;
	m_end.ended = true;
	m_end.error = error;
}

void MediaPlayer::set_end(const std::string &error, double media_time)
{
	std::lock_guard lock(m_mutex);
	if (m_end.ended)
		return;
	m_end.ended = true;
	m_end.error = error;
	m_end.media_time_s = media_time;
}

void MediaPlayer::play()
{
	os_set_thread_name("quarn: media input");
	const std::string &path = m_input->config().path;
	uint64_t start_ns = os_gettime_ns();
	double media_time = 0;
	while (m_running) {
		MediaPiece piece;
		std::string error;
		if (!m_input->next(&piece, &error)) {
			if (!error.empty())
				blog(LOG_ERROR, "[media input] %s: %s", path.c_str(), error.c_str());
			else
				blog(LOG_INFO, "[media input] %s: the input ended after %.1f s",
				     path.c_str(), media_time);
			set_end(error, media_time);
			return;
		}
		media_time = piece.time_s;
		uint64_t now = os_gettime_ns();
		uint64_t due = start_ns + static_cast<uint64_t>(piece.time_s * 1e9);
		if (now > due && static_cast<double>(now - due) / 1e9 > kMaxLateness) {
			// A piece at 10 s that comes up at 12 s is 2 s late: the start moves 2 s forward, and
			// the pieces after it keep their spacing.
			start_ns = now - static_cast<uint64_t>(piece.time_s * 1e9);
			due = now;
		}
		const bool picture = piece.kind == MediaPiece::Kind::Video;
		const uint64_t lead = picture ? m_picture_lead_ns : quarn::host::kSoundLeadNs;
		// A clock value smaller than the lead would wrap around in the subtraction, so the lead is
		// dropped then.
		const uint64_t hand_over = due > lead ? due - lead : due;
		// Short steps, so that a stop never waits long.
		for (now = os_gettime_ns(); m_running && now < hand_over; now = os_gettime_ns())
			os_sleepto_ns(std::min<uint64_t>(hand_over, now + 50000000ULL));
		if (!m_running)
			return;
		if (!(picture ? m_on_picture : m_on_sound)(piece, due, &error)) {
			blog(LOG_ERROR, "[media input] %s: %s", path.c_str(), error.c_str());
			set_end(error, media_time);
			return;
		}
	}
}

} // namespace quarn::stream
