// The streamer's terminal: one live progress line on a terminal, plain
// lines otherwise, and log lines printed without tearing the progress line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace quarn::stream {

struct ProgressSample {
	double elapsed_s = 0;
	double duration_s = 0; // 0: open-ended
	double kbps = 0;       // sent bitrate over the last interval
	uint64_t bytes = 0;
	int64_t frames = 0;
	int64_t dropped = 0;
	double congestion = 0;
	double speed = -1;     // encoded frames per frame of real time; < 0: not known yet
	bool draining = false; // the stop came and the output sends what it holds
};

// "12.3/20 s  1502 kbit/s  369 frames  0 dropped  congestion 0.00  speed 1.00x"
std::string format_progress(const ProgressSample &sample);

class Console {
public:
	// `live`: redraw one line in place (a terminal); else print plain lines.
	// Messages and progress go to `out`, errors to `err`.
	Console(std::FILE *out, std::FILE *err, bool live, bool quiet)
	    : m_out(out), m_err(err), m_live(live), m_quiet(quiet)
	{
	}

	bool live() const { return m_live; }

	// Shows the progress: in place on a terminal, else as its own line.
	void progress(const std::string &text);
	// Prints a message line (to `out`, or to `err` for errors), keeping the
	// progress line below it on a terminal.
	void message(const std::string &text);
	void error(const std::string &text);
	// Ends the progress line so that later output starts on a fresh line.
	void end_progress();

private:
	void print(std::FILE *to, const std::string &text);

	std::mutex m_mutex;
	std::FILE *m_out;
	std::FILE *m_err;
	bool m_live;
	bool m_quiet;
	std::string m_progress; // shown on the terminal's last line
};

} // namespace quarn::stream
