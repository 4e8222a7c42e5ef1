// Checks what a server recorded of a stream: one FLV file per published
// stream name, the first holding the video and the first audio track, each
// further one an audio track of its own.
#pragma once

#include "packaging.h"
#include "sync_check.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn::stream {

struct StreamRecordingCheck {
	std::string name;
	bool expect_video = false;
	bool found = false;

	int video_tags = 0;
	int video_headers = 0; // sequence headers (packet type 0)
	int video_frames = 0;  // coded frames (packet type 1)
	int keyframes = 0;
	int frames_decoded = 0; // pictures libavcodec's HEVC decoder gave back
	int decode_errors = 0;

	int audio_tags = 0;
	int audio_headers = 0;
	int audio_frames = 0;
	// The audio came as enhanced RTMP multitrack messages, and how many
	// tracks the recording held.
	bool multitrack_audio = false;
	int audio_track_count = 0;

	uint32_t first_timestamp_ms = 0;
	uint32_t last_timestamp_ms = 0;
	// The last coded frame's tag time of each kind (video: its decode time).
	uint32_t last_video_ms = 0;
	uint32_t last_audio_ms = 0;
	// With the test pattern and the tone: how far picture and sound lie
	// apart (sync_check.h); empty when not measured or nothing matched.
	std::optional<SyncCheck> sync;

	// Every rule the recording broke, in file order (a few per kind).
	std::vector<std::string> problems;

	bool ok() const { return found && problems.empty(); }
};

struct RecordingCheck {
	std::vector<StreamRecordingCheck> streams;
	bool ok() const;
};

// Checks one FLV file: it parses cleanly; audio is AAC with its sequence
// header before the first frame; with `expect_video`, every video tag is
// HEVC in the packaging's form (codec id 12 with Annex-B bytes, or enhanced
// with the FourCC hvc1, a decoder configuration record and length-prefixed
// frames), the sequence header comes before the first frame, the first
// frame is a keyframe, the frames' decode times never go backwards, and
// every frame decodes with libavcodec's HEVC decoder (parameter sets from
// the sequence header, the frames as Annex-B). Without `expect_video` a
// video tag is a problem. With `sync_marks` the pictures are read as the
// test pattern and the sound as the tone, and their sync marks lined up
// (the sync field).
StreamRecordingCheck check_stream_recording(const std::filesystem::path &file,
					    const std::string &name, bool expect_video,
					    VideoPackaging packaging = VideoPackaging::codec12,
					    bool sync_marks = false);

// Checks the recording of every stream, given as (name, file); the first
// stream carries the video.
RecordingCheck
check_recordings(const std::vector<std::pair<std::string, std::filesystem::path>> &streams,
		 VideoPackaging packaging = VideoPackaging::codec12, bool sync_marks = false);

} // namespace quarn::stream
