// The streamer's input: the video, and the sound when there is any, of a
// file or of standard input, decoded with libavformat/libavcodec, each
// piece stamped with its media time: pictures as the decoder gave them
// (PictureConverter puts them into a frame of the canvas's size and
// format), sound converted for libobs (48 kHz stereo float samples). A file
// that can be read again from its start plays in a loop, with times that
// keep growing; standard input (a pipe) plays once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct SwrContext;

namespace quarn::stream {

struct MediaInputConfig {
	std::string path;   // "-": standard input
	std::string format; // libavformat demuxer name; empty: probed
	std::vector<std::pair<std::string, std::string>> options;
	// The canvas: raw video without options of its own is taken as I420
	// frames of this size and rate.
	uint32_t width = 320, height = 240, fps = 30;
};

// The canvas's sound: what audio pieces are converted to.
inline constexpr int kMediaSampleRate = 48000;
inline constexpr int kMediaChannels = 2;

struct MediaPiece {
	enum class Kind {
		Video,
		Audio
	} kind = Kind::Video;
	double time_s = 0; // media time, from 0 at the input's start
	// Video: the decoded picture.
	std::shared_ptr<const AVFrame> picture;
	// Audio: one float plane per channel of `samples` samples.
	std::vector<uint8_t> planes[kMediaChannels];
	uint32_t samples = 0;
};

class MediaInput {
public:
	// Opens the input and decodes up to its first picture, so that a bad
	// input is found before anything starts. Null with `error` set when it
	// cannot be read.
	static std::unique_ptr<MediaInput> open(const MediaInputConfig &config, std::string *error);
	~MediaInput();

	MediaInput(const MediaInput &) = delete;
	MediaInput &operator=(const MediaInput &) = delete;

	bool has_audio() const { return m_audio_stream >= 0; }
	bool loops() const { return m_loops; }
	// "matroska: video ffv1 160x120, audio flac 44100 Hz" and the like.
	const std::string &description() const { return m_description; }
	const MediaInputConfig &config() const { return m_config; }

	// The next piece in media-time order of the file. False at the end of
	// an input that does not loop (`error` empty) or when reading failed
	// (`error` set).
	bool next(MediaPiece *piece, std::string *error);

private:
	MediaInput() = default;
	std::string open_streams();
	bool fill(std::string *error);
	bool restart(std::string *error);
	bool receive(int stream, std::string *error);
	bool take_picture(AVFrame *frame);
	bool convert_audio(const AVFrame *frame, std::string *error);
	double media_time(int stream, const AVFrame *frame);

	MediaInputConfig m_config;
	AVFormatContext *m_format = nullptr;
	AVPacket *m_packet = nullptr;
	AVFrame *m_frame = nullptr;
	int m_video_stream = -1, m_audio_stream = -1;
	AVCodecContext *m_video = nullptr, *m_audio = nullptr;
	SwrContext *m_resampler = nullptr;
	bool m_loops = false;
	bool m_at_end = false; // demuxer at its end, decoders drained
	std::string m_description;

	std::deque<MediaPiece> m_ready;
	// The loop's time line: media time = offset + (stamp - first stamp).
	double m_loop_offset = 0;
	double m_loop_first = -1;
	double m_last_video = -1, m_video_frame_s = 1.0 / 30;
	double m_last_audio_end = 0;
	int64_t m_loop_pictures = 0;
	// Audio times count samples from the loop's first audio stamp.
	double m_audio_start = -1;
	int64_t m_audio_samples = 0;
};

} // namespace quarn::stream
