/*
 * Demuxes and decodes one input with FFmpeg's libraries into a queue of timed picture and sound
 * pieces. Opening sets up the demuxer and decoders and reads ahead to the first picture; after
 * that, next hands out the queue's front and calls fill, one packet at a time, whenever the queue
 * is empty. fill sends the packet to its decoder, and receive turns the resulting frames into
 * pieces through take_picture or convert_audio. Both streams share the loop's offset and first
 * stamp, which restart resets so that times run on when a seekable input begins again.
 */
#include "media_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace quarn::stream {
namespace {

std::string av_error_text(int code)
{
	char text[AV_ERROR_MAX_STRING_SIZE] = {};
	av_strerror(code, text, sizeof(text));
	return text;
}

bool has_option(const MediaInputConfig &c, const char *key)
{
	return std::any_of(c.options.begin(), c.options.end(),
			   [&](const auto &o) { return o.first == key; });
}

// A piece of bounded size: reading gives up on an input that produces no
// picture and no sound at all in this many packets.
constexpr int kMaxPacketsWithoutPiece = 100000;

} // namespace

std::unique_ptr<MediaInput> MediaInput::open(const MediaInputConfig &config, std::string *error)
{
	// Owned from here on, so every early return releases through the destructor whatever
	// open_streams had set up.
	std::unique_ptr<MediaInput> input(new MediaInput);
	input->m_config = config;
	*error = input->open_streams();
	if (!error->empty())
		return nullptr;
	// Up to the first picture: an input that never gives one is refused.
	for (int i = 0; i < kMaxPacketsWithoutPiece; i++) {
		// Only looks, without removing: the pieces read so far, sound before the first picture
		// included, stay queued for next.
		auto picture = std::find_if(
			input->m_ready.begin(), input->m_ready.end(),
			[](const MediaPiece &p) { return p.kind == MediaPiece::Kind::Video; });
		if (picture != input->m_ready.end()) {
			auto format = static_cast<AVPixelFormat>(picture->picture->format);
			if (!sws_isSupportedInput(format)) {
				const char *name = av_get_pix_fmt_name(format);
				*error = std::string("cannot convert its pixel format ") +
					 (name ? name : "(unknown)");
				return nullptr;
			}
			return input;
		}
		// Tested after the search, because the call of fill that sets m_at_end may also have
		// queued the last pictures from the decoder.
		if (input->m_at_end) {
			*error = "it holds no decodable video frame";
			return nullptr;
		}
		if (!input->fill(error))
			return nullptr;
	}
	*error = "no video frame within its first packets";
	return nullptr;
}

