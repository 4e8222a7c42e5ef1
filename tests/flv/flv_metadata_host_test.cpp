// onMetaData read from a live libobs host: the values come from the output's
// encoders and the video and audio they are attached to.
#include <gtest/gtest.h>

#include <obs.h>
#include <util/bmem.h>

#include <string>

#include "amf.h"
#include "flv_mux.h"
#include "tests/support/host_environment.h"
#include "tests/support/scripted_encoder.h"
#include "host/stream_rig.h"

namespace {

// The tests read these values back from the metadata, so changing one here means changing the
// expectations too. Six channels is what sets the "5.1" entry.
quarn::host::HostConfig host_config()
{
	quarn::host::HostConfig config;
	config.width = 640;
	config.height = 360;
	config.fps_num = 25;
	config.fps_den = 1;
	config.sample_rate = 44100;
	config.channels = 6;
	return config;
}

auto *env = quarn::test::install_host_environment(host_config());

// One metadata tag, taken apart: the tag frame is checked here and the
// ECMA array is decoded into `array`.
struct MetadataTag {
	std::vector<uint8_t> bytes;
	// Starts empty so that the destructor has something valid to reset when no tag was read. Pass
	// the struct by pointer: a copy would share the decoded array, and both destructors would
	// reset it.
	AmfObject array{0, nullptr};

	~MetadataTag() { AMF_ResetObject(&array); }

	// A missing name yields a property of type AMF_INVALID, the case `has` tests for, so it fails
	// the type check here. Booleans are read through the same number field, as 0 or 1.
	double number(const char *name) const
	{
		AmfString key = amf_string_of(name);
		const AmfProperty *p = AMF_FindProp(&array, &key, -1);
		EXPECT_TRUE(p->type == AMF_NUMBER || p->type == AMF_BOOLEAN) << name;
		return p->value.number;
	}

	bool has(const char *name) const
	{
		AmfString key = amf_string_of(name);
		return AMF_FindProp(&array, &key, -1)->type != AMF_INVALID;
	}
};

// Returns whether a tag was produced, not whether it is well formed: malformed framing is reported
// through the EXPECTs while the result stays true. On refusal both outputs must have been reset
// from the odd values they start with.
bool read_metadata(obs_output_t *output, size_t track, MetadataTag *tag)
{
	uint8_t *data = reinterpret_cast<uint8_t *>(1);
	size_t size = 7;
	bool ok = flv_mux_metadata(output, &data, &size, track);
	if (!ok) {
		EXPECT_EQ(data, nullptr);
		EXPECT_EQ(size, 0u);
		return false;
	}
	tag->bytes.assign(data, data + size);
	bfree(data);

	const std::vector<uint8_t> &b = tag->bytes;
	EXPECT_GT(b.size(), 15u);
	// 15 bytes are the 11-byte header and the 4-byte trailer alone. Stopping here keeps the reads
	// below inside the buffer.
	if (b.size() <= 15)
		return true;
	size_t body = (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
	EXPECT_EQ(b[0], FLV_TAG_SCRIPT);
	EXPECT_EQ(b.size(), 11 + body + 4);
	for (int i = 4; i < 11; i++)
		EXPECT_EQ(b[i], 0) << "timestamp, extension and stream id are zero";
	uint32_t trailer = (uint32_t(b[b.size() - 4]) << 24) | (uint32_t(b[b.size() - 3]) << 16) |
			   (uint32_t(b[b.size() - 2]) << 8) | b[b.size() - 1];
	EXPECT_EQ(trailer, 11 + body);

	const char *p = reinterpret_cast<const char *>(b.data()) + 11;
	AmfProperty name;
	// The name takes 13 bytes: a marker, a 16-bit length and ten characters. The array after it
	// must then use up the rest of the body exactly, so stray bytes behind its end are caught.
	int n = AMFProp_Decode(&name, p, static_cast<int>(body), false);
	EXPECT_EQ(n, 13);
	AmfString text;
	AMFProp_AsString(&name, &text);
	EXPECT_EQ(std::string(text.val, size_t(text.len)), "onMetaData");
	AmfProperty array;
	EXPECT_EQ(AMFProp_Decode(&array, p + n, static_cast<int>(body) - n, false),
		  static_cast<int>(body) - n);
	EXPECT_EQ(array.type, AMF_ECMA_ARRAY);
	// The decoded properties now belong to `tag`, whose destructor resets them.
	tag->array = array.value.object;
	return true;
}

class FlvMetadataHost : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Registered before make_rig, whose video settings refer to this script by name.
		quarn::test::set_encoder_script("metadata",
						std::make_shared<quarn::test::EncoderScript>());
	}

