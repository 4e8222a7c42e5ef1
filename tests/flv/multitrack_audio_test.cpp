// Multitrack audio tags (enhanced RTMP, one track per message) byte for
// byte, and onMetaData's audioTrackIdInfoMap read back as a reader would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flv_multitrack_audio.h"
#include "flv_mux.h"
#include "tools/support/amf0_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;
using quarn::support::AmfValue;

// The packet borrows the vector's bytes, so the vector has to outlive the packet. The const_cast
// is there because the packet's data pointer is not const; the helper itself writes nothing
// through it.
encoder_packet audio_packet(const Bytes &data, int64_t dts, size_t track)
{
	encoder_packet p{};
	p.data = const_cast<uint8_t *>(data.data());
	p.size = data.size();
	p.pts = p.dts = dts;
	// Timestamps count 48000ths of a second, so a dts of 48 is 1 ms and 96000 is 2000 ms.
	p.timebase_num = 1;
	p.timebase_den = 48000;
	p.type = OBS_ENCODER_AUDIO;
	p.track_idx = track;
	return p;
}

// The whole tag the pieces stand for, as the chunk writer sends it.
Bytes whole_tag(const flv_tag_pieces &t)
{
	size_t data_size = t.head_size + t.payload_size;
	uint8_t header[FLV_TAG_HEADER_SIZE];
	flv_tag_header_bytes(header, t.type, static_cast<uint32_t>(data_size), t.time);
	Bytes out(header, header + sizeof(header));
	out.insert(out.end(), t.head, t.head + t.head_size);
	out.insert(out.end(), t.payload, t.payload + t.payload_size);
	// The trailer holds the length of header and data without its own four bytes, most significant
	// byte first. A 7-byte head with a 2-byte payload gives 11 + 7 + 2 = 20, written as 00 00 00
	// 14.
	uint32_t trailer = static_cast<uint32_t>(FLV_TAG_HEADER_SIZE + data_size);
	for (int shift = 24; shift >= 0; shift -= 8)
		out.push_back(static_cast<uint8_t>(trailer >> shift));
	return out;
}

