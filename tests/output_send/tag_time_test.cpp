// The time every message of a stream carries, whichever way its tag was
// made: audio and codec-12 video go out as pieces around the packet's bytes,
// enhanced video as a tag built whole (the coded frames become length
// prefixed), and the enhanced sequence end as a tag of its own. All of them
// carry the tag time in 32 bits, as the chunk stream's timestamps run: past
// 2^31 ms, and for a packet stamped just before the stream's first video
// frame (a small step back from 0), audio and video must agree. The output's
// send path writes into one end of a socket pair; the test parses the other.
#include <gtest/gtest.h>

#include <obs.h>
#include <util/bmem.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "tests/support/encoder_packets.h"
#include "tests/support/stream_fixture.h"
#include "tests/support/host_environment.h"
#include "tests/support/scripted_encoder.h"
#include "tests/support/wire.h"
#include "host/stream_rig.h"
#include "rtmp_client.h"
#include "rtmp_stream_output.h"
#include "send_path.h"
#include "send_thread.h"
#include "hevc_decoder_config.h"
#include "video_packaging.h"

namespace {

auto *env = quarn::test::install_host_environment({});

using quarn::rtmp_test::Bytes;
using quarn::rtmp_test::ChunkParser;
using quarn::rtmp_test::WireMessage;

constexpr int64_t kOffsetMs = 1000; // the stream's first video frame
constexpr uint32_t kChunkSize = 4096;

struct Sent {
	obs_encoder_type type;
	int64_t dts_ms; // in the packet's time base of 1/1000
	uint32_t wire_time;
};

class TagTime : public ::testing::TestWithParam<const char *> {
protected:
	void SetUp() override
	{
		const auto &fx = quarn::test::hevc_fixture();
		auto script = std::make_shared<quarn::test::EncoderScript>();
		script->extra_data = fx.extradata;
		quarn::test::set_encoder_script("tag-time", script);
		obs_data_t *video = obs_data_create();
		obs_data_set_string(video, "script", "tag-time");
		obs_data_t *output = obs_data_create();
		obs_data_set_string(output, VIDEO_PACKAGING_SETTING, GetParam());
		quarn::host::RigConfig config;
		config.video_encoder_id = quarn::test::kScriptedEncoderId;
		config.video_settings = video;
		config.output_settings = output;
		config.url = "rtmp://127.0.0.1:1/live";
		config.pattern_source = false;
		config.tone_source = false;
		bool created = m_rig.create(config);
		obs_data_release(video);
		obs_data_release(output);
		ASSERT_TRUE(created) << m_rig.error();

		m_stream = static_cast<rtmp_stream_output *>(
			rtmp_stream_create(nullptr, m_rig.output()));
		ASSERT_NE(m_stream, nullptr);
		// The encoder has not run, so the packaging's record is made
		// here from the fixture's parameter sets, as prepare_video_packaging
		// makes it from the encoder's at connect.
		video_packaging_state *state = &m_stream->video_packaging;
		state->packaging = std::string(GetParam()) == VIDEO_PACKAGING_ENHANCED
					   ? VIDEO_PACKAGING_ENHANCED_RTMP
					   : VIDEO_PACKAGING_CODEC_ID_12;
		ASSERT_EQ(hevc_build_decoder_config(fx.extradata.data(), fx.extradata.size(),
						    &state->config_record,
						    &state->config_record_size),
			  nullptr);
		int fds[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
		m_stream->session.sock_buf.socket = fds[0];
		m_peer = fds[1];
		RTMP_AppendStream(&m_stream->session, "key");
		m_stream->session.link.streams[0].id = 1;
		m_stream->session.out_chunk_size = kChunkSize;
		choose_send_path(m_stream);
		m_stream->first_video_seen = true;
		m_stream->dts_offset_ms = kOffsetMs;
	}

	void TearDown() override
	{
		if (m_stream) {
			// As the send thread ends the session it served.
			RTMP_CloseSession(&m_stream->session);
			rtmp_stream_destroy(m_stream);
		}
		if (m_peer >= 0)
			close(m_peer);
	}

	// Sends one packet of the fixture's bytes (an Annex-B access unit) at
	// dts_ms through the output's send path.
	void send(obs_encoder_type type, int64_t dts_ms)
	{
		const auto &unit = quarn::test::hevc_fixture().packets[1].data;
		encoder_packet p = quarn::test::make_packet(type, dts_ms * 1000, false, 2,
							    unit.size());
		std::memcpy(p.data, unit.data(), unit.size());
		p.timebase_den = 1000;
		p.dts = p.pts = dts_ms;
		ASSERT_GT(send_flv_packet(m_stream, &p, false, 0), 0);
	}

	// The enhanced packaging's sequence end, as a graceful stop sends it.
	void send_sequence_end()
	{
		os_event_signal(m_stream->stop_event);
		set_stop_times(m_stream, 1, UINT64_MAX);
		send_video_sequence_end(m_stream);
		os_event_reset(m_stream->stop_event);
	}

	// Sends each packet (and, enhanced, the sequence end after them) and
	// returns what reached the server.
	std::vector<WireMessage> send_all(const std::vector<Sent> &sent, bool enhanced)
	{
		for (const Sent &s : sent)
			send(s.type, s.dts_ms);
		if (enhanced)
			send_sequence_end();
		return received();
	}

	std::vector<WireMessage> received()
	{
		ChunkParser parser(kChunkSize);
		uint8_t buf[65536];
		for (;;) {
			pollfd p{m_peer, POLLIN, 0};
			if (poll(&p, 1, 100) <= 0)
				break;
			ssize_t n = recv(m_peer, buf, sizeof(buf), 0);
			if (n <= 0)
				break;
			parser.feed(buf, size_t(n));
		}
		EXPECT_EQ(parser.error(), "");
		EXPECT_EQ(parser.unparsed(), 0u);
		std::vector<WireMessage> all;
		while (auto m = parser.next())
			all.push_back(*m);
		return all;
	}

	quarn::host::StreamRig m_rig;
	rtmp_stream_output *m_stream = nullptr;
	int m_peer = -1;
};

TEST_P(TagTime, EveryMessageCarriesAllThirtyTwoBits)
{
	const bool enhanced = std::string(GetParam()) == VIDEO_PACKAGING_ENHANCED;
	const std::vector<Sent> sent = {
		{OBS_ENCODER_VIDEO, kOffsetMs + 0x7FFFFFF0, 0x7FFFFFF0},
		{OBS_ENCODER_AUDIO, kOffsetMs + 0x7FFFFFFA, 0x7FFFFFFA},
		// Past 2^31 ms: bit 31 set.
		{OBS_ENCODER_VIDEO, kOffsetMs + 0x80000010, 0x80000010},
		{OBS_ENCODER_AUDIO, kOffsetMs + 0x80000015, 0x80000015},
		{OBS_ENCODER_VIDEO, kOffsetMs + 0x80000030, 0x80000030},
	};
	auto messages = send_all(sent, enhanced);
	ASSERT_EQ(messages.size(), sent.size() + (enhanced ? 1 : 0));
	for (size_t i = 0; i < sent.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(messages[i].type, sent[i].type == OBS_ENCODER_VIDEO ? 9 : 8);
		EXPECT_EQ(messages[i].timestamp, sent[i].wire_time);
	}
	if (enhanced) {
		EXPECT_EQ(messages.back().timestamp, sent.back().wire_time)
			<< "the sequence end comes at the last frame's time";
	}
}

// Packets stamped before the first video frame: their times are a small
// step back from the stream's start, not 24 days ahead of it.
TEST_P(TagTime, TimesBeforeTheFirstFrameStepBackAFewMilliseconds)
{
	const bool enhanced = std::string(GetParam()) == VIDEO_PACKAGING_ENHANCED;
	const std::vector<Sent> sent = {
		{OBS_ENCODER_AUDIO, kOffsetMs - 20, 0xFFFFFFEC},
		{OBS_ENCODER_VIDEO, kOffsetMs - 10, 0xFFFFFFF6},
		{OBS_ENCODER_AUDIO, kOffsetMs - 5, 0xFFFFFFFB},
		{OBS_ENCODER_VIDEO, kOffsetMs + 23, 23},
	};
	auto messages = send_all(sent, enhanced);
	ASSERT_EQ(messages.size(), sent.size() + (enhanced ? 1 : 0));
	for (size_t i = 0; i < sent.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(messages[i].timestamp, sent[i].wire_time);
	}
}

INSTANTIATE_TEST_SUITE_P(Packagings, TagTime,
			 ::testing::Values(VIDEO_PACKAGING_CODEC12, VIDEO_PACKAGING_ENHANCED),
			 [](const ::testing::TestParamInfo<const char *> &p) {
				 return std::string(p.param);
			 });

} // namespace
