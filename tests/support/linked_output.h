// The stream output's callbacks from the objects linked into this program,
// registered with libobs under an id of the caller's: the program can then
// call the packet intake (rtmp_stream_encoded_packet) and read the record
// of an output it made, which the loaded module's copy would not share.
#pragma once

#include <obs.h>

#include "rtmp_stream_output.h"

namespace quarn::test {

// `video_codecs` as libobs lists them ("hevc", "h264;hevc"). With
// `with_audio` false the output is one of video alone: libobs starts it
// without an audio encoder, so no audio packet ever reaches it.
inline void register_linked_output(const char *id, const char *name,
				   const char *video_codecs = "hevc", bool with_audio = true)
{
	// libobs keeps the pointers: one record per program is enough.
	static struct obs_output_info info = {};
	static const char *display_name = nullptr;
	display_name = name;
	info.id = id;
	info.flags = (with_audio ? OBS_OUTPUT_AV | OBS_OUTPUT_MULTI_TRACK : OBS_OUTPUT_VIDEO) |
		     OBS_OUTPUT_ENCODED | OBS_OUTPUT_SERVICE;
	info.get_name = [](void *) -> const char * { return display_name; };
	info.create = rtmp_stream_create;
	info.destroy = rtmp_stream_destroy;
	info.start = rtmp_stream_start;
	info.stop = rtmp_stream_stop;
	info.encoded_packet = rtmp_stream_encoded_packet;
	info.get_defaults = rtmp_stream_defaults;
	info.get_total_bytes = rtmp_stream_total_bytes;
	info.get_dropped_frames = rtmp_stream_dropped_frames;
	info.get_congestion = rtmp_stream_congestion;
	info.get_connect_time_ms = rtmp_stream_connect_time;
	info.encoded_video_codecs = video_codecs;
	info.encoded_audio_codecs = "aac";
	obs_register_output(&info);
}

// The record behind an output made under that id.
inline rtmp_stream_output *linked_record(obs_output_t *output)
{
	return static_cast<rtmp_stream_output *>(obs_obj_get_data(output));
}

} // namespace quarn::test
