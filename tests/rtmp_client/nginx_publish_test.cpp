// Publishing to a real RTMP server: nginx with its RTMP module, started by
// the test on free loopback ports, plain and behind TLS, and FFmpeg
// listening as a server. What the client sent is compared with the servers'
// recordings, and with the bytes on the wire (through a capturing proxy) for
// the script data nginx does not record.
#include "tests/support/client_fixture.h"

#include <obs.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "flv_mux.h"
#include "tools/support/flv_reader.h"
#include "tests/support/hevc_fixture.h"
#include "tests/support/http_hook.h"
#include "tools/support/nginx_rtmp.h"
#include "tools/support/ports.h"
#include "tools/support/rtmp_test_server.h"
#include "tools/support/subprocess.h"
#include "tools/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "rtmp_tls_ip_match.h"
#include "tools/throttle-proxy/throttle_proxy.h"

using namespace quarn::rtmp_test;
namespace support = quarn::support;

namespace {

struct Tag {
	uint8_t type;
	uint32_t timestamp;
	Bytes body;  // tag data
	Bytes whole; // header, data and trailer, as given to RTMP_Write
};

Tag tag_from(uint8_t *data, size_t size)
{
	Tag t;
	t.whole.assign(data, data + size);
	t.type = data[0];
	uint32_t data_size = (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
	t.timestamp = (uint32_t(data[4]) << 16) | (uint32_t(data[5]) << 8) | data[6] |
		      (uint32_t(data[7]) << 24);
	t.body.assign(data + 11, data + 11 + data_size);
	bfree(data);
	return t;
}

Tag packet_tag(obs_encoder_type type, const Bytes &data, int64_t pts_ms, int64_t dts_ms, bool key,
	       bool header, int32_t dts_offset)
{
	encoder_packet p{};
	p.data = const_cast<uint8_t *>(data.data());
	p.size = data.size();
	p.pts = pts_ms;
	p.dts = dts_ms;
	p.timebase_num = 1;
	p.timebase_den = 1000;
	p.type = type;
	p.keyframe = key;
	uint8_t *out = nullptr;
	size_t size = 0;
	flv_mux_packet(&p, dts_offset, &out, &size, header);
	if (!out)
		throw std::runtime_error("no FLV tag for a packet");
	return tag_from(out, size);
}

Tag metadata_tag(bool with_video)
{
	flv_stream_facts facts{};
	facts.with_video = with_video;
	facts.width = 320;
	facts.height = 240;
	facts.video_bitrate = 400;
	facts.frame_rate = 30;
	facts.audio_bitrate = 128;
	facts.sample_rate = 44100;
	facts.channels = 2;
	Bytes body(FLV_METADATA_BUFFER_SIZE);
	size_t used = flv_write_onmetadata_body(&facts, body.data(), body.size());
	if (!used)
		throw std::runtime_error("metadata did not fit");
	body.resize(used);
	Bytes whole = {FLV_TAG_SCRIPT,
		       uint8_t(used >> 16),
		       uint8_t(used >> 8),
		       uint8_t(used),
		       0,
		       0,
		       0,
		       0,
		       0,
		       0,
		       0};
	whole.insert(whole.end(), body.begin(), body.end());
	Bytes trailer = be32(uint32_t(11 + used));
	whole.insert(whole.end(), trailer.begin(), trailer.end());
	return Tag{FLV_TAG_SCRIPT, 0, body, whole};
}

const Bytes kAacConfig = {0x12, 0x10}; // AAC LC, 44.1 kHz, stereo

// A few seconds of a published track: metadata, sequence headers, then the
// media in time order. Track 0 carries the HEVC fixture and AAC; other
// tracks carry AAC only, with bytes of their own.
std::vector<Tag> make_track(const support::HevcFixture &video, int track, double seconds)
{
	std::vector<Tag> tags;
	bool with_video = track == 0;
	tags.push_back(metadata_tag(with_video));

	const int64_t num = video.fps_den * 1000, den = video.fps_num;
	int64_t first_dts = 0;
	for (const auto &p : video.packets)
		first_dts = std::min(first_dts, p.dts * num / den);
	int32_t offset = int32_t(first_dts);

	std::vector<Tag> media;
	if (with_video) {
		tags.push_back(packet_tag(OBS_ENCODER_VIDEO, video.extradata, first_dts, first_dts,
					  true, true, offset));
		for (const auto &p : video.packets) {
			int64_t dts = p.dts * num / den;
			if (dts - first_dts > int64_t(seconds * 1000))
				break;
			media.push_back(packet_tag(OBS_ENCODER_VIDEO, p.data, p.pts * num / den,
						   dts, p.keyframe, false, offset));
		}
	}
	tags.push_back(packet_tag(OBS_ENCODER_AUDIO, kAacConfig, first_dts, first_dts, false, true,
				  offset));
	for (int i = 0;; i++) {
		int64_t dts = first_dts + i * 1024 * 1000 / 44100;
		if (dts - first_dts > int64_t(seconds * 1000))
			break;
		Bytes frame = pattern(150 + (i * 37) % 200, uint8_t(track * 100 + i));
		media.push_back(
			packet_tag(OBS_ENCODER_AUDIO, frame, dts, dts, false, false, offset));
	}
	std::stable_sort(media.begin(), media.end(),
			 [](const Tag &a, const Tag &b) { return a.timestamp < b.timestamp; });
	tags.insert(tags.end(), media.begin(), media.end());
	return tags;
}

void write_tags(RTMPSession *r, const std::vector<Tag> &tags, int index)
{
	for (const auto &t : tags)
		ASSERT_EQ(RTMP_Write(r, reinterpret_cast<const char *>(t.whole.data()),
				     int(t.whole.size()), index),
			  int(t.whole.size()));
}

// A sequence header: AVC/HEVC packet type 0, or AAC packet type 0.
bool is_sequence_header(uint8_t type, const Bytes &body)
{
	return body.size() >= 2 && body[1] == 0 && (type == FLV_TAG_AUDIO || type == FLV_TAG_VIDEO);
}

// The recording holds our tags in order, with their times and bytes; a
// server may add copies of the sequence headers it was sent. nginx records
// no script data; the test server records it without "@setDataFrame".
void expect_recorded(const std::filesystem::path &path, const std::vector<Tag> &sent,
		     bool with_script = false)
{
	std::string name = path.filename().string();
	std::vector<const Tag *> expected;
	for (const auto &t : sent)
		if (with_script || t.type != FLV_TAG_SCRIPT)
			expected.push_back(&t);

	support::FlvFile file = support::read_flv_file(path);
	std::string errors;
	for (const auto &e : file.errors)
		errors += e + "\n";
	ASSERT_TRUE(file.ok()) << name << (file.truncated ? " truncated\n" : "\n") << errors;
	size_t next = 0;
	for (size_t i = 0; i < file.tags.size(); i++) {
		const auto &got = file.tags[i];
		if (next < expected.size() && got.type == expected[next]->type &&
		    got.body == expected[next]->body) {
			EXPECT_EQ(got.timestamp, expected[next]->timestamp)
				<< name << " tag " << next;
			next++;
			continue;
		}
		bool copy = false;
		for (const Tag *t : expected)
			copy |= is_sequence_header(t->type, t->body) && t->type == got.type &&
				t->body == got.body;
		ASSERT_TRUE(copy) << name << ": recorded tag " << i << " (type " << int(got.type)
				  << ", " << got.body.size() << " bytes, at " << got.timestamp
				  << ") is not the next one sent (" << next << ")";
	}
	EXPECT_EQ(next, expected.size()) << name << ": not every tag was recorded";
}

// The client's messages as they crossed the wire, after the handshake.
std::vector<WireMessage> sent_messages(const support::ThrottleProxy &proxy, size_t connection = 0)
{
	Bytes wire = proxy.captured(connection, support::Direction::to_server);
	const size_t handshake = 1 + 1536 + 1536;
	EXPECT_GT(wire.size(), handshake);
	ChunkParser parser(128);
	parser.feed(wire.data() + handshake, wire.size() - handshake);
	EXPECT_EQ(parser.error(), "");
	std::vector<WireMessage> out;
	while (auto m = parser.next())
		out.push_back(*m);
	return out;
}

// Every data message on the wire: "@setDataFrame", then the tag's own
// values, sent on the stream's message stream id.
void expect_data_frames(const std::vector<WireMessage> &wire,
			const std::vector<uint32_t> &stream_ids,
			const std::vector<const Tag *> &metadata)
{
	std::vector<const WireMessage *> data;
	for (const auto &m : wire)
		if (m.type == 18)
			data.push_back(&m);
	ASSERT_EQ(data.size(), metadata.size());
	for (size_t i = 0; i < data.size(); i++) {
		EXPECT_EQ(data[i]->stream_id, stream_ids[i]);
		EXPECT_EQ(data[i]->channel, 4);
		auto values = data[i]->values();
		ASSERT_GE(values.size(), 3u);
		EXPECT_EQ(values[0].string, "@setDataFrame");
		EXPECT_EQ(values[1].string, "onMetaData");
		EXPECT_EQ(values[2].number_at("audiosamplerate"), 44100);
		EXPECT_EQ(Bytes(data[i]->body.begin() + 16, data[i]->body.end()),
			  metadata[i]->body);
	}
}

class NginxPublish : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		video = new support::HevcFixture(support::HevcFixture::load());
	}
	static void TearDownTestSuite()
	{
		delete video;
		video = nullptr;
	}
	static support::HevcFixture *video;
};
support::HevcFixture *NginxPublish::video = nullptr;

} // namespace

