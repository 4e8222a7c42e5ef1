// Each encoder, without and with B-frames, streaming over a congested link to
// nginx: the link alternates between open and choked, the output drops
// frames, and resumes at keyframes (dropping the leading pictures of a CRA
// picture it resumes at). The recording must flag as keyframes exactly the
// random access points, one every "keyint_sec", and decode without an error
// from its sequence header on.
//
// The Quick Sync encoder runs live in the host on the software Media SDK
// runtime. The NVENC encoder's texture path cannot run under this libobs (it
// offers no shared textures), so its packets are made first by
// nvenc_write_packets and played through the host by the scripted encoder,
// with their timestamps, keyframe flags and priorities. With B-frames the
// NVENC driver also places intra pictures between its IDR pictures, as at
// scene cuts, which it reports as I pictures and codes as CRA pictures with
// open GOPs: the module must flag them as keyframes from the bitstream.
//
// The test runs in a network namespace of its own whose loopback has an
// Ethernet MTU. QUARN_CONGESTED_SECONDS sets the stream's length (default
// 16 s); a summary line of what happened is printed.
#include "tests/support/host_environment.h"
#include "tests/support/scripted_encoder.h"
#include "host/stream_rig.h"
#include "tools/support/flv_reader.h"
#include "tools/support/hevc_decoder.h"
#include "tests/support/hevc_fixture.h"
#include "tests/support/hevc_nal.h"
#include "tests/support/netns.h"
#include "tools/support/nginx_rtmp.h"
#include "tools/support/subprocess.h"
#include "tools/support/temp_dir.h"
#include "tools/throttle-proxy/throttle_proxy.h"

#include <gtest/gtest.h>

#include <obs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace {

namespace support = quarn::support;
namespace host = quarn::host;

class PrivateNetwork : public ::testing::Environment {
public:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "a network namespace needs root";
		std::string error = quarn::test::enter_private_netns(quarn::test::kEthernetMtu);
		if (error.empty())
			error = quarn::test::limit_tcp_buffers(32768, 6 << 20);
		ASSERT_TRUE(error.empty()) << error;
	}
};

// The namespace first: the host's threads must start inside it.
quarn::test::HostEnvironment *env = [] {
	::testing::AddGlobalTestEnvironment(new PrivateNetwork);
	host::HostConfig config;
	config.modules = {host::Module::Output, host::Module::Qsv};
	return quarn::test::install_host_environment(config);
}();

constexpr int kKeyintSec = 2;
constexpr int kVideoKbps = 500;
constexpr int kFps = 30;

int stream_seconds()
{
	const char *text = getenv("QUARN_CONGESTED_SECONDS");
	int seconds = text ? atoi(text) : 0;
	return seconds > 0 ? seconds : 16;
}

