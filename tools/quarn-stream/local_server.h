// The server a run without --url streams to: nginx with its RTMP module,
// recording, for one audio track; the project's RTMP test server for more,
// because nginx answers every createStream of a connection with the same
// stream id and so records the extra tracks' audio into the first stream,
// and for enhanced packaging, whose video nginx's recorder does not keep.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "packaging.h"

namespace quarn::stream {

class LocalServer {
public:
	virtual ~LocalServer() = default;

	virtual std::string name() const = 0;
	virtual std::string url() const = 0;
	// Where the recordings are written, and the one of a stream name.
	virtual std::filesystem::path record_dir() const = 0;
	virtual std::filesystem::path recording(const std::string &stream) const = 0;
	// A clean stop: the recordings are complete afterwards. False when the
	// server had to be killed.
	virtual bool stop() = 0;
	// The server's process group (it leads one of its own), or -1.
	virtual pid_t process_group() const = 0;
};

// Starts the server for `tracks` audio tracks and the packaging on a free
// loopback port; throws std::runtime_error when it does not come up.
std::unique_ptr<LocalServer> start_local_server(int tracks, VideoPackaging packaging,
						AudioTracks audio_tracks = AudioTracks::streams);

} // namespace quarn::stream