TEST_F(NginxPublish, OneStreamIsRecordedAsSent)
{
	support::NginxRtmp nginx;
	support::ThrottleProxyOptions proxy_options;
	proxy_options.upstream_port = nginx.port();
	proxy_options.capture = true;
	support::ThrottleProxy proxy(proxy_options);

	std::vector<Tag> track = make_track(*video, 0, 3.0);
	{
		PublishingClient client(
			"rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live", {"key"}, 10);
		ASSERT_TRUE(RTMP_Connect(client.get()));
		ASSERT_TRUE(RTMP_AwaitStreamStart(client.get()));
		write_tags(client.get(), track, 0);
		RTMP_CloseSession(client.get());
	}
	ASSERT_TRUE(nginx.stop()) << nginx.error_log();
	EXPECT_EQ(nginx.recording_names(), std::vector<std::string>{"key"});
	expect_recorded(nginx.recording_path("key"), track);

	auto wire = sent_messages(proxy);
	expect_data_frames(wire, {1}, {&track[0]});
	// The session ended with FCUnpublish and deleteStream.
	ASSERT_GE(wire.size(), 2u);
	EXPECT_EQ(wire[wire.size() - 2].command(), "FCUnpublish");
	EXPECT_EQ(wire.back().command(), "deleteStream");
}

