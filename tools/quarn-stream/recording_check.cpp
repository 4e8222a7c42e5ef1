/*
 * Reads an FLV recording back and checks that sequence headers precede frames, that the packaging
 * is the expected one, that timestamps do not run backwards and that the video decodes to one
 * picture per frame. One pass over the tags sends audio and video down separate branches; a bad
 * tag is noted and skipped, and the pass goes on. Findings reach the result through ProblemList,
 * which thins repeats. When sync marks are wanted, decoded luma and the sound of track 0 feed one
 * SyncMarks, whose result is taken after the video decoder is flushed.
 */
#include "recording_check.h"

#include "tools/support/aac_decoder.h"
#include "tools/support/flv_reader.h"
#include "tools/support/hevc_decoder.h"
#include "tools/support/hvcc.h"

#include <map>
#include <memory>
#include <stdexcept>

namespace quarn::stream {
namespace {

constexpr uint8_t kHevcCodecId = 12;
constexpr uint8_t kAacSoundFormat = 10;
// Enhanced RTMP audio: the extended header, and its multitrack packet type.
constexpr uint8_t kExHeaderSoundFormat = 9;
constexpr uint8_t kMultitrackPacketType = 5;
// A recording that breaks a rule on every tag would list thousands of
// lines; a few of each kind tell the story.
constexpr int kProblemsPerKind = 3;

// Writes straight into the caller's vector, which must outlive it. Kinds are told apart by their
// exact text, so anything that varies, such as a tag's position, belongs in the detail.
class ProblemList {
public:
	explicit ProblemList(std::vector<std::string> &out) : m_out(out) {}

	void add(const std::string &kind, const std::string &detail)
	{
		for (auto &[k, count] : m_counts) {
			if (k == kind) {
				// Counting goes on past the limit because finish() needs the total: five problems
				// of one kind give three lines and then "2 more".
				if (++count <= kProblemsPerKind)
					m_out.push_back(kind + ": " + detail);
				return;
			}
		}
		m_counts.emplace_back(kind, 1);
		m_out.push_back(kind + ": " + detail);
	}