	// Builds the output and its encoders without starting them, so the URL is never connected to.
	// The settings are released after create, whether or not it succeeded, because the config
	// carries just the pointer.
	bool make_rig(quarn::host::StreamRig &rig, int audio_tracks)
	{
		obs_data_t *video = obs_data_create();
		obs_data_set_string(video, "script", "metadata");
		obs_data_set_int(video, "bitrate", 1800);
		quarn::host::RigConfig config;
		config.video_encoder_id = quarn::test::kScriptedEncoderId;
		config.video_settings = video;
		config.audio_tracks = audio_tracks;
		config.audio_bitrate = 96;
		config.url = "rtmp://127.0.0.1:1/live";
		config.key = "key";
		config.pattern_source = false;
		config.tone_source = false;
		bool ok = rig.create(config);
		obs_data_release(video);
		return ok;
	}
};

TEST_F(FlvMetadataHost, TracksDescribeTheirEncoders)
{
	quarn::host::StreamRig rig;
	ASSERT_TRUE(make_rig(rig, 2)) << rig.error();
	// The rig gives both audio encoders 96 kbit/s. Changing the second to 64 makes a mix-up of
	// tracks visible.
	obs_data_t *second = obs_data_create();
	obs_data_set_int(second, "bitrate", 64);
	obs_encoder_update(rig.audio_encoder(1), second);
	obs_data_release(second);

	MetadataTag track0;
	ASSERT_TRUE(read_metadata(rig.output(), 0, &track0));
	EXPECT_EQ(track0.array.count, 20);
	EXPECT_EQ(track0.number("width"), 640);
	EXPECT_EQ(track0.number("height"), 360);
	EXPECT_EQ(track0.number("videodatarate"), 1800);
	EXPECT_EQ(track0.number("framerate"), 25);
	EXPECT_EQ(track0.number("audiodatarate"), 96);
	EXPECT_EQ(track0.number("audiosamplerate"), 44100);
	EXPECT_EQ(track0.number("audiochannels"), 6);
	EXPECT_EQ(track0.number("5.1"), 1.0);
	EXPECT_EQ(track0.number("stereo"), 0.0);
	EXPECT_EQ(track0.number("audiosamplesize"), 16);

	MetadataTag track1;
	ASSERT_TRUE(read_metadata(rig.output(), 1, &track1));
	// Track 1 has five entries fewer than track 0, as it describes no video.
	EXPECT_EQ(track1.array.count, 15);
	EXPECT_FALSE(track1.has("width"));
	EXPECT_FALSE(track1.has("framerate"));
	EXPECT_EQ(track1.number("audiodatarate"), 64);
	EXPECT_EQ(track1.number("audiosamplerate"), 44100);
	EXPECT_EQ(track1.number("audiochannels"), 6);

	MetadataTag track2;
	EXPECT_FALSE(read_metadata(rig.output(), 2, &track2));
}

// Track 0 keeps its 20 entries even without an audio encoder, with zeros for the audio values. A
// higher track without an encoder gets no tag at all.
TEST_F(FlvMetadataHost, Track0WithoutAudioEncoderCarriesZeros)
{
	quarn::host::StreamRig rig;
	ASSERT_TRUE(make_rig(rig, 0)) << rig.error();
	MetadataTag track0;
	ASSERT_TRUE(read_metadata(rig.output(), 0, &track0));
	EXPECT_EQ(track0.array.count, 20);
	EXPECT_EQ(track0.number("width"), 640);
	EXPECT_EQ(track0.number("audiodatarate"), 0);
	EXPECT_EQ(track0.number("audiosamplerate"), 0);
	EXPECT_EQ(track0.number("audiochannels"), 0);
	EXPECT_EQ(track0.number("stereo"), 0);

	MetadataTag track1;
	EXPECT_FALSE(read_metadata(rig.output(), 1, &track1));
}

} // namespace