// The key's stream and one extra audio track, both metadata tags first and
// then the tracks interleaved by time, as the output sends them.
void publish_two_tracks(RTMPSession *r, const std::vector<Tag> &main, const std::vector<Tag> &extra)
{
	write_tags(r, {main[0]}, 0);
	write_tags(r, {extra[0]}, 1);
	size_t a = 1, b = 1;
	while (a < main.size() || b < extra.size()) {
		bool take_main = b >= extra.size() ||
				 (a < main.size() && main[a].timestamp <= extra[b].timestamp);
		if (take_main)
			write_tags(r, {main[a++]}, 0);
		else
			write_tags(r, {extra[b++]}, 1);
	}
}

// nginx takes both publishes of one connection but gives every stream the
// same message stream id (it serves one stream per connection), so it
// cannot keep the tracks apart; the per-name recordings are checked with
// the test server below.
// Past 0xFFFFFF ms (4.66 hours) a full chunk header carries the time in an
// extended timestamp; messages longer than a chunk must still be read back
// whole, with their times, by a real server.
TEST_F(NginxPublish, TimesPastTheExtendedTimestampLimitSurviveLongMessages)
{
	support::NginxRtmp nginx;
	std::vector<Tag> track = make_track(*video, 0, 2.0);
	size_t multi_chunk = 0;
	for (Tag &t : track) {
		if (t.type == FLV_TAG_SCRIPT)
			continue;
		t.timestamp += 0x01000000u;
		// Keyframes get an HEVC filler NAL unit (decoders skip it) that
		// makes them span several chunks.
		if (t.type == FLV_TAG_VIDEO && t.body.size() > 5 && t.body[0] == 0x1C &&
		    t.body[1] == 1) {
			Bytes filler = {0, 0, 1, 38 << 1, 1};
			filler.insert(filler.end(), 9000, 0xFF);
			filler.push_back(0x80);
			t.body.insert(t.body.end(), filler.begin(), filler.end());
		}
		uint32_t size = uint32_t(t.body.size());
		t.whole = {t.type,
			   uint8_t(size >> 16),
			   uint8_t(size >> 8),
			   uint8_t(size),
			   uint8_t(t.timestamp >> 16),
			   uint8_t(t.timestamp >> 8),
			   uint8_t(t.timestamp),
			   uint8_t(t.timestamp >> 24),
			   0,
			   0,
			   0};
		t.whole.insert(t.whole.end(), t.body.begin(), t.body.end());
		Bytes trailer = be32(11 + size);
		t.whole.insert(t.whole.end(), trailer.begin(), trailer.end());
		multi_chunk += t.body.size() > 4096;
	}
	ASSERT_GT(multi_chunk, 0u) << "the fixture needs frames longer than one chunk";

	// Data messages always go out with a full header, so a long one in the
	// middle, at a late time, carries the extended timestamp and has
	// continuation chunks; a server that read those wrongly would lose
	// track of every message after it.
	Bytes values = cat({amf_string("onMetaData"), Bytes{0x03}, be16(3), Bytes{'p', 'a', 'd'},
			    amf_string(std::string(9000, 'a')), Bytes{0, 0, 9}});
	uint32_t late = track[track.size() / 2].timestamp;
	Tag big{FLV_TAG_SCRIPT, late, values, {}};
	uint32_t big_size = uint32_t(values.size());
	big.whole = {FLV_TAG_SCRIPT,
		     uint8_t(big_size >> 16),
		     uint8_t(big_size >> 8),
		     uint8_t(big_size),
		     uint8_t(late >> 16),
		     uint8_t(late >> 8),
		     uint8_t(late),
		     uint8_t(late >> 24),
		     0,
		     0,
		     0};
	big.whole.insert(big.whole.end(), values.begin(), values.end());
	Bytes big_trailer = be32(11 + big_size);
	big.whole.insert(big.whole.end(), big_trailer.begin(), big_trailer.end());
	track.insert(track.begin() + long(track.size() / 2), big);
	{
		PublishingClient client(nginx.url(), {"late"}, 10);
		ASSERT_TRUE(RTMP_Connect(client.get()));
		ASSERT_TRUE(RTMP_AwaitStreamStart(client.get()));
		write_tags(client.get(), track, 0);
		RTMP_CloseSession(client.get());
	}
	ASSERT_TRUE(nginx.stop()) << nginx.error_log();
	// nginx's recordings count time from their first tag: compare the tags'
	// bytes and their times relative to the first.
	support::FlvFile file = support::read_flv_file(nginx.recording_path("late"));
	ASSERT_FALSE(file.tags.empty());
	const Tag *first_sent = nullptr;
	for (const Tag &t : track)
		if (t.type != FLV_TAG_SCRIPT && !first_sent)
			first_sent = &t;
	ASSERT_GE(first_sent->timestamp, 0x01000000u);
	uint32_t shift = first_sent->timestamp - file.tags[0].timestamp;
	for (Tag &t : track)
		t.timestamp -= shift;
	expect_recorded(nginx.recording_path("late"), track);
}