	// Appends "(N more)" lines for the kinds that were cut short.
	void finish()
	{
		for (auto &[kind, count] : m_counts) {
			if (count > kProblemsPerKind)
				m_out.push_back(kind + ": " +
						std::to_string(count - kProblemsPerKind) + " more");
		}
	}

private:
	std::vector<std::string> &m_out;
	std::vector<std::pair<std::string, int>> m_counts;
};

std::string tag_where(size_t index, const support::FlvTag &tag)
{
	return "tag " + std::to_string(index) + " at " + std::to_string(tag.timestamp) + " ms";
}

} // namespace

bool RecordingCheck::ok() const
{
	// No streams at all is a failure, since the loop below would otherwise pass an empty check.
	if (streams.empty())
		return false;
	for (const auto &stream : streams) {
		if (!stream.ok())
			return false;
	}
	return true;
}

StreamRecordingCheck check_stream_recording(const std::filesystem::path &file,
					    const std::string &name, bool expect_video,
					    VideoPackaging packaging, bool sync_marks)
{
	// Only this value selects the enhanced rules; automatic is checked like codec12, so enhanced
	// tags are reported under it.
	const bool enhanced = packaging == VideoPackaging::enhanced;
	StreamRecordingCheck check;
	check.name = name;
	check.expect_video = expect_video;

	std::error_code ec;
	// The overload with an error code does not throw; a path that cannot be examined is reported
	// as missing.
	if (!std::filesystem::exists(file, ec)) {
		check.problems.push_back("no recording: " + file.filename().string() +
					 " is missing");
		return check;
	}
	check.found = true;

	ProblemList problems(check.problems);
	support::FlvFile flv = support::read_flv_file(file);
	for (const std::string &error : flv.errors)
		problems.add("bad FLV", error);
	if (flv.truncated)
		problems.add("bad FLV", "the file ends inside a tag");

	std::unique_ptr<support::HevcDecoder> decoder;
	std::unique_ptr<support::AacDecoder> sound;
	SyncMarks marks;
	std::vector<float> samples;
	bool seen_video_frame = false;
	bool seen_timestamp = false;
	uint32_t last_video_dts = 0;
	// Per audio track (track 0 alone without multitrack): its sequence
	// header came, and the time of its last frame.
	struct AudioTrackState {
		bool header = false;
		bool seen = false;
		uint32_t last_ts = 0;
	};
	std::map<int, AudioTrackState> audio_tracks;

	for (size_t i = 0; i < flv.tags.size(); i++) {
		const support::FlvTag &tag = flv.tags[i];
		// Script data is passed over before the first timestamp is taken, so the times span audio
		// and video only.
		if (!tag.is_audio() && !tag.is_video())
			continue;
		if (!seen_timestamp)
			check.first_timestamp_ms = tag.timestamp;
		seen_timestamp = true;
		if (tag.timestamp > check.last_timestamp_ms)
			check.last_timestamp_ms = tag.timestamp;

		if (tag.is_audio()) {
			check.audio_tags++;
			auto header = support::parse_audio_header(tag);
			if (!header) {
				problems.add("bad audio tag", tag_where(i, tag) + " is too short");
				continue;
			}
			int track = 0;
			int packet_type = header->aac_packet_type;
			if (header->sound_format == kExHeaderSoundFormat) {
				// Enhanced RTMP multitrack: one track per message.
				const auto &b = tag.body;
				// Seven bytes come before the AAC data: sound format and multitrack type, then
				// track layout and packet type, four of FourCC and the track id. For example 0x95
				// 0x01 "mp4a" 0x02 is a frame (packet type 1) of track 2. A non-zero high half in
				// the second byte means another layout than one track, which is refused.
				if (b.size() < 7 || (b[0] & 0x0F) != kMultitrackPacketType ||
				    (b[1] >> 4) != 0 || std::string(b.begin() + 2, b.begin() + 6) != "mp4a") {
					problems.add("not a multitrack AAC message", tag_where(i, tag));
					continue;
				}
				track = b[6];
				packet_type = b[1] & 0x0F;
				check.multitrack_audio = true;
			} else if (header->sound_format != kAacSoundFormat) {
				problems.add("not AAC",
					     tag_where(i, tag) + " has sound format " +
						     std::to_string(header->sound_format));
				continue;
			}
			// Creates the entry on first sight, so a track counts in audio_track_count even if it
			// only ever sends a header or only frames.
			AudioTrackState &state = audio_tracks[track];
			// Multitrack messages carry the AAC bytes after their track id.
			const size_t payload = header->sound_format == kExHeaderSoundFormat
						       ? 7
						       : header->payload_offset;
			const uint8_t *aac = tag.body.data() + payload;
			const size_t aac_size = tag.body.size() - payload;
			if (packet_type == 0) {
				check.audio_headers++;
				state.header = true;
				// Only track 0 is measured. If the decoder cannot be built, sound stays null and a
				// later header of that track gets another try.
				if (sync_marks && track == 0 && !sound) {
					try {
						sound = std::make_unique<support::AacDecoder>(
							std::vector<uint8_t>(aac, aac + aac_size));
					} catch (const std::exception &) {
						// Unmeasured; the frames are checked all the same.
					}
				}
				continue;
			}
			check.audio_frames++;
			if (track == 0) {
				check.last_audio_ms = tag.timestamp;
				if (sound && sound->decode(aac, aac_size, &samples))
					marks.sound(tag.timestamp, samples, sound->sample_rate());
			}
			if (!state.header)
				problems.add("audio before its sequence header",
					     tag_where(i, tag) + " (track " + std::to_string(track) +
						     ")");
			// Compared within one track, because interleaved tracks may lag each other. Equal
			// times pass.
			if (state.seen && tag.timestamp < state.last_ts)
				problems.add("audio time goes backwards",
					     tag_where(i, tag) + " after " +
						     std::to_string(state.last_ts) + " ms");
			state.seen = true;
			// Stored even after a step back, so each one is reported once: 100, 40, 60 ms gives a
			// single problem, at 40.
			state.last_ts = tag.timestamp;
			continue;
		}

		check.video_tags++;
		if (!expect_video) {
			problems.add("video in an audio-only stream", tag_where(i, tag));
			continue;
		}
		auto header = support::parse_video_header(tag);
		if (!header) {
			problems.add("bad video tag", tag_where(i, tag) + " is too short");
			continue;
		}
		if (enhanced && (!header->enhanced || header->fourcc != support::kFourCcHvc1)) {
			problems.add("not enhanced HEVC",
				     tag_where(i, tag) +
					     (header->enhanced
						      ? " has another FourCC"
						      : " has codec id " +
								std::to_string(header->codec_id)));
			continue;
		}
		if (!enhanced && header->codec_id != kHevcCodecId) {
			problems.add("not HEVC",
				     tag_where(i, tag) +
					     (header->enhanced
						      ? " is an enhanced tag"
						      : " has codec id " +
								std::to_string(header->codec_id)));
			continue;
		}
		const uint8_t *payload = tag.body.data() + header->payload_offset;
		size_t payload_size = tag.body.size() - header->payload_offset;

		if (header->packet_type == 0) {
			// Counted before the header is parsed. After an unusable header the frames are thus
			// not also reported as coming before it; they go undecoded, and the decoding totals at
			// the end are skipped if no decoder was ever made.
			check.video_headers++;
			// Enhanced: the parameter sets come out of the record.
			std::vector<uint8_t> parameter_sets(payload, payload + payload_size);
			if (enhanced) {
				std::string error;
				auto record = support::parse_hvcc(parameter_sets, &error);
				if (!record) {
					problems.add("bad decoder configuration record",
						     tag_where(i, tag) + ": " + error);
					continue;
				}
				parameter_sets = support::hvcc_to_annexb(*record);
			}
			if (!decoder) {
				try {
					decoder = std::make_unique<support::HevcDecoder>(
						parameter_sets, false);
					if (sync_marks)
						decoder->watch_luma([&marks](const uint8_t *y, int linesize,
									     int width, int height,
									     int64_t pts) {
							// The pts is the one given to decode(), in milliseconds, so picture
							// marks share a time base with the sound marks, which use the tag's
							// timestamp.
							marks.picture(static_cast<double>(pts), y,
								      linesize, width, height);
						});
				} catch (const std::exception &e) {
					problems.add("no decoder", e.what());
				}
			} else {
				// A repeated header carries the parameter sets in-band.
				decoder->decode(parameter_sets, tag.timestamp, tag.timestamp);
			}
			continue;
		}
		if (header->packet_type != 1)
			continue; // end of sequence

		check.video_frames++;
		if (header->frame_type == 1)
			check.keyframes++;
		// The frame is already in video_frames but never reaches a decoder, so if a header follows
		// later, it also shows up among the frames lost in decoding.
		if (check.video_headers == 0) {
			problems.add("video before its sequence header", tag_where(i, tag));
			continue;
		}
		if (!seen_video_frame && header->frame_type != 1)
			problems.add("first frame is no keyframe", tag_where(i, tag));
		// FLV timestamps are decode times and must not fall even when pictures are shown in
		// another order; equal ones pass.
		if (seen_video_frame && tag.timestamp < last_video_dts)
			problems.add("video decode time goes backwards",
				     tag_where(i, tag) + " after " +
					     std::to_string(last_video_dts) + " ms");
		seen_video_frame = true;
		last_video_dts = tag.timestamp;
		check.last_video_ms = tag.timestamp;

		std::vector<uint8_t> frame(payload, payload + payload_size);
		if (enhanced) {
			auto annexb = support::length_prefixed_to_annexb(payload, payload_size);
			if (!annexb) {
				problems.add("bad length-prefixed frame",
					     tag_where(i, tag) + ": a unit runs past the tag");
				continue;
			}
			frame = std::move(*annexb);
		}
		if (decoder) {
			int64_t dts = tag.timestamp;
			// The composition time is the offset from decode to presentation: a tag at 100 ms with
			// an offset of 66 is shown at 166 ms.
			if (!decoder->decode(frame, dts + header->composition_time, dts))
				problems.add("frame does not decode",
					     tag_where(i, tag) + ": " + decoder->last_error());
		}
	}

	if (decoder) {
		// The decoder may still hold pictures back for reordering, so it has to be flushed before
		// the counts are compared, or the last ones would seem lost.
		decoder->flush();
		check.frames_decoded = decoder->frames_decoded();
		check.decode_errors = decoder->errors();
		if (check.frames_decoded != check.video_frames)
			problems.add("frames lost in decoding",
				     std::to_string(check.video_frames) + " frames gave " +
					     std::to_string(check.frames_decoded) + " pictures");
		if (check.decode_errors > 0)
			problems.add("decoder errors",
				     std::to_string(check.decode_errors) +
					     ", the last: " + decoder->last_error());
	}

	if (sync_marks)
		check.sync = marks.result();

	if (expect_video && check.video_frames == 0)
		problems.add("no video", "the recording holds no video frame");
	// Sound is required of every stream, whereas missing video matters only where video is
	// expected.
	if (check.audio_frames == 0)
		problems.add("no audio", "the recording holds no audio frame");
	check.audio_track_count = static_cast<int>(audio_tracks.size());
	// Has to come after the last add(), as the totals it writes are final.
	problems.finish();
	return check;
}

RecordingCheck
check_recordings(const std::vector<std::pair<std::string, std::filesystem::path>> &streams,
		 VideoPackaging packaging, bool sync_marks)
{
	RecordingCheck result;
	// The first entry is taken as the main stream, the one with video and sync marks; the others
	// must be audio only, so the caller's order matters.
	for (size_t i = 0; i < streams.size(); i++)
		result.streams.push_back(check_stream_recording(streams[i].second, streams[i].first,
								i == 0, packaging,
								sync_marks && i == 0));
	return result;
}

} // namespace quarn::stream
