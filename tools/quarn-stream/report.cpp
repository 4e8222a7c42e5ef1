/*
 * Turns the results of a streaming run into a JSON document and a text summary, and holds helpers
 * for naming stop codes, working out the mean bitrate and blanking secrets. Both outputs only read
 * the StreamReport, so its fields must be filled in first. Neither output calls without_secrets:
 * strings go out as they stand, so a text that may echo a secret has to pass through it before it
 * is stored in the report.
 */
#include "report.h"

#include "json_writer.h"

#include <cctype>
#include <cstdio>
#include <sstream>

namespace quarn::stream {

// Returns a string literal, so the caller may keep the pointer and must not free it. A code
// outside 0 to -8, positive ones included, falls out of the switch to "unknown"; the result is not
// null for any input.
const char *stop_code_name(int code)
{
	switch (code) {
	case 0:
		return "OBS_OUTPUT_SUCCESS";
	case -1:
		return "OBS_OUTPUT_BAD_PATH";
	case -2:
		return "OBS_OUTPUT_CONNECT_FAILED";
	case -3:
		return "OBS_OUTPUT_INVALID_STREAM";
	case -4:
		return "OBS_OUTPUT_ERROR";
	case -5:
		return "OBS_OUTPUT_DISCONNECTED";
	case -6:
		return "OBS_OUTPUT_UNSUPPORTED";
	case -7:
		return "OBS_OUTPUT_NO_SPACE";
	case -8:
		return "OBS_OUTPUT_ENCODE_ERROR";
	}
	return "unknown";
}

// Covers the same codes as stop_code_name, in plain words; a code added to one switch needs its
// case in the other as well.
const char *stop_code_text(int code)
{
	switch (code) {
	case 0:
		return "the stream ended normally";
	case -1:
		return "the server URL was not accepted";
	case -2:
		return "the connection to the server failed";
	case -3:
		return "the server refused to publish the stream";
	case -4:
		return "the output failed";
	case -5:
		return "the connection to the server was lost";
	case -6:
		return "the output does not support this stream";
	case -7:
		return "no space left";
	case -8:
		return "the encoder failed";
	}
	return "the output stopped with an unknown code";
}

// Divides by sending_s, which includes the drain at the stop, because bytes still leave during
// that time. 1,500,000 bytes over 4 s are 12,000,000 bits, so 3000 kbit/s. A run that sent for no
// time gives 0 instead of a division by zero.
double StreamReport::mean_kbps() const
{
	return sending_s > 0 ? static_cast<double>(bytes_sent) * 8.0 / sending_s / 1000.0 : 0.0;
}

namespace {

// Decides where a word ends for without_secrets. Underscore and hyphen count as part of a word, so
// "live" inside "live-2" is not a word of its own. The cast is needed because isalnum is undefined
// for negative char values, which bytes above 127 can be.
bool word_character(char c)
{
	return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

} // namespace

// Works on its own copy of the text and goes through it once per secret. With the secret "abc",
// "abc/abc1" becomes "…/abc1": the first match ends at a slash and is replaced, the second is
// followed by "1" and stays.
std::string without_secrets(std::string text, const std::vector<std::string> &secrets)
{
	for (const std::string &secret : secrets) {
		// An empty string is found at every position, so without this skip the ellipsis would be
		// inserted all over the text.
		if (secret.empty())
			continue;
		for (size_t at = text.find(secret); at != std::string::npos;) {
			size_t end = at + secret.size();
			// The start or end of the text counts as a word boundary; testing for it first also
			// keeps text[at - 1] from reading before the string.
			bool whole = (at == 0 || !word_character(text[at - 1])) &&
				     (end == text.size() || !word_character(text[end]));
			if (whole) {
				text.replace(at, secret.size(), "…");
				// The ellipsis takes three bytes in UTF-8, so the search resumes right behind it.
				at = text.find(secret, at + 3);
			} else {
				// Moves on by one byte, not by the secret's length, so that a match overlapping
				// the rejected one is still found.
				at = text.find(secret, at + 1);
			}
		}
	}
	return text;
}

namespace {

// Writes one settings list as a nested object under the given name. The values are already JSON
// text, strings with their quotes, so they go in raw; writing them as ordinary strings would quote
// them a second time and turn numbers and booleans into strings.
void settings_object(JsonWriter &json, const char *name, const SettingsList &settings)
{
	json.key(name).begin_object();
	for (const auto &[key, value] : settings)
		json.key(key).raw(value);
	json.end_object();
}

} // namespace

// Builds the document in a single pass, in the order of the calls. Each begin_object or
// begin_array needs its matching end before the enclosing level goes on, also inside the loops and
// optional parts.
std::string StreamReport::to_json() const
{
	JsonWriter json;
	json.begin_object();
	json.field("ok", ok);
	// Without a stop signal the key stays in the document as null, which keeps that case apart
	// from code 0, success. The name is then an empty string.
	if (stop_code)
		json.field("stop_code", *stop_code);
	else
		json.key("stop_code").null();
	json.field("stop_code_name", stop_code ? stop_code_name(*stop_code) : "");
	json.field("last_error", last_error);
	json.field("failure", failure);
	json.field("cause", cause);
	json.field("cause_text", cause_text);
	json.field("interrupted", interrupted);
	json.field("forced_stop", forced_stop);
	json.field("output_stuck", output_stuck);
	json.field("teardown_finished", teardown_finished);
	json.key("warnings").begin_array();
	for (const auto &w : warnings)
		json.value(w);
	json.end_array();
	json.field("started", started);
	json.field("wall_time_s", wall_time_s);
	json.field("duration_s", duration_s);
	json.field("sending_s", sending_s);
	json.field("drain_s", drain_s);
	json.field("lag_at_stop_s", lag_at_stop_s);
	json.field("attempt_s", attempt_s);
	json.field("bytes_sent", bytes_sent);
	json.field("frames_taken", frames_taken);
	json.field("frames_sent", frames_sent);
	json.field("frames_before_stop", frames_before_stop);
	json.field("dropped_congestion", dropped_congestion);
	json.field("discarded_at_stop", discarded_at_stop);
	json.field("unsent_at_loss", unsent_at_loss);
	json.field("frames_expected", frames_expected);
	json.field("encoder_lag_frames", encoder_lag_frames);
	json.field("speed", speed);
	json.field("connect_time_ms", connect_time_ms);
	json.field("mean_kbps", mean_kbps());
	json.field("max_congestion", max_congestion);
	json.key("server_answer").begin_object();
	json.field("code", server_answer_code);
	json.field("level", server_answer_level);
	json.field("description", server_answer_description);
	json.end_object();
	json.key("reconnects").begin_array();
	for (const auto &r : reconnects) {
		json.begin_object();
		json.field("at_s", r.at_s);
		json.field("delay_s", r.delay_s);
		json.field("connected", r.connected);
		json.field("cause", r.cause);
		json.end_object();
	}
	json.end_array();
	json.field("version", version);
	json.field("server", server);
	json.field("local_server", local_server);
	json.field("local_server_name", local_server_name);
	json.field("encoder", encoder);
	json.field("encoder_active", encoder_active);
	// An empty encoder_active means no active encoder was noted, which does not count as a
	// hand-over. summary() applies the same test.
	json.field("encoder_handed_over", !encoder_active.empty() && encoder_active != encoder);
	json.field("input", input);
	json.field("input_format", input_format);
	json.field("audio_source", audio_source);
	json.key("video").begin_object();
	json.field("width", static_cast<int64_t>(width));
	json.field("height", static_cast<int64_t>(height));
	json.field("fps", static_cast<int64_t>(fps));
	json.field("bitrate_kbps", bitrate_kbps);
	json.field("frame_format", frame_format);
	json.end_object();
	json.field("video_path", video_path);
	json.field("textures_shared", textures_shared);
	json.field("tracks", tracks);
	json.field("packaging", packaging);
	json.field("audio_tracks", audio_tracks);
	json.key("negotiated").begin_object();
	json.field("packaging", negotiated_packaging);
	json.field("audio_tracks", negotiated_audio_tracks);
	json.field("server_caps", server_caps);
	json.end_object();
	json.key("settings").begin_object();
	settings_object(json, "output", output_settings);
	settings_object(json, "video_encoder", video_settings);
	settings_object(json, "audio_encoder", audio_settings);
	json.end_object();

	// The whole key is left out when no recording was checked, unlike stop_code, which is written
	// as null. Readers have to test for its presence.
	if (recording) {
		json.key("recording").begin_object();
		json.field("ok", recording->ok());
		json.key("streams").begin_array();
		for (const auto &s : recording->streams) {
			json.begin_object();
			json.field("name", s.name);
			json.field("ok", s.ok());
			json.field("found", s.found);
			json.field("video", s.expect_video);
			json.field("video_tags", s.video_tags);
			json.field("video_headers", s.video_headers);
			json.field("video_frames", s.video_frames);
			json.field("keyframes", s.keyframes);
			json.field("frames_decoded", s.frames_decoded);
			json.field("decode_errors", s.decode_errors);
			json.field("audio_tags", s.audio_tags);
			json.field("audio_headers", s.audio_headers);
			json.field("audio_frames", s.audio_frames);
			json.field("multitrack_audio", s.multitrack_audio);
			json.field("audio_track_count", static_cast<int64_t>(s.audio_track_count));
			json.field("first_timestamp_ms",
				   static_cast<int64_t>(s.first_timestamp_ms));
			json.field("last_timestamp_ms", static_cast<int64_t>(s.last_timestamp_ms));
			json.field("last_video_ms", static_cast<int64_t>(s.last_video_ms));
			json.field("last_audio_ms", static_cast<int64_t>(s.last_audio_ms));
			// Left out when sync was not measured, so that a missing measurement cannot be read as
			// an offset of 0 ms.
			if (s.sync) {
				json.key("sync").begin_object();
				json.field("marks", s.sync->marks);
				json.field("unmeasured", s.sync->unmeasured);
				json.field("first_offset_ms", s.sync->first_offset_ms);
				json.field("last_offset_ms", s.sync->last_offset_ms);
				json.field("min_offset_ms", s.sync->min_offset_ms);
				json.field("max_offset_ms", s.sync->max_offset_ms);
				json.field("drift_ms", s.sync->drift_ms());
				json.end_object();
			}
			json.key("problems").begin_array();
			for (const auto &p : s.problems)
				json.value(p);
			json.end_array();
			json.end_object();
		}
		json.end_array();
		json.end_object();
	}
	json.end_object();
	return json.text();
}

// Goes from the verdict to the cause, the figures and the recording check, and leaves out lines
// that have nothing to tell. The negotiated line, for one, is skipped when the run asked for the
// plain "codec12" and "streams", even if connect reported a result.
std::string StreamReport::summary() const
{
	std::ostringstream out;
	// Shared by all the snprintf calls below, so each line must be streamed to out before the next
	// call overwrites it.
	char line[320];
	std::string active = !encoder_active.empty() && encoder_active != encoder
				     ? encoder + " (handed over to " + encoder_active + ")"
				     : encoder;
	out << (ok ? "stream ok" : "stream FAILED") << ": " << active << " " << width << "x"
	    << height << "@" << fps << " to " << server
	    << (local_server ? " (local " + local_server_name + ")" : "") << "\n";
	// The plain-words cause wins over the one-line failure; only one of them is printed. Its first
	// line gets the label, further ones 18 spaces so that they line up beneath it.
	if (!cause_text.empty()) {
		std::istringstream lines(cause_text);
		bool first = true;
		for (std::string l; std::getline(lines, l); first = false)
			out << (first ? "  cause:          " : "                  ") << l << "\n";
	} else if (!failure.empty()) {
		out << "  failure:        " << failure << "\n";
	}
	if (stop_code && *stop_code != 0)
		out << "  stop code:      " << *stop_code << " (" << stop_code_name(*stop_code)
		    << ")\n";
	if (output_stuck)
		out << "  the output did not stop; ending without shutting libobs down\n";
	for (const auto &r : reconnects) {
		// The string joined from "failed: " and the cause is a temporary, but it lives until the
		// end of this full statement, so the c_str() pointer holds while snprintf reads it.
		std::snprintf(line, sizeof(line), "  reconnect:      at %.1f s after %d s: %s\n",
			      r.at_s, r.delay_s,
			      r.connected ? "connected" : ("failed: " + r.cause).c_str());
		out << line;
	}
	// If data capture did not begin, the streaming figures mean nothing, so the summary ends here.
	// The warnings are printed first, because the return skips the loop further down.
	if (!started) {
		for (const auto &w : warnings)
			out << "  warning:        " << w << "\n";
		return out.str();
	}
	// The casts here and below match the %llu and %lld formats; the fixed-width types may be plain
	// long on some platforms, and varargs do not convert them.
	std::snprintf(line, sizeof(line),
		      "  streamed:       %.1f s (%.1f s sending, %.1f s draining at the stop), "
		      "%llu bytes, %.0f kbit/s mean, connect %d ms\n",
		      duration_s, sending_s, drain_s, static_cast<unsigned long long>(bytes_sent),
		      mean_kbps(), connect_time_ms);
	out << line;
	std::snprintf(line, sizeof(line),
		      "  video frames:   %lld sent, %lld dropped for congestion, %lld discarded at "
		      "the stop (%lld expected), max congestion %.2f\n",
		      static_cast<long long>(frames_sent),
		      static_cast<long long>(dropped_congestion),
		      static_cast<long long>(discarded_at_stop),
		      static_cast<long long>(frames_expected), max_congestion);
	out << line;
	if (unsent_at_loss > 0)
		out << "                  " << unsent_at_loss
		    << " frames were lost with the connection\n";
	std::snprintf(line, sizeof(line),
		      "  encoding:       %.2fx real time, %lld frames skipped for encoder lag, "
		      "%.1f s behind at the stop\n",
		      speed, static_cast<long long>(encoder_lag_frames), lag_at_stop_s);
	out << line;
	if (!video_path.empty())
		out << "  video path:     " << video_path
		    << (video_path == "memory" ? " (" + frame_format +
							 " frames made in memory, nothing drawn)"
						 : " (libobs drew the frames)")
		    << "\n";
	// What connect settled on, where there was anything to settle.
	if (!negotiated_packaging.empty() && (packaging != "codec12" || audio_tracks != "streams"))
		out << "  negotiated:     " << negotiated_packaging << " video (asked " << packaging
		    << "), audio tracks as " << negotiated_audio_tracks << " (asked " << audio_tracks
		    << "); the server answered " << (server_caps.empty() ? "nothing" : server_caps)
		    << "\n";
	for (const auto &w : warnings)
		out << "  warning:        " << w << "\n";
	if (recording) {
		out << "  recording:      "
		    << (recording->ok() ? "arrived and decodes" : "FAILED the check") << "\n";
		for (const auto &s : recording->streams) {
			// An audio-only stream gets the short line, as its video counts would say nothing;
			// video tags it should not have are reported through its problems.
			if (s.expect_video)
				std::snprintf(
					line, sizeof(line),
					"    %s.flv: %d video frames (%d keyframes), %d decoded, "
					"%d audio frames\n",
					s.name.c_str(), s.video_frames, s.keyframes,
					s.frames_decoded, s.audio_frames);
			else
				std::snprintf(line, sizeof(line), "    %s.flv: %d audio frames\n",
					      s.name.c_str(), s.audio_frames);
			out << line;
			if (s.sync) {
				std::snprintf(line, sizeof(line),
					      "      picture against sound: %+.0f ms at the first "
					      "mark, %+.0f ms at the last (%d marks, %.0f..%+.0f ms)\n",
					      s.sync->first_offset_ms, s.sync->last_offset_ms,
					      s.sync->marks, s.sync->min_offset_ms,
					      s.sync->max_offset_ms);
				out << line;
			}
			for (const auto &p : s.problems)
				out << "      problem: " << p << "\n";
		}
	}
	return out.str();
}

} // namespace quarn::stream