std::string MediaInput::open_streams()
{
	const MediaInputConfig &c = m_config;
	const AVInputFormat *format = nullptr;
	// Without a name the format stays null and libavformat probes the input for it.
	if (!c.format.empty()) {
		format = av_find_input_format(c.format.c_str());
		if (!format)
			return "libavformat knows no format '" + c.format + "'";
	}
	AVDictionary *options = nullptr;
	for (const auto &[key, value] : c.options)
		av_dict_set(&options, key.c_str(), value.c_str(), 0);
	if (c.format == "rawvideo") {
		// Raw frames carry no size, layout or rate: the canvas's unless
		// given.
		if (!has_option(c, "video_size"))
			av_dict_set(
				&options, "video_size",
				(std::to_string(c.width) + "x" + std::to_string(c.height)).c_str(),
				0);
		if (!has_option(c, "pixel_format"))
			av_dict_set(&options, "pixel_format", "yuv420p", 0);
		if (!has_option(c, "framerate"))
			av_dict_set(&options, "framerate", std::to_string(c.fps).c_str(), 0);
	}
	const std::string url = c.path == "-" ? "pipe:0" : c.path;
	int rc = avformat_open_input(&m_format, url.c_str(), format, &options);
	std::string unused;
	// avformat_open_input leaves in the dictionary the options that nothing consumed. Their names
	// are collected before the dictionary is freed, but a failed open is reported first.
	for (const AVDictionaryEntry *e = nullptr;
	     (e = av_dict_get(options, "", e, AV_DICT_IGNORE_SUFFIX));)
		unused += (unused.empty() ? "" : ", ") + std::string(e->key);
	av_dict_free(&options);
	if (rc < 0)
		return "cannot open: " + av_error_text(rc);
	if (!unused.empty())
		return "the format takes no option " + unused;
	rc = avformat_find_stream_info(m_format, nullptr);
	if (rc < 0)
		return "cannot read the stream info: " + av_error_text(rc);

	auto open_decoder = [&](int stream, AVCodecContext **ctx) -> std::string {
		AVStream *s = m_format->streams[stream];
		const AVCodec *codec = avcodec_find_decoder(s->codecpar->codec_id);
		if (!codec)
			return "libavcodec has no decoder for its " +
			       std::string(avcodec_get_name(s->codecpar->codec_id));
		*ctx = avcodec_alloc_context3(codec);
		if (!*ctx)
			return "out of memory";
		avcodec_parameters_to_context(*ctx, s->codecpar);
		(*ctx)->pkt_timebase = s->time_base;
		int r = avcodec_open2(*ctx, codec, nullptr);
		return r < 0 ? "cannot open the decoder: " + av_error_text(r) : "";
	};

	m_video_stream = av_find_best_stream(m_format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
	if (m_video_stream < 0)
		return "no video stream";
	if (std::string why = open_decoder(m_video_stream, &m_video); !why.empty())
		return why;
	AVStream *video = m_format->streams[m_video_stream];
	// The average rate is preferred, the other is the fallback. A rate of 25/1 gives 0.04 s per
	// picture; if neither is usable, m_video_frame_s keeps its initial value.
	AVRational rate = video->avg_frame_rate.num ? video->avg_frame_rate : video->r_frame_rate;
	if (rate.num > 0 && rate.den > 0)
		m_video_frame_s = av_q2d(av_inv_q(rate));

	// Sound that cannot be decoded is left out (the tone plays instead)
	// rather than refusing a picture that can.
	int audio =
		av_find_best_stream(m_format, AVMEDIA_TYPE_AUDIO, -1, m_video_stream, nullptr, 0);
	// The reason for a failure is dropped here. Freeing the context also sets m_audio back to
	// null, which restart relies on to know whether there is a sound decoder to flush.
	if (audio >= 0 && open_decoder(audio, &m_audio).empty())
		m_audio_stream = audio;
	else
		avcodec_free_context(&m_audio);

	// Looping needs a seek back to the start, so standard input and anything without seekable byte
	// access plays once.
	m_loops = c.path != "-" && m_format->pb && (m_format->pb->seekable & AVIO_SEEKABLE_NORMAL);
	m_packet = av_packet_alloc();
	m_frame = av_frame_alloc();
	if (!m_packet || !m_frame)
		return "out of memory";

	m_description = std::string(m_format->iformat->name) + ": video " +
			avcodec_get_name(video->codecpar->codec_id) + " " +
			std::to_string(video->codecpar->width) + "x" +
			std::to_string(video->codecpar->height);
	if (m_audio_stream >= 0) {
		const AVCodecParameters *a = m_format->streams[m_audio_stream]->codecpar;
		m_description += std::string(", audio ") + avcodec_get_name(a->codec_id) + " " +
				 std::to_string(a->sample_rate) + " Hz";
	}
	return "";
}

// Each of these calls accepts a null pointer, so an input that failed halfway through opening can
// be destroyed too.
MediaInput::~MediaInput()
{
	swr_free(&m_resampler);
	av_frame_free(&m_frame);
	av_packet_free(&m_packet);
	avcodec_free_context(&m_video);
	avcodec_free_context(&m_audio);
	avformat_close_input(&m_format);
}

// Turns a frame's stamp into seconds on a timeline that runs on across loops, or gives -1 when it
// has no stamp. With m_loop_offset 20 and m_loop_first 10, a stamp of 10.5 s becomes 20.5 s.
// Pictures and sound subtract the same first stamp, which keeps their distance to each other.
double MediaInput::media_time(int stream, const AVFrame *frame)
{
	int64_t pts = frame->best_effort_timestamp;
	if (pts == AV_NOPTS_VALUE)
		return -1;
	double t = static_cast<double>(pts) * av_q2d(m_format->streams[stream]->time_base);
	if (m_loop_first < 0)
		m_loop_first = t;
	return m_loop_offset + (t - m_loop_first);
}

bool MediaInput::take_picture(AVFrame *frame)
{
	double t = media_time(m_video_stream, frame);
	// After a picture at 2.0 s with 0.04 s per frame, one without a stamp gets 2.04 s, and one
	// stamped 1.9 s is moved to 2.001 s.
	if (t < 0)
		t = m_last_video < 0 ? m_loop_offset : m_last_video + m_video_frame_s;
	// Pictures never go back in time, whatever the stamps say.
	if (m_last_video >= 0)
		t = std::max(t, m_last_video + 0.001);
	m_last_video = t;
	m_loop_pictures++;

	// The decoder's picture itself (a reference into its pool): whoever
	// shows it converts it once, into the frame it fills.
	AVFrame *picture = av_frame_alloc();
	if (!picture)
		return false;
	// Moves the reference without copying pixels and leaves the frame blank, ready for the
	// decoder's next output.
	av_frame_move_ref(picture, frame);
	MediaPiece piece;
	piece.kind = MediaPiece::Kind::Video;
	piece.time_s = t;
	piece.picture.reset(picture, [](const AVFrame *f) {
		AVFrame *owned = const_cast<AVFrame *>(f);
		av_frame_free(&owned);
	});
	m_ready.push_back(std::move(piece));
	return true;
}

bool MediaInput::convert_audio(const AVFrame *frame, std::string *error)
{
	// Made from the first decoded frame, whose layout, sample format and rate it takes as its
	// input, and then kept across loops.
	if (!m_resampler) {
		AVChannelLayout out_layout;
		av_channel_layout_default(&out_layout, kMediaChannels);
		// av_channel_layout_copy frees what the destination holds first:
		// it must start as an empty layout, not stack garbage.
		AVChannelLayout in_layout{};
		// A frame that names no channels gets the default layout for the decoder's count, or
		// stereo if that is unknown as well.
		if (frame->ch_layout.nb_channels > 0)
			av_channel_layout_copy(&in_layout, &frame->ch_layout);
		else
			av_channel_layout_default(&in_layout,
						  m_audio->ch_layout.nb_channels
							  ? m_audio->ch_layout.nb_channels
							  : 2);
		int rc = swr_alloc_set_opts2(
			&m_resampler, &out_layout, AV_SAMPLE_FMT_FLTP, kMediaSampleRate, &in_layout,
			static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
		av_channel_layout_uninit(&in_layout);
		if (rc < 0 || swr_init(m_resampler) < 0) {
			swr_free(&m_resampler);
			*error = "cannot convert its sound";
			return false;
		}
	}
	// An upper bound that includes samples the resampler still holds. The planes are sized for it
	// and cut to the real count after the conversion.
	int most = swr_get_out_samples(m_resampler, frame->nb_samples);
	if (most <= 0)
		return true;
	MediaPiece piece;
	piece.kind = MediaPiece::Kind::Audio;
	uint8_t *out[kMediaChannels];
	for (int ch = 0; ch < kMediaChannels; ch++) {
		piece.planes[ch].resize(static_cast<size_t>(most) * sizeof(float));
		out[ch] = piece.planes[ch].data();
	}
	int got =
		swr_convert(m_resampler, out, most,
			    const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples);
	if (got < 0) {
		*error = "converting its sound failed: " + av_error_text(got);
		return false;
	}
	// The resampler may keep all of the input for a later call; that is no error, and no empty
	// piece is queued.
	if (got == 0)
		return true;
	for (int ch = 0; ch < kMediaChannels; ch++)
		piece.planes[ch].resize(static_cast<size_t>(got) * sizeof(float));
	piece.samples = static_cast<uint32_t>(got);

	// Sound is continuous: times count the samples from the loop's first
	// stamp, so that rounded stamps never open gaps or overlaps.
	if (m_audio_start < 0) {
		double t = media_time(m_audio_stream, frame);
		m_audio_start = t < 0 ? m_loop_offset : t;
		m_audio_samples = 0;
	}
	// With a start of 3.0 s and half of kMediaSampleRate already counted, the piece begins at 3.5
	// s.
	piece.time_s = m_audio_start + static_cast<double>(m_audio_samples) / kMediaSampleRate;
	m_audio_samples += got;
	// Kept for restart, which must not begin the next loop before this sound is over.
	m_last_audio_end = piece.time_s + static_cast<double>(got) / kMediaSampleRate;
	m_ready.push_back(std::move(piece));
	return true;
}

// Takes out every frame the decoder has ready, as one packet may yield none or several. Needing
// more input and being fully drained both count as success; only a real decoding or conversion
// failure returns false.
bool MediaInput::receive(int stream, std::string *error)
{
	AVCodecContext *ctx = stream == m_video_stream ? m_video : m_audio;
	for (;;) {
		int rc = avcodec_receive_frame(ctx, m_frame);
		if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
			return true;
		if (rc < 0) {
			*error = "decoding failed: " + av_error_text(rc);
			return false;
		}
		bool ok = true;
		if (stream == m_video_stream) {
			if (!take_picture(m_frame)) {
				*error = "out of memory";
				ok = false;
			}
		} else {
			ok = convert_audio(m_frame, error);
		}
		av_frame_unref(m_frame);
		if (!ok)
			return false;
	}
}

// Reads one packet (or, at the end, drains the decoders) into m_ready.
bool MediaInput::fill(std::string *error)
{
	int rc = av_read_frame(m_format, m_packet);
	// Some demuxers report another error at the end of the data, so an exhausted byte stream
	// counts as the end too.
	if (rc == AVERROR_EOF || (rc < 0 && m_format->pb && avio_feof(m_format->pb))) {
		for (int stream : {m_video_stream, m_audio_stream}) {
			if (stream < 0)
				continue;
			// A null packet makes the decoder release the frames it held back for reordering. It
			// then takes no further packets until restart flushes it.
			avcodec_send_packet(stream == m_video_stream ? m_video : m_audio, nullptr);
			if (!receive(stream, error))
				return false;
		}
		m_at_end = true;
		return true;
	}
	if (rc < 0) {
		*error = "reading failed: " + av_error_text(rc);
		return false;
	}
	int stream = m_packet->stream_index;
	bool ours = stream == m_video_stream || stream == m_audio_stream;
	if (ours) {
		rc = avcodec_send_packet(stream == m_video_stream ? m_video : m_audio, m_packet);
		// A damaged packet is skipped, as players do.
		if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA) {
			av_packet_unref(m_packet);
			*error = "decoding failed: " + av_error_text(rc);
			return false;
		}
	}
	av_packet_unref(m_packet);
	// Packets of other streams are dropped and count as success. True therefore does not promise a
	// new piece, and callers have to check the queue again.
	return !ours || receive(stream, error);
}

bool MediaInput::restart(std::string *error)
{
	// Counts the pictures of the loop just finished; without one, looping would go on with nothing
	// to show.
	if (m_loop_pictures == 0) {
		*error = "it holds no decodable video frame";
		return false;
	}
	// The next loop begins where the longer stream ended. A last picture at 9.96 s lasting 0.04 s
	// ends at 10.00 s; if the sound ends at 10.02 s, the offset is 10.02.
	m_loop_offset = std::max(m_last_video + m_video_frame_s, m_last_audio_end);
	// Negative values make the next frames set new starting stamps. m_last_video is kept, so
	// pictures still only move forward over the seam.
	m_loop_first = -1;
	m_audio_start = -1;
	m_loop_pictures = 0;
	// If the video stream cannot seek to its stamp 0, the second attempt lets the demuxer choose
	// any position around the start.
	int rc = av_seek_frame(m_format, m_video_stream, 0, AVSEEK_FLAG_BACKWARD);
	if (rc < 0)
		rc = avformat_seek_file(m_format, -1, INT64_MIN, 0, INT64_MAX, 0);
	if (rc < 0) {
		*error = "cannot seek back to the start: " + av_error_text(rc);
		return false;
	}
	// Ends the drained state left by the null packets; without this the decoders would refuse the
	// packets of the new loop.
	avcodec_flush_buffers(m_video);
	if (m_audio)
		avcodec_flush_buffers(m_audio);
	m_at_end = false;
	return true;
}

// False with an empty error means that an input which does not loop has ended; false with text
// means a failure. The error is cleared first so that the two can be told apart.
bool MediaInput::next(MediaPiece *piece, std::string *error)
{
	error->clear();
	// The count starts anew with each call, so it limits the packets read in a row without a piece
	// and not the length of the input.
	for (int i = 0; m_ready.empty(); i++) {
		if (i >= kMaxPacketsWithoutPiece) {
			*error = "the input gives no pictures or sound";
			return false;
		}
		// Reached only with an empty queue, so the pieces from the final drain are handed out
		// before the input ends or loops.
		if (m_at_end) {
			if (!m_loops)
				return false;
			if (!restart(error))
				return false;
		}
		if (!fill(error))
			return false;
	}
	*piece = std::move(m_ready.front());
	m_ready.pop_front();
	return true;
}

} // namespace quarn::stream
