// An asynchronous libobs video source that plays the video of a media file
// in a loop, decoded with libavformat/libavcodec and scaled to the canvas.
#pragma once

#include <string>

namespace quarn::stream {

inline constexpr const char *kMediaFileSourceId = "quarn_stream_media_file";

// Registers the source type (after obs_startup). Its setting "path" names
// the file.
void register_media_file_source();

// Opens the file and its first video frame the way the source will, so that
// a bad --input is reported before libobs starts. Answers "" or why not.
std::string probe_media_file(const std::string &path);

} // namespace quarn::stream
