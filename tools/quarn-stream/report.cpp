#include "report.h"

#include "json_writer.h"

#include <cstdio>
#include <sstream>

namespace quarn::stream {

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

double StreamReport::mean_kbps() const
{
	return duration_s > 0 ? static_cast<double>(bytes_sent) * 8.0 / duration_s / 1000.0 : 0.0;
}

std::string StreamReport::to_json() const
{
	JsonWriter json;
	json.begin_object();
	json.field("ok", ok);
	if (stop_code)
		json.field("stop_code", *stop_code);
	else
		json.key("stop_code").null();
	json.field("stop_code_name", stop_code ? stop_code_name(*stop_code) : "");
	json.field("last_error", last_error);
	json.field("failure", failure);
	json.field("interrupted", interrupted);
	json.field("forced_stop", forced_stop);
	json.field("output_stuck", output_stuck);
	json.field("started", started);
	json.field("duration_s", duration_s);
	json.field("bytes_sent", bytes_sent);
	json.field("frames_sent", frames_sent);
	json.field("frames_before_stop", frames_before_stop);
	json.field("frames_dropped", frames_dropped);
	json.field("frames_expected", frames_expected);
	json.field("connect_time_ms", connect_time_ms);
	json.field("mean_kbps", mean_kbps());
	json.field("max_congestion", max_congestion);
	json.field("server", server);
	json.field("local_server", local_server);
	json.field("local_server_name", local_server_name);
	json.field("encoder", encoder);
	json.key("video").begin_object();
	json.field("width", static_cast<int64_t>(width));
	json.field("height", static_cast<int64_t>(height));
	json.field("fps", static_cast<int64_t>(fps));
	json.field("bitrate_kbps", bitrate_kbps);
	json.end_object();
	json.field("tracks", tracks);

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
			json.field("first_timestamp_ms", static_cast<int64_t>(s.first_timestamp_ms));
			json.field("last_timestamp_ms", static_cast<int64_t>(s.last_timestamp_ms));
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

std::string StreamReport::summary() const
{
	std::ostringstream out;
	char line[256];
	out << (ok ? "stream ok" : "stream FAILED") << ": " << encoder << " "
	    << width << "x" << height << "@" << fps << " to " << server
	    << (local_server ? " (local " + local_server_name + ")" : "") << "\n";
	if (!failure.empty())
		out << "  failure:        " << failure << "\n";
	if (stop_code)
		out << "  stop code:      " << *stop_code << " (" << stop_code_name(*stop_code) << ")\n";
	if (!last_error.empty())
		out << "  last error:     " << last_error << "\n";
	if (output_stuck)
		out << "  the output did not stop; ending without shutting libobs down\n";
	if (!started)
		return out.str();
	std::snprintf(line, sizeof(line),
		      "  streamed:       %.1f s, %llu bytes, %.0f kbit/s mean, connect %d ms\n",
		      duration_s, static_cast<unsigned long long>(bytes_sent), mean_kbps(),
		      connect_time_ms);
	out << line;
	std::snprintf(line, sizeof(line),
		      "  video frames:   %lld sent, %lld dropped (%lld expected), max congestion %.2f\n",
		      static_cast<long long>(frames_sent), static_cast<long long>(frames_dropped),
		      static_cast<long long>(frames_expected), max_congestion);
	out << line;
	if (recording) {
		out << "  recording:      " << (recording->ok() ? "arrived and decodes" : "FAILED the check")
		    << "\n";
		for (const auto &s : recording->streams) {
			if (s.expect_video)
				std::snprintf(line, sizeof(line),
					      "    %s.flv: %d video frames (%d keyframes), %d decoded, "
					      "%d audio frames\n",
					      s.name.c_str(), s.video_frames, s.keyframes, s.frames_decoded,
					      s.audio_frames);
			else
				std::snprintf(line, sizeof(line), "    %s.flv: %d audio frames\n",
					      s.name.c_str(), s.audio_frames);
			out << line;
			for (const auto &p : s.problems)
				out << "      problem: " << p << "\n";
		}
	}
	return out.str();
}

} // namespace quarn::stream