TEST_F(NginxPublish, TwoStreamsArePublished)
{
	support::HttpHook hook;
	support::NginxRtmpOptions options;
	options.on_publish_url = hook.url();
	support::NginxRtmp nginx(options);

	std::vector<Tag> main = make_track(*video, 0, 1.0);
	std::vector<Tag> extra = make_track(*video, 1, 1.0);
	{
		PublishingClient client(nginx.url(), {"key", "key_audio2"}, 10);
		ASSERT_TRUE(RTMP_Connect(client.get()));
		ASSERT_TRUE(RTMP_AwaitStreamStart(client.get()));
		publish_two_tracks(client.get(), main, extra);
		RTMP_CloseSession(client.get());
	}
	ASSERT_TRUE(hook.wait_for_calls(2, std::chrono::seconds(5)));
	std::vector<std::string> names;
	for (const auto &call : hook.calls())
		names.push_back(call.call() + " " + call.name());
	EXPECT_EQ(names, (std::vector<std::string>{"publish key", "publish key_audio2"}));
	EXPECT_TRUE(nginx.stop()) << nginx.error_log();
}

TEST_F(NginxPublish, TwoStreamsAreRecordedApart)
{
	support::RtmpTestServer server;
	std::vector<Tag> main = make_track(*video, 0, 2.0);
	std::vector<Tag> extra = make_track(*video, 1, 2.0);
	{
		PublishingClient client(server.url(), {"key", "key_audio2"}, 10);
		ASSERT_TRUE(RTMP_Connect(client.get()));
		ASSERT_TRUE(RTMP_AwaitStreamStart(client.get()));
		EXPECT_NE(client->link.streams[0].id, client->link.streams[1].id);
		publish_two_tracks(client.get(), main, extra);
		RTMP_CloseSession(client.get());
	}
	ASSERT_TRUE(server.wait_unpublished("key"));
	ASSERT_TRUE(server.wait_unpublished("key_audio2"));
	ASSERT_TRUE(server.stop());
	expect_recorded(server.recording("key"), main, true);
	expect_recorded(server.recording("key_audio2"), extra, true);
}

