/*
 * Asks an output's proc handler for figures by procedure name and copies the answers into plain
 * structs. Each reader hands a lambda to call, which runs it only if the procedure exists;
 * otherwise the reader answers nullopt. An output without the procedure is thus told apart from
 * one whose totals are all 0.
 */
#include "host/output_totals.h"

namespace quarn::host {
namespace {

// Calls a procedure of the output; false when it has none of that name.
template <typename Read> bool call(obs_output_t *output, const char *name, Read read)
{
	// A null output is treated like one without procedures.
	proc_handler_t *procs = output ? obs_output_get_proc_handler(output) : nullptr;
	if (!procs)
		return false;
	calldata_t cd;
	calldata_init(&cd);
	bool called = proc_handler_call(procs, name, &cd);
	// Read before calldata_free, because strings in cd live in its memory; text copies them out.
	if (called)
		read(&cd);
	calldata_free(&cd);
	return called;
}

std::string text(calldata_t *cd, const char *name)
{
	const char *value = calldata_string(cd, name);
	// A missing string comes back as null, which std::string cannot be built from.
	return value ? value : "";
}

} // namespace

std::optional<OutputTotals> read_output_totals(obs_output_t *output)
{
	OutputTotals t;
	if (!call(output, "get_stream_totals", [&](calldata_t *cd) {
		    t.video_frames_sent = calldata_int(cd, "video_frames_sent");
		    t.video_frames_dropped = calldata_int(cd, "video_frames_dropped");
		    t.video_frames_discarded_at_stop =
			    calldata_int(cd, "video_frames_discarded_at_stop");
		    t.video_frames_unsent_at_loss = calldata_int(cd, "video_frames_unsent_at_loss");
		    t.bytes_sent = static_cast<uint64_t>(calldata_int(cd, "bytes_sent"));
		    t.attempts = calldata_int(cd, "attempts");
	    }))
		return std::nullopt;
	return t;
}

std::optional<ServerAnswer> read_server_answer(obs_output_t *output)
{
	ServerAnswer a;
	if (!call(output, "get_server_answer", [&](calldata_t *cd) {
		    a.code = text(cd, "code");
		    a.level = text(cd, "level");
		    a.description = text(cd, "description");
	    }))
		return std::nullopt;
	return a;
}

std::optional<Negotiation> read_negotiation(obs_output_t *output)
{
	Negotiation n;
	if (!call(output, "get_negotiation", [&](calldata_t *cd) {
		    n.video_packaging = text(cd, "video_packaging");
		    n.audio_tracks_mode = text(cd, "audio_tracks_mode");
		    n.server_caps = text(cd, "server_caps");
	    }))
		return std::nullopt;
	return n;
}

} // namespace quarn::host
