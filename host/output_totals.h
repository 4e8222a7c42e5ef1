// What our stream output reports beyond libobs's statistics calls, read
// through the procedures it adds to its proc handler: totals over every
// session of the output (reconnects included) and the server's answer.
#pragma once

#include <obs.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quarn::host {

struct OutputTotals {
	int64_t video_frames_sent = 0;              // written to the connection
	int64_t video_frames_dropped = 0;           // dropped under congestion
	int64_t video_frames_discarded_at_stop = 0; // taken, not sent: a stop ended the session
	int64_t video_frames_unsent_at_loss = 0;    // taken, not sent: the connection was lost
	uint64_t bytes_sent = 0;                    // FLV bytes handed to the client
	int64_t attempts = 0;                       // connection attempts
};

struct ServerAnswer {
	std::string code;  // e.g. "NetStream.Publish.Start"; empty before any answer
	std::string level; // "status", "error", ...
	std::string description;
};

// What the last connection settled on in connect (enhanced RTMP).
struct Negotiation {
	std::string video_packaging;   // "codec12" or "enhanced"
	std::string audio_tracks_mode; // "streams" or "multitrack"
	std::string server_caps;       // the server's answer in a line; empty before one
};

// Empty when the output offers no such procedure (another output type).
std::optional<OutputTotals> read_output_totals(obs_output_t *output);
std::optional<ServerAnswer> read_server_answer(obs_output_t *output);
std::optional<Negotiation> read_negotiation(obs_output_t *output);

} // namespace quarn::host