struct Case {
	const char *name;
	const char *encoder; // "qsv" or "nvenc"
	int bframes;
	// The Quick Sync encoder's rate control. With a rate buffer (CBR, VBR)
	// libx265 ends each GOP on an anchor, so its CRA pictures have no
	// leading pictures; AVBR keeps the open GOPs' RASL pictures, whose
	// dropping this stream must show.
	const char *rate_control = "CBR";
	// NVENC: a CRA picture with open GOPs every keyint_sec and an IDR
	// picture every second keyframe, as the Quick Sync runtime codes them,
	// instead of IDR pictures only.
	bool open_gop = false;
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

// The NVENC module's packets of `frames` pattern frames, as a script.
std::shared_ptr<quarn::test::EncoderScript> nvenc_script(int frames, const Case &c,
						  const support::TempDir &dir)
{
	std::string tool = host::build_dir() + "/bin/nvenc_write_packets";
	std::string out = (dir / "nvenc").string();
	// With open GOPs the module's IDR period is two keyframe intervals and
	// the driver codes a CRA picture halfway.
	int keyint = c.open_gop ? 2 * kKeyintSec : kKeyintSec;
	std::map<std::string, std::string> driver_env;
	if (c.open_gop) {
		driver_env["QUARN_NVENC_INTRA_PERIOD"] = std::to_string(kKeyintSec * kFps);
		driver_env["QUARN_NVENC_INTRA_CODING"] = "cra";
	}
	support::CommandResult result = support::run_command(
		{tool, out, std::to_string(frames), std::to_string(c.bframes),
		 std::to_string(keyint), "320", "240", std::to_string(kVideoKbps)},
		std::chrono::seconds(120), driver_env);
	EXPECT_EQ(result.status, 0) << result.out << result.err;
	if (result.status != 0)
		return nullptr;
	support::HevcFixture fixture = support::HevcFixture::load(out);
	auto script = std::make_shared<quarn::test::EncoderScript>();
	script->extra_data = fixture.extradata;
	for (const support::HevcPacket &p : fixture.packets) {
		quarn::test::ScriptedPacket packet;
		packet.data = p.data;
		packet.pts = p.pts;
		packet.dts = p.dts;
		packet.keyframe = p.keyframe;
		packet.priority = packet.drop_priority = p.priority;
		script->packets.push_back(std::move(packet));
	}
	return script;
}

struct Recording {
	std::vector<uint8_t> sequence_header;
	std::vector<support::FlvTag> frames;
};

Recording read_recording(const support::NginxRtmp &nginx, const std::string &key)
{
	Recording r;
	support::FlvFile flv = support::parse_flv(nginx.read_recording(key));
	EXPECT_TRUE(flv.errors.empty());
	for (const support::FlvTag *tag : flv.of_type(support::FlvTag::kVideo)) {
		auto header = support::parse_video_header(*tag);
		if (!header)
			continue;
		if (header->packet_type == 0 && r.sequence_header.empty())
			r.sequence_header.assign(tag->body.begin() + 5, tag->body.end());
		if (header->packet_type == 1)
			r.frames.push_back(*tag);
	}
	return r;
}

class CongestedStream : public ::testing::TestWithParam<Case> {};

TEST_P(CongestedStream, KeyframesAreRandomAccessPointsAndTheRecordingDecodes)
{
	const Case &c = GetParam();
	const int seconds = stream_seconds();
	support::TempDir dir("congested");

	host::RigConfig config;
	obs_data_t *video = obs_data_create();
	std::shared_ptr<quarn::test::EncoderScript> script;
	if (std::string(c.encoder) == "qsv") {
		config.video_encoder_id = "obs_quarn_qsv11";
		obs_data_set_string(video, "rate_control", c.rate_control);
		obs_data_set_int(video, "bitrate", kVideoKbps);
		obs_data_set_int(video, "max_bitrate", kVideoKbps);
		obs_data_set_int(video, "keyint_sec", kKeyintSec);
		obs_data_set_int(video, "bf", c.bframes);
		obs_data_set_string(video, "target_usage", "speed");
	} else {
		script = nvenc_script((seconds + 5) * kFps, c, dir);
		ASSERT_NE(script, nullptr);
		quarn::test::set_encoder_script(c.name, script);
		config.video_encoder_id = quarn::test::kScriptedEncoderId;
		obs_data_set_string(video, "script", c.name);
	}

	support::NginxRtmp nginx;
	support::ThrottleProxy proxy(support::ThrottleProxyOptions{
		.upstream_port = nginx.port(), .socket_buffer_bytes = 8192, .pipe_bytes = 8192});
	config.video_settings = video;
	config.audio_bitrate = 64;
	config.url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live";
	config.key = c.name;
	host::StreamRig rig;
	ASSERT_TRUE(rig.create(config)) << rig.error();
	obs_data_release(video);
	ASSERT_TRUE(rig.start() && rig.wait_started(15000)) << rig.last_error();

	// Spells of a link choked to well below the stream's rate. While it is
	// choked the output drops frames, resumes at each random access point,
	// and drops the pictures after it again (0.9 s of them queue up before
	// the next one comes). The link opens in the half second before a CRA
	// picture (with IDR pictures every second keyframe, the CRA pictures
	// are frames 60, 180, 300 ... of the stream): the output resumes there
	// on an open link, and the pictures after the CRA picture, its leading
	// pictures among them, get through.
	using clock = std::chrono::steady_clock;
	auto end = clock::now() + std::chrono::seconds(seconds);
	auto sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
	auto frames_in = [&] { return obs_output_get_total_frames(rig.output()); };
	sleep_ms(2000);
	int choked_spells = 0;
	while (clock::now() < end) {
		int before = obs_output_get_frames_dropped(rig.output());
		proxy.set_bandwidth(support::Direction::to_server, 4000);
		for (int waited = 0; waited < 8000 && clock::now() < end &&
				     obs_output_get_frames_dropped(rig.output()) == before;
		     waited += 20)
			sleep_ms(20);
		sleep_ms(1500);
		const int period = 2 * kKeyintSec * kFps, cra = kKeyintSec * kFps;
		for (int waited = 0; waited < 5000 && (frames_in() % period < cra - 18 ||
						       frames_in() % period > cra - 8);
		     waited += 10)
			sleep_ms(10);
		proxy.set_bandwidth(support::Direction::to_server, 0);
		sleep_ms(2000);
		choked_spells++;
	}
	proxy.set_bandwidth(support::Direction::to_server, 0);
	int dropped = obs_output_get_frames_dropped(rig.output());
	rig.stop();
	int code = -100;
	EXPECT_TRUE(rig.wait_stopped(60000, &code));
	EXPECT_EQ(code, OBS_OUTPUT_SUCCESS);
	rig.release();
	ASSERT_TRUE(nginx.stop());

	Recording recording = read_recording(nginx, c.name);
	ASSERT_FALSE(recording.sequence_header.empty());
	// The link is choked for most of the run: a quarter of the frames get
	// through its open spells (about 30 % in a 60 s run, more in short ones).
	ASSERT_GT(recording.frames.size(), size_t(seconds * kFps / 4));

	// Keyframes are exactly the random access points; the output never
	// drops one, so they come every keyint_sec.
	std::vector<uint32_t> keyframe_times;
	std::map<int, int> resumed_at; // NAL unit type -> resumptions there
	int resumptions = 0, rasl_after_resuming = 0, rasl = 0, leading_dropped = 0;
	bool resumed_at_cra = false;
	for (size_t i = 0; i < recording.frames.size(); i++) {
		const support::FlvTag &tag = recording.frames[i];
		auto header = support::parse_video_header(tag);
		ASSERT_TRUE(header);
		int type = support::first_vcl_type(tag.body.data() + 5, tag.body.size() - 5);
		bool irap = support::hevc::is_irap(type);
		rasl += support::hevc::is_rasl(type);
		EXPECT_EQ(header->frame_type == 1, irap) << "frame " << i << " at " << tag.timestamp
							 << " ms, NAL unit type " << type;
		// Their presentation times: with open GOPs a CRA picture is
		// decoded before the leading pictures shown ahead of it.
		if (header->frame_type == 1)
			keyframe_times.push_back(tag.timestamp +
						 uint32_t(header->composition_time));
		// A gap in decode times of more than two frames: video dropped.
		bool gap = i && tag.timestamp - recording.frames[i - 1].timestamp > 70;
		if (gap && irap) {
			resumptions++;
			resumed_at[type]++;
			resumed_at_cra = type == support::hevc::kCra;
		} else if (gap) {
			// Only where the output dropped the leading pictures of
			// the CRA picture it resumed at.
			EXPECT_TRUE(resumed_at_cra && i >= 2 &&
				    support::first_vcl_type(recording.frames[i - 1].body.data() + 5,
							    recording.frames[i - 1].body.size() -
								    5) == support::hevc::kCra)
				<< "video resumed at a picture that is no random access point, "
				   "frame "
				<< i;
			leading_dropped++;
			resumed_at_cra = false;
		} else if (i && resumed_at_cra) {
			// Its leading pictures went with the pictures they refer
			// to; the first other picture ends them.
			if (support::hevc::is_rasl(type))
				rasl_after_resuming++;
			else
				resumed_at_cra = false;
		}
	}
	ASSERT_GE(keyframe_times.size(), 2u);
	for (size_t i = 1; i < keyframe_times.size(); i++)
		EXPECT_NEAR(double(keyframe_times[i] - keyframe_times[i - 1]), kKeyintSec * 1000.0,
			    1.0)
			<< "keyframe " << i;
	EXPECT_EQ(rasl_after_resuming, 0);
	EXPECT_GT(dropped, 0) << "the link was choked enough to drop frames";
	EXPECT_GT(resumptions, 0);
	if (c.bframes && (std::string(c.rate_control) == "AVBR" || c.open_gop)) {
		EXPECT_GT(resumed_at[support::hevc::kCra], 0)
			<< "the stream resumed at a CRA picture with leading pictures";
		EXPECT_GT(rasl, 0);
	}

	support::HevcDecoder decoder(recording.sequence_header, false);
	for (const support::FlvTag &tag : recording.frames)
		decoder.decode(tag.body.data() + 5, tag.body.size() - 5);
	decoder.flush();
	EXPECT_EQ(decoder.errors(), 0) << decoder.last_error();
	EXPECT_EQ(decoder.frames_decoded(), int(recording.frames.size()));

	std::string at;
	for (auto [type, count] : resumed_at)
		at += " " + std::to_string(count) + "x" + std::to_string(type);
	printf("%s: %d s, %d choked spells, %zu frames recorded, %d dropped by the output, %zu "
	       "keyframes "
	       "%d ms apart, %d RASL pictures, resumed %d times at NAL types%s (leading pictures "
	       "dropped after %d), %d decode errors\n",
	       c.name, seconds, choked_spells, recording.frames.size(), dropped,
	       keyframe_times.size(),
	       keyframe_times.size() > 1 ? int(keyframe_times[1] - keyframe_times[0]) : 0, rasl,
	       resumptions, at.c_str(), leading_dropped, decoder.errors());
}

INSTANTIATE_TEST_SUITE_P(Encoders, CongestedStream,
			 ::testing::Values(Case{"qsv_bf0", "qsv", 0},
					   Case{"qsv_bf2", "qsv", 2, "AVBR"},
					   Case{"nvenc_bf0", "nvenc", 0},
					   Case{"nvenc_bf2", "nvenc", 2, "CBR", true}),
			 [](const ::testing::TestParamInfo<Case> &param_info) {
				 return std::string(param_info.param.name);
			 });

} // namespace