// Each row gives a packet and the head expected before its payload: the second byte is 0 for a
// sequence start and 1 for a coded frame, and the last byte is the track. Times are milliseconds
// less the offset: 96000 / 48 = 2000, less 500, is 1500.
TEST(FlvMultitrackAudio, EveryTrackNamesItselfBehindTheMp4aFourCc)
{
	const Bytes asc = {0x11, 0x90};
	const Bytes frame = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
	struct Case {
		const char *what;
		const Bytes *data;
		int64_t dts;
		int32_t offset;
		bool header;
		uint8_t track;
		Bytes head;
		uint32_t time;
	} cases[] = {
		{"track 0 sequence start", &asc, 0, 0, true, 0,
		 {0x95, 0x00, 'm', 'p', '4', 'a', 0x00}, 0},
		{"track 2 sequence start", &asc, 0, 0, true, 2,
		 {0x95, 0x00, 'm', 'p', '4', 'a', 0x02}, 0},
		{"track 1 coded frame, time less the offset", &frame, 96000, 500, false, 1,
		 {0x95, 0x01, 'm', 'p', '4', 'a', 0x01}, 1500},
		{"track 7", &frame, 48, 0, false, 7, {0x95, 0x01, 'm', 'p', '4', 'a', 0x07}, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		encoder_packet p = audio_packet(*c.data, c.dts, c.track);
		flv_tag_pieces tag;
		flv_mux_multitrack_audio_pieces(&p, c.offset, c.header, c.track, &tag);
		EXPECT_EQ(tag.type, FLV_TAG_AUDIO);
		EXPECT_EQ(Bytes(tag.head, tag.head + tag.head_size), c.head);
		// This compares addresses, not contents: the payload has to point into the packet's own
		// buffer, so that buffer must stay alive while the pieces are in use.
		EXPECT_EQ(tag.payload, c.data->data()) << "the packet's bytes are sent in place";
		EXPECT_EQ(tag.time, c.time);
		Bytes whole = whole_tag(tag);
		EXPECT_EQ(tag.size, whole.size());
		// Tag header, multitrack head, payload and trailer: 24 bytes for the sequence starts and
		// 28 for the coded frames.
		EXPECT_EQ(tag.size, 11u + 7u + c.data->size() + 4u);
		flv_tag_pieces_free(&tag);
	}

	encoder_packet empty = audio_packet({}, 0, 0);
	// The temporary vector is gone once the packet is built, so its pointer is replaced by null. A
	// packet without data has to give a tag of size 0.
	empty.data = nullptr;
	flv_tag_pieces tag;
	flv_mux_multitrack_audio_pieces(&empty, 0, false, 0, &tag);
	EXPECT_EQ(tag.size, 0u);
}

// The stream-wide audio values equal those of track 0, while the three tracks differ in bitrate,
// so a mixed-up id shows in the map.
flv_stream_facts three_tracks()
{
	flv_stream_facts facts{};
	facts.with_video = true;
	facts.video_fourcc = 0x68766331u;
	facts.width = 320;
	facts.height = 240;
	facts.audio_bitrate = 128;
	facts.sample_rate = 48000;
	facts.channels = 2;
	facts.track_count = 3;
	facts.tracks[0] = {128, 48000, 2};
	facts.tracks[1] = {96, 44100, 1};
	facts.tracks[2] = {160, 48000, 6};
	return facts;
}

TEST(FlvMultitrackAudio, MetadataDescribesEveryTrackByItsId)
{
	flv_stream_facts facts = three_tracks();
	uint8_t *tag = nullptr;
	size_t size = 0;
	flv_mux_metadata_of(&facts, &tag, &size);
	// 11 header bytes and 4 trailer bytes frame the body; anything above 15 leaves a body that is
	// not empty and keeps the pointer arithmetic below in range.
	ASSERT_GT(size, 15u);
	Bytes body(tag + FLV_TAG_HEADER_SIZE, tag + size - 4);
	bfree(tag);

	std::string error;
	auto values = quarn::support::read_amf0_all(body.data(), body.size(), &error);
	ASSERT_TRUE(values) << error;
	ASSERT_EQ(values->size(), 2u);
	EXPECT_EQ((*values)[0].string, "onMetaData");
	const AmfValue &meta = (*values)[1];
	EXPECT_EQ(meta.type, AmfValue::Type::ecma_array);
	// The count written in front of an ECMA array is separate from the entries that follow, so
	// both are checked and have to agree.
	EXPECT_EQ(meta.declared_count, 21u) << "the track 0 entries and the map";
	EXPECT_EQ(meta.keys().size(), 21u);
	EXPECT_EQ(meta.keys().back(), "audioTrackIdInfoMap");
	EXPECT_EQ(meta.string_at("audiocodecid"), "mp4a");

	const AmfValue *map = meta.find("audioTrackIdInfoMap");
	ASSERT_NE(map, nullptr);
	EXPECT_EQ(map->type, AmfValue::Type::object);
	ASSERT_EQ(map->keys(), (std::vector<std::string>{"0", "1", "2"}));
	const double expect[3][3] = {{128, 48000, 2}, {96, 44100, 1}, {160, 48000, 6}};
	for (int id = 0; id < 3; id++) {
		SCOPED_TRACE(id);
		const AmfValue *track = map->find(std::to_string(id));
		ASSERT_NE(track, nullptr);
		EXPECT_EQ(track->keys(),
			  (std::vector<std::string>{"audiocodecid", "audiodatarate", "audiosamplerate",
						    "audiosamplesize", "audiochannels"}));
		// The four characters read as one big-endian number, 0x6D703461. The entry of the same
		// name outside the map is the string "mp4a" instead.
		EXPECT_EQ(track->number_at("audiocodecid"), 1836069985.0) << "mp4a as a number";
		EXPECT_EQ(track->number_at("audiodatarate"), expect[id][0]);
		EXPECT_EQ(track->number_at("audiosamplerate"), expect[id][1]);
		EXPECT_EQ(track->number_at("audiochannels"), expect[id][2]);
	}

	// Without tracks the body is as it always was.
	facts.track_count = 0;
	// The first tag was freed above, so its pointer and size can be reused; the new tag is freed
	// at the end of the test.
	flv_mux_metadata_of(&facts, &tag, &size);
	uint8_t plain[FLV_METADATA_BUFFER_SIZE];
	size_t plain_size = flv_write_onmetadata_body(&facts, plain, sizeof(plain));
	EXPECT_EQ(Bytes(tag + FLV_TAG_HEADER_SIZE, tag + size - 4), Bytes(plain, plain + plain_size));
	bfree(tag);
}

// Every track a stream may have fits the metadata's buffer.
TEST(FlvMultitrackAudio, TheMostTracksFit)
{
	flv_stream_facts facts = three_tracks();
	facts.track_count = FLV_MAX_AUDIO_TRACKS;
	// This fills every slot, not only the three set by the helper, so no entry is left at zero.
	for (auto &t : facts.tracks)
		t = {320, 96000, 8};
	uint8_t *tag = nullptr;
	size_t size = 0;
	flv_mux_metadata_of(&facts, &tag, &size);
	ASSERT_GT(size, 0u);
	Bytes body(tag + FLV_TAG_HEADER_SIZE, tag + size - 4);
	bfree(tag);
	auto values = quarn::support::read_amf0_all(body.data(), body.size());
	ASSERT_TRUE(values);
	// A track left out for lack of room would make the number of keys fall short.
	EXPECT_EQ((*values)[1].find("audioTrackIdInfoMap")->keys().size(), FLV_MAX_AUDIO_TRACKS);
}

} // namespace
