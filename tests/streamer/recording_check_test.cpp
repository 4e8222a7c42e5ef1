// The recording checker against FLV files written here by hand from the
// committed HEVC test stream: a sound recording passes with every frame
// decoded, and each broken rule is found and named.
#include <gtest/gtest.h>

#include <cstring>

#include "recording_check.h"
#include "tests/support/hevc_fixture.h"
#include "tests/support/hevc_nal.h"
#include "tests/support/ffmpeg_hvcc.h"
#include "tools/support/hvcc.h"
#include "tools/support/files.h"
#include "tools/support/temp_dir.h"

#include <functional>

using quarn::stream::check_recordings;
using quarn::stream::check_stream_recording;
using quarn::stream::VideoPackaging;
using quarn::support::HevcFixture;

namespace {

// Writes FLV recordings byte by byte from the HEVC test packets and checks what the recording
// checker says about them. A Recipe describes one recording; write_recording turns it and the
// shared packets into FLV tags through FlvBytes, whose methods append big-endian bytes and return
// the builder for chaining. The test class's check() writes the result to a temporary directory
// and runs the checker on it. The tests change a recipe, or the form asked for, and look for a
// fitting text among the problems. The packets are loaded once for the whole suite and only read
// after that.
struct FlvBytes {
	std::vector<uint8_t> v;

