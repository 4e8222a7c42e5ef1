// An asynchronous libobs source that plays the streamer's input (see
// media_input.h): its pictures, and its sound when it has any, at the pace
// of their media times.
#pragma once

#include "media_input.h"

#include <memory>
#include <string>

namespace quarn::stream {

inline constexpr const char *kMediaFileSourceId = "quarn_stream_media_file";

// Registers the source type (after obs_startup).
void register_media_file_source();

// Hands the input the next source created will play (opened before libobs
// starts, so that a bad input is refused early and standard input is read
// only once). A source created without one opens its setting "path".
void provide_media_input(std::unique_ptr<MediaInput> input);

// How the playing ended: set once an input that does not loop ended, or
// when reading failed. The streamer ends its run then.
struct MediaInputEnd {
	bool ended = false;
	std::string error; // empty: the input ended normally
	double media_time_s = 0;
};
MediaInputEnd media_input_end();

} // namespace quarn::stream