TEST_F(NginxPublish, PublishRefusedByTheServer)
{
	support::HttpHook hook;
	hook.refuse_names({"key"});
	support::NginxRtmpOptions options;
	options.on_publish_url = hook.url();
	support::NginxRtmp nginx(options);

	PublishingClient client(nginx.url(), {"key"}, 10);
	ASSERT_TRUE(RTMP_Connect(client.get()));
	EXPECT_FALSE(RTMP_AwaitStreamStart(client.get()));
	EXPECT_FALSE(RTMP_SocketOpen(client.get()));
	ASSERT_TRUE(hook.wait_for_calls(1, std::chrono::seconds(5)));
	EXPECT_EQ(hook.calls()[0].name(), "key");
	EXPECT_EQ(hook.calls()[0].status, 403);
}

// FFmpeg listening as the server ("-listen 1") takes the publish as the
// client sends it: C2 with connect and the stream's commands, before S2 and
// before connect's answer. What it records is what was sent; Debian 12's
// FFmpeg reads no HEVC in FLV, so the track is audio alone.
TEST_F(NginxPublish, FFmpegListeningAsTheServerRecordsThePublish)
{
	support::TempDir dir;
	int port = support::free_loopback_port();
	std::string base = "rtmp://127.0.0.1:" + std::to_string(port) + "/live";
	std::filesystem::path recording = dir.path() / "ffmpeg.flv";
	support::SubprocessOptions options;
	options.argv = {"ffmpeg", "-nostdin", "-v", "error", "-listen", "1", "-i", base + "/key",
			"-c", "copy", "-f", "flv", recording.string()};
	options.stderr_path = dir.path() / "ffmpeg.log";
	support::Subprocess ffmpeg(options);

	std::vector<Tag> track = make_track(*video, 1, 2.0);
	{
		PublishingClient client(base, {"key"}, 10);
		// FFmpeg accepts one connection: it is polled for by connecting,
		// not by a probe that would take that connection.
		bool connected = false;
		for (int i = 0; i < 100 && !connected; i++) {
			connected = RTMP_Connect(client.get());
			if (!connected)
				std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		ASSERT_TRUE(connected) << ffmpeg.stderr_text();
		ASSERT_TRUE(RTMP_AwaitStreamStart(client.get())) << ffmpeg.stderr_text();
		write_tags(client.get(), track, 0);
		RTMP_CloseSession(client.get());
	}
	auto status = ffmpeg.wait_for(std::chrono::seconds(20));
	ASSERT_TRUE(status.has_value()) << "FFmpeg did not end with the publish";
	EXPECT_EQ(*status, 0) << ffmpeg.stderr_text();

	// FFmpeg writes the audio again with times of its own: the bodies
	// (the AAC sequence header first) come back in order.
	support::FlvFile file = support::read_flv_file(recording);
	ASSERT_TRUE(file.ok()) << ffmpeg.stderr_text();
	std::vector<Bytes> sent, got;
	for (const auto &t : track)
		if (t.type == FLV_TAG_AUDIO)
			sent.push_back(t.body);
	for (const auto &t : file.tags)
		if (t.type == FLV_TAG_AUDIO)
			got.push_back(t.body);
	EXPECT_EQ(got.size(), sent.size());
	EXPECT_TRUE(got == sent) << "the recorded audio differs from what was sent";
}

// RTMPS through nginx's TLS front, the test CA trusted through SSL_CERT_FILE:
// the right certificate publishes; one for another name and one from an
// untrusted CA fail verification.
class NginxTls : public NginxPublish {
protected:
	void SetUp() override
	{
		pki = std::make_unique<support::TestPki>();
		support::NginxRtmpOptions options;
		options.tls_fronts = {pki->localhost().front(), pki->other_host().front(),
				      pki->untrusted_localhost().front(),
				      pki->loopback_address().front(),
				      pki->other_address().front()};
		nginx = std::make_unique<support::NginxRtmp>(options);
		setenv("SSL_CERT_FILE", pki->ca_cert().c_str(), 1);
	}
	void TearDown() override
	{
		unsetenv("SSL_CERT_FILE");
		nginx.reset();
		pki.reset();
	}
	std::unique_ptr<support::TestPki> pki;
	std::unique_ptr<support::NginxRtmp> nginx;
};

TEST_F(NginxTls, TrustedCertificatePublishes)
{
	std::vector<Tag> track = make_track(*video, 0, 1.0);
	{
		PublishingClient client(nginx->tls_url(0, "localhost"), {"tlskey"}, 10);
		ASSERT_TRUE(RTMP_Connect(client.get())) << client->last_error_code;
		EXPECT_NE(client->sock_buf.tls, nullptr);
		ASSERT_TRUE(RTMP_AwaitStreamStart(client.get()));
		write_tags(client.get(), track, 0);
		RTMP_CloseSession(client.get());
		EXPECT_EQ(client->sock_buf.tls, nullptr);
	}
	ASSERT_TRUE(nginx->stop()) << nginx->error_log();
	expect_recorded(nginx->recording_path("tlskey"), track);
}

TEST_F(NginxTls, CertificatesThatDoNotVerify)
{
	struct Case {
		size_t front;
		const char *text;
	} cases[] = {
		{1, "The certificate Common Name (CN) does not match with the expected CN"},
		{2, "The certificate is not correctly signed by the trusted CA"},
	};
	for (const auto &c : cases) {
		LogCapture log;
		PublishingClient client(nginx->tls_url(c.front, "localhost"), {"key"}, 10);
		EXPECT_FALSE(RTMP_Connect(client.get()));
		EXPECT_EQ(client->last_error_code, -0x2700) << c.front;
		EXPECT_FALSE(RTMP_SocketOpen(client.get()));
		EXPECT_EQ(client->sock_buf.tls, nullptr);
		EXPECT_TRUE(log.contains(RTMP_LOGERROR, "RTMP_Connect1, Cert verify failed: "))
			<< log.dump();
		EXPECT_TRUE(log.contains(RTMP_LOGERROR, c.text)) << log.dump();
	}
}

// A URL that names the server by its address: the certificate must carry
// that address in an iPAddress entry (the TLS library matches names only).
// Names, a common name and other addresses do not stand in for it.
TEST_F(NginxTls, AddressInTheUrlMatchesTheCertificatesAddressEntries)
{
	struct Case {
		const char *what;
		size_t front;
		bool publishes;
	} cases[] = {
		{"address entry only", 3, true},
		{"names and another address", 4, false},
		{"another name only", 1, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		PublishingClient client(nginx->tls_url(c.front, "127.0.0.1"), {"addr"}, 10);
		bool connected = RTMP_Connect(client.get());
		EXPECT_EQ(connected, c.publishes) << log.dump();
		if (c.publishes) {
			EXPECT_TRUE(RTMP_AwaitStreamStart(client.get()));
			RTMP_CloseSession(client.get());
			continue;
		}
		EXPECT_EQ(client->last_error_code, -0x2700);
		EXPECT_TRUE(log.contains(RTMP_LOGERROR, "The certificate Common Name (CN) does not "
							"match with the expected CN"))
			<< log.dump();
	}
}

TEST(TlsAddress, HostsThatAreAddressesAndTheEntriesThatNameThem)
{
	struct Case {
		const char *host;
		bool address;
		size_t length;
	} cases[] = {
		{"127.0.0.1", true, 4},  {"[::1]", true, 16},     {"[2001:db8::7]", true, 16},
		{"::1", true, 16},       {"localhost", false, 0}, {"127.0.0.1.example", false, 0},
		{"[::1", false, 0},      {"[]", false, 0},        {"", false, 0},
		{"999.0.0.1", false, 0},
	};
	for (const auto &c : cases) {
		RTMPTlsAddress address;
		EXPECT_EQ(RTMP_TLS_HostAddress(c.host, &address), c.address) << c.host;
		if (c.address) {
			EXPECT_EQ(address.length, c.length) << c.host;
		}
	}

	support::TestPki pki;
	mbedtls_x509_crt crt;
	mbedtls_x509_crt_init(&crt);
	ASSERT_EQ(mbedtls_x509_crt_parse_file(&crt, pki.other_address().cert.c_str()), 0);
	RTMPTlsAddress loopback, other, v6;
	ASSERT_TRUE(RTMP_TLS_HostAddress("127.0.0.1", &loopback));
	ASSERT_TRUE(RTMP_TLS_HostAddress("127.0.0.2", &other));
	ASSERT_TRUE(RTMP_TLS_HostAddress("[::ffff:127.0.0.2]", &v6));
	EXPECT_FALSE(RTMP_TLS_CertNamesAddress(&crt, &loopback));
	EXPECT_TRUE(RTMP_TLS_CertNamesAddress(&crt, &other));
	EXPECT_FALSE(RTMP_TLS_CertNamesAddress(&crt, &v6)) << "16 bytes never match a 4-byte entry";
	mbedtls_x509_crt_free(&crt);
}