	FlvBytes &u8(uint32_t x)
	{
		v.push_back(static_cast<uint8_t>(x));
		return *this;
	}
	// u8 keeps only the low byte, so the shifts need no masks: 0x012345 goes out as 01 23 45, high
	// byte first.
	FlvBytes &u24(uint32_t x) { return u8(x >> 16).u8(x >> 8).u8(x); }
	FlvBytes &u32(uint32_t x) { return u8(x >> 24).u24(x); }
	FlvBytes &raw(const std::vector<uint8_t> &b)
	{
		v.insert(v.end(), b.begin(), b.end());
		return *this;
	}
	// Signature, version 1, flags 0x05 for audio plus video, header length 9, then the zero size
	// of the tag before the first. The flags stay the same when a recipe leaves out audio or
	// video.
	FlvBytes &header() { return raw({'F', 'L', 'V', 1, 0x05, 0, 0, 0, 9, 0, 0, 0, 0}); }
	FlvBytes &tag(uint8_t type, uint32_t ts, const std::vector<uint8_t> &body)
	{
		// FLV splits the timestamp: its low 24 bits come first and its top 8 bits follow in a byte
		// of their own, so 0x01000002 is written 00 00 02 01. The last three bytes are the stream
		// id, 0 in FLV.
		u8(type).u24(static_cast<uint32_t>(body.size()))
			.u24(ts & 0xFFFFFF)
			.u8(ts >> 24)
			.u24(0);
		raw(body);
		// Each tag is followed by its own size: 11 header bytes (1 + 3 + 3 + 1 + 3) plus the body.
		return u32(static_cast<uint32_t>(11 + body.size()));
	}
};

// The first byte holds the frame type in its high half (1 key, 2 inter) and the codec id in its
// low half: a codec id 12 keyframe starts with 0x1C. The composition time takes 24 bits, where a
// negative value keeps its two's complement form.
std::vector<uint8_t> video_body(bool key, uint8_t codec_id, uint8_t packet_type, int32_t cts,
				const std::vector<uint8_t> &payload)
{
	std::vector<uint8_t> body = {static_cast<uint8_t>((key ? 0x10 : 0x20) | codec_id),
				     packet_type, static_cast<uint8_t>(cts >> 16),
				     static_cast<uint8_t>(cts >> 8), static_cast<uint8_t>(cts)};
	body.insert(body.end(), payload.begin(), payload.end());
	return body;
}

// Enhanced RTMP: the extended header byte and the FourCC, then for coded
// frames with a composition time the 24-bit offset, then the payload.
std::vector<uint8_t> enhanced_body(bool key, uint8_t packet_type, int32_t cts,
				   const std::vector<uint8_t> &payload)
{
	// The top bit marks the enhanced form, and the low half then holds the packet type instead of
	// a codec id: the sequence header starts with 0x90, a keyframe of type 3 with 0x93.
	std::vector<uint8_t> body = {static_cast<uint8_t>(0x80 | (key ? 0x10 : 0x20) | packet_type),
				     'h', 'v', 'c', '1'};
	// Of the packet types used here (0, 1, 2 and 3) only type 1 carries the offset. Writing it for
	// another type would shift the payload by three bytes.
	if (packet_type == 1)
		body.insert(body.end(),
			    {static_cast<uint8_t>(cts >> 16), static_cast<uint8_t>(cts >> 8),
			     static_cast<uint8_t>(cts)});
	body.insert(body.end(), payload.begin(), payload.end());
	return body;
}

// Annex-B to 4-byte length-prefixed units.
std::vector<uint8_t> length_prefixed(const std::vector<uint8_t> &annexb)
{
	std::vector<uint8_t> out;
	for (const auto &nal : quarn::support::split_annexb(annexb.data(), annexb.size())) {
		// The length counts the unit alone, not its prefix: a 300-byte unit is preceded by 00 00
		// 01 2C.
		uint32_t n = static_cast<uint32_t>(nal.size);
		out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
				       static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
		out.insert(out.end(), nal.data, nal.data + nal.size);
	}
	return out;
}

// AAC: a sequence header (AudioSpecificConfig of 48 kHz stereo LC) and raw
// frames whose bytes the checker does not decode.
std::vector<uint8_t> aac_header()
{
	// The second byte is 0 for the sequence header and 1 for raw frames. 0x1190 reads as five bits
	// of object type 2 (LC), four bits of rate index 3 (48 kHz) and four bits of channel setup 2
	// (stereo).
	return {0xAF, 0x00, 0x11, 0x90};
}
std::vector<uint8_t> aac_frame()
{
	return {0xAF, 0x01, 0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
}

// How to write a recording; each field breaks one rule when changed.
struct Recipe {
	bool video = true;
	bool video_header = true;
	bool audio = true;
	bool audio_header = true;
	bool audio_header_late = false; // after the first audio frame
	bool header_after_first_frame = false;
	int skip_frames = 0;        // start this many packets in
	int avc_frame = -1;         // this frame goes out with codec id 7
	int garbled_frame = -1;     // its payload is not HEVC
	int earlier_frame = -1;     // stamped before the frame it follows
	bool truncate = false;      // the file ends inside a tag
	bool repeat_header = false; // a second sequence header mid-stream
	// Enhanced RTMP with this decoder configuration record (empty: codec
	// id 12); avc_frame then goes out as a codec id 12 frame.
	std::vector<uint8_t> enhanced_record;
	int overlong_unit_frame = -1; // a unit length runs past the tag
	bool sequence_end = false;
	// Enhanced RTMP multitrack audio with this many tracks (0: AAC tags);
	// that track gets no sequence header; the FourCC of every message.
	int multitrack_tracks = 0;
	int track_without_header = -1;
	const char *audio_fourcc = "mp4a";
};

// One AAC tag body (0xAF, packet type, data) as the recipe sends it: as
// it is, or as a OneTrack multitrack message of that track.
std::vector<uint8_t> audio_body(const Recipe &r, const std::vector<uint8_t> &aac, int track)
{
	if (!r.multitrack_tracks)
		return aac;
	std::vector<uint8_t> out(7 + aac.size() - 2);
	out[0] = 0x95;
	out[1] = aac[1];
	std::memcpy(out.data() + 2, r.audio_fourcc, 4);
	out[6] = static_cast<uint8_t>(track);
	std::copy(aac.begin() + 2, aac.end(), out.begin() + 7);
	return out;
}

std::vector<uint8_t> write_recording(const HevcFixture &fx, const Recipe &r)
{
	FlvBytes f;
	f.header();
	auto ms = [&](int64_t frames) {
		return static_cast<int32_t>(frames * 1000 * fx.fps_den / fx.fps_num);
	};
	const int64_t first_dts = fx.packets[static_cast<size_t>(r.skip_frames)].dts;

	const int audio_tracks = r.multitrack_tracks ? r.multitrack_tracks : 1;
	if (r.audio && r.audio_header && !r.audio_header_late)
		for (int track = 0; track < audio_tracks; track++)
			if (track != r.track_without_header)
				f.tag(8, 0, audio_body(r, aac_header(), track));
	const bool enhanced = !r.enhanced_record.empty();
	auto header_body = [&] {
		return enhanced ? enhanced_body(true, 0, 0, r.enhanced_record)
				: video_body(true, 12, 0, 0, fx.extradata);
	};
	if (r.video && r.video_header && !r.header_after_first_frame)
		f.tag(9, 0, header_body());

	uint32_t audio_ts = 0;
	bool audio_started = false;
	uint32_t last_ts = 0;
	for (size_t i = static_cast<size_t>(r.skip_frames); i < fx.packets.size(); i++) {
		const auto &p = fx.packets[i];
		int index = static_cast<int>(i) - r.skip_frames;
		uint32_t ts = static_cast<uint32_t>(ms(p.dts - first_dts));
		if (index == r.earlier_frame)
			ts = last_ts > 40 ? last_ts - 40 : 0;
		while (r.audio && audio_ts <= ts) {
			for (int track = 0; track < audio_tracks; track++)
				f.tag(8, audio_ts, audio_body(r, aac_frame(), track));
			if (!audio_started && r.audio_header_late)
				f.tag(8, audio_ts, aac_header());
			audio_started = true;
			audio_ts += 21;
		}
		if (!r.video)
			continue;
		std::vector<uint8_t> payload = p.data;
		if (index == r.garbled_frame)
			payload = {0, 0, 0, 1, 0x80, 0x01, 0xFF, 0xFF, 0xFF}; // forbidden bit set
		if (r.repeat_header && index == 60)
			f.tag(9, ts, header_body());
		int32_t cts = ms(p.pts - p.dts);
		if (enhanced && index != r.avc_frame) {
			std::vector<uint8_t> units = length_prefixed(payload);
			if (index == r.overlong_unit_frame)
				units[3] = static_cast<uint8_t>(units[3] + 1);
			f.tag(9, ts, enhanced_body(p.keyframe, cts ? 1 : 3, cts, units));
		} else {
			uint8_t codec = enhanced ? 12 : index == r.avc_frame ? 7 : 12;
			f.tag(9, ts, video_body(p.keyframe, codec, 1, cts, payload));
		}
		if (index == 0 && r.video_header && r.header_after_first_frame)
			f.tag(9, ts, header_body());
		last_ts = ts;
	}
	if (r.video && r.sequence_end)
		f.tag(9, last_ts, enhanced_body(true, 2, 0, {}));
	if (r.truncate)
		f.v.resize(f.v.size() - 7);
	return f.v;
}

bool names_problem(const quarn::stream::StreamRecordingCheck &result, const char *problem)
{
	for (const auto &p : result.problems)
		if (p.find(problem) != std::string::npos)
			return true;
	return false;
}

class RecordingCheckTest : public ::testing::Test {
protected:
	static void SetUpTestSuite() { fixture = new HevcFixture(HevcFixture::load()); }
	static void TearDownTestSuite() { delete fixture; }

	// Writes the recipe's recording and checks it under the name "stream". The defaults suit a
	// codec id 12 recording with video.
	quarn::stream::StreamRecordingCheck
	check(const Recipe &recipe, bool expect_video = true,
	      VideoPackaging packaging = VideoPackaging::codec12)
	{
		auto path = dir / "stream.flv";
		quarn::support::write_file(path, write_recording(*fixture, recipe));
		return check_stream_recording(path, "stream", expect_video, packaging);
	}

	// An enhanced recording's recipe; FFmpeg makes the record.
	Recipe enhanced()
	{
		// Made on the first call and kept for later tests. It holds the bytes themselves, so it
		// does not depend on the first test's temporary directory staying there.
		static std::vector<uint8_t> record = quarn::support::ffmpeg_hvcc(
			dir.path(), fixture->extradata, {fixture->packets[0].data});
		Recipe r;
		r.enhanced_record = record;
		r.sequence_end = true;
		return r;
	}

	static int keyframes()
	{
		int n = 0;
		for (const auto &p : fixture->packets)
			n += p.keyframe;
		return n;
	}

	static HevcFixture *fixture;
	quarn::support::TempDir dir{"quarn-reccheck"};
};

HevcFixture *RecordingCheckTest::fixture = nullptr;

TEST_F(RecordingCheckTest, SoundRecordingPassesWithEveryFrameDecoded)
{
	auto c = check({});
	EXPECT_TRUE(c.ok()) << ::testing::PrintToString(c.problems);
	const int frames = static_cast<int>(fixture->packets.size());
	EXPECT_EQ(c.video_frames, frames);
	EXPECT_EQ(c.frames_decoded, frames);
	EXPECT_EQ(c.decode_errors, 0);
	EXPECT_EQ(c.keyframes, keyframes());
	EXPECT_EQ(c.video_headers, 1);
	EXPECT_EQ(c.audio_headers, 1);
	// Audio frames come every 21 ms from 0, so more than 3000 ms of recording holds at least 143
	// of them.
	EXPECT_GT(c.audio_frames, 100);
	EXPECT_EQ(c.first_timestamp_ms, 0u);
	EXPECT_GT(c.last_timestamp_ms, 3000u);
}

TEST_F(RecordingCheckTest, RepeatedHeadersAndLateAudioHeadersOfNginxPass)
{
	// nginx writes the AAC header it knows again at the start of a file;
	// a repeated video header mid-stream carries the parameter sets again.
	Recipe r;
	r.repeat_header = true;
	auto c = check(r);
	EXPECT_TRUE(c.ok()) << ::testing::PrintToString(c.problems);
	EXPECT_EQ(c.video_headers, 2);
	EXPECT_EQ(c.frames_decoded, static_cast<int>(fixture->packets.size()));
}

TEST_F(RecordingCheckTest, FindsEveryBrokenRule)
{
	struct Case {
		const char *name;
		std::function<void(Recipe &)> change;
		const char *problem;
	} const cases[] = {
		{"a frame with codec id 7", [](Recipe &r) { r.avc_frame = 10; }, "not HEVC"},
		{"no video sequence header", [](Recipe &r) { r.video_header = false; },
		 "video before its sequence header"},
		{"video header after the first frame",
		 [](Recipe &r) { r.header_after_first_frame = true; },
		 "video before its sequence header"},
		{"first frame no keyframe", [](Recipe &r) { r.skip_frames = 1; },
		 "first frame is no keyframe"},
		{"a frame that does not decode", [](Recipe &r) { r.garbled_frame = 20; }, "decod"},
		{"decode time going back", [](Recipe &r) { r.earlier_frame = 30; },
		 "video decode time goes backwards"},
		{"no audio", [](Recipe &r) { r.audio = false; }, "no audio"},
		{"no audio header", [](Recipe &r) { r.audio_header = false; },
		 "audio before its sequence header"},
		{"audio header after the first audio frame",
		 [](Recipe &r) { r.audio_header_late = true; }, "audio before its sequence header"},
		{"no video at all", [](Recipe &r) { r.video = false; }, "no video"},
		{"cut short", [](Recipe &r) { r.truncate = true; }, "bad FLV"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case starts from a sound recipe, so its one change is what the checker must object
		// to.
		Recipe r;
		c.change(r);
		auto result = check(r);
		EXPECT_FALSE(result.ok());
		// A match anywhere in the list is enough, because one broken rule may lead to further
		// problems.
		EXPECT_TRUE(names_problem(result, c.problem))
			<< ::testing::PrintToString(result.problems);
	}
}

TEST_F(RecordingCheckTest, EnhancedRecordingPassesWithEveryFrameDecoded)
{
	auto c = check(enhanced(), true, VideoPackaging::enhanced);
	EXPECT_TRUE(c.ok()) << ::testing::PrintToString(c.problems);
	const int frames = static_cast<int>(fixture->packets.size());
	EXPECT_EQ(c.video_frames, frames);
	EXPECT_EQ(c.frames_decoded, frames);
	EXPECT_EQ(c.decode_errors, 0);
	EXPECT_EQ(c.keyframes, keyframes());
	EXPECT_EQ(c.video_headers, 1);

	Recipe repeated = enhanced();
	repeated.repeat_header = true;
	c = check(repeated, true, VideoPackaging::enhanced);
	EXPECT_TRUE(c.ok()) << ::testing::PrintToString(c.problems);
	EXPECT_EQ(c.frames_decoded, frames);
}

TEST_F(RecordingCheckTest, FindsWhatBreaksTheEnhancedForm)
{
	// The record cut to 20 bytes ends inside the fixed fields that precede its parameter sets. The
	// last case leaves the recording sound and only asks for the other form.
	struct Case {
		const char *name;
		std::function<void(Recipe &)> change;
		VideoPackaging packaging;
		const char *problem;
	} const cases[] = {
		{"a codec id 12 frame among enhanced ones", [](Recipe &r) { r.avc_frame = 10; },
		 VideoPackaging::enhanced, "not enhanced HEVC"},
		{"a unit length past the tag", [](Recipe &r) { r.overlong_unit_frame = 5; },
		 VideoPackaging::enhanced, "bad length-prefixed frame"},
		{"a record that does not parse", [](Recipe &r) { r.enhanced_record.resize(20); },
		 VideoPackaging::enhanced, "bad decoder configuration record"},
		{"enhanced tags where codec id 12 was asked for", [](Recipe &) {},
		 VideoPackaging::codec12, "not HEVC"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Recipe r = enhanced();
		c.change(r);
		auto result = check(r, true, c.packaging);
		EXPECT_FALSE(result.ok());
		EXPECT_TRUE(names_problem(result, c.problem))
			<< ::testing::PrintToString(result.problems);
	}
	// Codec id 12 tags where enhanced ones were asked for.
	auto result = check({}, true, VideoPackaging::enhanced);
	ASSERT_FALSE(result.problems.empty());
	EXPECT_NE(result.problems.front().find("not enhanced HEVC"), std::string::npos);
}

// Every track of a multitrack stream needs its own sequence header; the
// check counts the tracks it found.
TEST_F(RecordingCheckTest, MultitrackAudioIsCheckedTrackByTrack)
{
	Recipe r = enhanced();
	r.multitrack_tracks = 3;
	auto c = check(r, true, VideoPackaging::enhanced);
	EXPECT_TRUE(c.ok()) << ::testing::PrintToString(c.problems);
	EXPECT_TRUE(c.multitrack_audio);
	EXPECT_EQ(c.audio_track_count, 3);
	EXPECT_EQ(c.audio_headers, 3);

	r.track_without_header = 1;
	c = check(r, true, VideoPackaging::enhanced);
	EXPECT_TRUE(names_problem(c, "audio before its sequence header"))
		<< ::testing::PrintToString(c.problems);
	ASSERT_FALSE(c.problems.empty());
	EXPECT_NE(c.problems.front().find("(track 1)"), std::string::npos) << c.problems.front();

	r.track_without_header = -1;
	r.audio_fourcc = "Opus";
	c = check(r, true, VideoPackaging::enhanced);
	EXPECT_TRUE(names_problem(c, "not a multitrack AAC message"))
		<< ::testing::PrintToString(c.problems);
}

TEST_F(RecordingCheckTest, AudioOnlyTracksMustHoldNoVideo)
{
	Recipe audio_only;
	audio_only.video = false;
	EXPECT_TRUE(check(audio_only, false).ok());

	// The sound recording holds video in full, so here every video frame breaks the rule.
	auto c = check({}, false);
	EXPECT_FALSE(c.ok());
	ASSERT_FALSE(c.problems.empty());
	EXPECT_NE(c.problems.front().find("video in an audio-only stream"), std::string::npos);
	// One problem per tag would bury the report: a few, then a count.
	EXPECT_LE(c.problems.size(), 5u) << ::testing::PrintToString(c.problems);
	EXPECT_NE(c.problems.back().find("more"), std::string::npos);
}

TEST_F(RecordingCheckTest, ChecksEveryStreamNameAndMissesNone)
{
	Recipe audio_only;
	audio_only.video = false;
	quarn::support::write_file(dir / "key.flv", write_recording(*fixture, {}));
	quarn::support::write_file(dir / "audio track 2.flv",
				   write_recording(*fixture, audio_only));

	// No expectation is passed in: the checker itself expects video in "key" and none in "audio
	// track 2".
	auto both = check_recordings(
		{{"key", dir / "key.flv"}, {"audio track 2", dir / "audio track 2.flv"}});
	EXPECT_TRUE(both.ok());
	ASSERT_EQ(both.streams.size(), 2u);
	EXPECT_TRUE(both.streams[0].expect_video);
	EXPECT_FALSE(both.streams[1].expect_video);

	// The third file is never written. Its entry must still appear at its own place in the
	// results, marked as not found.
	auto missing = check_recordings({{"key", dir / "key.flv"},
					 {"audio track 2", dir / "audio track 2.flv"},
					 {"audio track 3", dir / "audio track 3.flv"}});
	EXPECT_FALSE(missing.ok());
	EXPECT_FALSE(missing.streams[2].found);
	EXPECT_NE(missing.streams[2].problems.front().find("missing"), std::string::npos);

	// An empty list must not count as a pass, since nothing was checked.
	EXPECT_FALSE(check_recordings({}).ok());
}

} // namespace
