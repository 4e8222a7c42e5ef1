// Writes the fuzz targets' seed corpora from real traffic: the RTMP client
// publishes a few seconds of the HEVC fixture to nginx and to the Python
// test server (in many of its modes) through a capturing proxy, and the
// bytes the servers sent become seeds. Run by hand, from the build tree:
//
//   make_fuzz_corpus <source dir>/fuzz/corpus [target...]
//
// Files are named after the run that produced them and rewritten on every
// run; hand-written seeds and regression cases (other names) are left alone.
// Named targets limit the run to their corpora: the others keep their files
// as they are.
// The URL and bind-address corpora are texts, not traffic: see the tables
// at the end.
#include <obs.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "amf.h"
#include "flv_mux.h"
#include "rtmp_client.h"
#include "rtmp_log.h"
#include "tests/support/hevc_fixture.h"
#include "tools/support/nginx_rtmp.h"
#include "tools/support/rtmp_test_server.h"
#include "tools/throttle-proxy/throttle_proxy.h"
#include "tests/support/wire.h"

namespace fs = std::filesystem;
namespace support = quarn::support;
using quarn::rtmp_test::Bytes;
using quarn::rtmp_test::ChunkParser;

namespace {

constexpr size_t kHandshakeBytes = 1 + 1536 + 1536;

// Flag bits the targets read from their first byte.
constexpr uint8_t kTwoStreams = 1;
constexpr uint8_t kCredentials = 2;
constexpr uint8_t kAcknowledge = 4;
// The handshake target's flags.
constexpr uint8_t kHandshakeEncrypted = 1;
constexpr uint8_t kHandshakeAnswering = 2;
constexpr uint8_t kHandshakeOtherScheme = 4;
constexpr uint8_t kHandshakeReadStream = 16;

struct Run {
	std::string name;
	std::string app = "live";
	std::string scheme = "rtmp";
	int streams = 1;
	bool credentials = false;
};

struct Capture {
	std::vector<Bytes> to_client; // per connection
	std::vector<Bytes> to_server;
};

Bytes take_tag(uint8_t *data, size_t size)
{
	Bytes tag(data, data + size);
	bfree(data);
	return tag;
}

Bytes media_tag(obs_encoder_type type, const Bytes &payload, int64_t pts, int64_t dts, bool key,
		bool header)
{
	encoder_packet p{};
	p.data = const_cast<uint8_t *>(payload.data());
	p.size = payload.size();
	p.pts = pts;
	p.dts = dts;
	p.timebase_num = 1;
	p.timebase_den = 30;
	p.type = type;
	p.keyframe = key;
	uint8_t *out = nullptr;
	size_t size = 0;
	flv_mux_packet(&p, 0, &out, &size, header);
	return take_tag(out, size);
}

Bytes metadata_tag(size_t track)
{
	flv_stream_facts facts{};
	facts.with_video = track == 0;
	facts.width = 320;
	facts.height = 240;
	facts.video_bitrate = 800;
	facts.frame_rate = 30;
	facts.audio_bitrate = 128;
	facts.sample_rate = 48000;
	facts.channels = 2;
	std::vector<uint8_t> body(FLV_METADATA_BUFFER_SIZE);
	size_t n = flv_write_onmetadata_body(&facts, body.data(), body.size());
	body.resize(n);
	Bytes tag = {
		FLV_TAG_SCRIPT, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0, 0, 0, 0, 0, 0, 0};
	tag.insert(tag.end(), body.begin(), body.end());
	uint32_t total = uint32_t(tag.size());
	tag.insert(tag.end(), {uint8_t(total >> 24), uint8_t(total >> 16), uint8_t(total >> 8),
			       uint8_t(total)});
	return tag;
}

// The client publishing as the stream output drives it: a few frames, then
// the closing commands.
void publish(const std::string &url, const Run &run)
{
	auto *r = new RTMPSession;
	RTMP_SessionInit(r);
	RTMP_ResetLink(r);
	if (!RTMP_ApplyURL(r, url.c_str())) {
		std::fprintf(stderr, "%s: URL refused\n", run.name.c_str());
	} else {
		RTMP_SetPublishMode(r);
		r->link.timeout = 5;
		r->link.flash_ver = AmfString AMF_LITERAL("FMLE/3.0 (compatible; FMSc/1.0)");
		r->link.swf_url = r->link.tc_url;
		if (run.credentials) {
			r->link.pub_user = AmfString AMF_LITERAL("user");
			r->link.pub_passwd = AmfString AMF_LITERAL("secret");
		}
		RTMP_AppendStream(r, "key");
		for (int i = 1; i < run.streams; i++)
			RTMP_AppendStream(r, ("track" + std::to_string(i + 1)).c_str());
		r->out_chunk_size = 4096;
		r->send_chunk_size_info = true;
		r->use_nagle = true;

		if (RTMP_Connect(r) && RTMP_AwaitStreamStart(r)) {
			const auto &fx = support::HevcFixture::load();
			const Bytes aac_config = {0x11, 0x90};
			for (int s = 0; s < run.streams; s++) {
				Bytes tag = metadata_tag(size_t(s));
				RTMP_Write(r, reinterpret_cast<const char *>(tag.data()),
					   int(tag.size()), s);
			}
			for (int s = 0; s < run.streams; s++) {
				Bytes tag =
					media_tag(OBS_ENCODER_AUDIO, aac_config, 0, 0, false, true);
				RTMP_Write(r, reinterpret_cast<const char *>(tag.data()),
					   int(tag.size()), s);
				if (s == 0) {
					Bytes v = media_tag(OBS_ENCODER_VIDEO, fx.extradata, 0, 0,
							    true, true);
					RTMP_Write(r, reinterpret_cast<const char *>(v.data()),
						   int(v.size()), 0);
				}
			}
			for (size_t i = 0; i < 12 && i < fx.packets.size(); i++) {
				const auto &p = fx.packets[i];
				Bytes tag = media_tag(OBS_ENCODER_VIDEO, p.data, p.pts + 2,
						      p.dts + 2, p.keyframe, false);
				RTMP_Write(r, reinterpret_cast<const char *>(tag.data()),
					   int(tag.size()), 0);
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(300));
		} else {
			std::fprintf(stderr, "%s: no stream (error %d)\n", run.name.c_str(),
				     r->last_error_code);
		}
		RTMP_CloseSession(r);
	}
	RTMP_ResetLink(r);
	RTMP_TLS_Release(r);
	delete r;
}

Capture capture(int upstream_port, const Run &run)
{
	support::ThrottleProxyOptions o;
	o.upstream_port = upstream_port;
	o.capture = true;
	support::ThrottleProxy proxy(o);
	std::string url =
		run.scheme + "://127.0.0.1:" + std::to_string(proxy.port()) + "/" + run.app;
	publish(url, run);
	// The proxy forwards the last bytes a moment after the client closed.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	Capture c;
	for (size_t i = 0; i < proxy.connections_accepted(); i++) {
		c.to_client.push_back(proxy.captured(i, support::Direction::to_client));
		c.to_server.push_back(proxy.captured(i, support::Direction::to_server));
	}
	return c;
}

class CorpusWriter {
public:
	// Only the named targets' corpora are written (all when none is named).
	CorpusWriter(fs::path root, std::set<std::string> targets)
		: m_root(std::move(root)), m_targets(std::move(targets))
	{
	}

	bool wanted(const std::string &target) const
	{
		return m_targets.empty() || m_targets.count(target);
	}

	// Seeds of earlier runs go first: a run may now give fewer of them.
	void remove_generated(const std::vector<std::string> &prefixes)
	{
		if (!fs::exists(m_root))
			return;
		for (const auto &dir : fs::directory_iterator(m_root)) {
			if (!dir.is_directory() || !wanted(dir.path().filename().string()))
				continue;
			for (const auto &file : fs::directory_iterator(dir.path())) {
				std::string name = file.path().filename().string();
				for (const auto &prefix : prefixes) {
					if (name.rfind(prefix, 0) == 0) {
						fs::remove(file.path());
						break;
					}
				}
			}
		}
	}

	// The same bytes twice in one corpus are written once.
	void write(const std::string &target, const std::string &name, const Bytes &bytes)
	{
		if (!wanted(target) || !m_seen[target].insert(bytes).second)
			return;
		fs::path dir = m_root / target;
		fs::create_directories(dir);
		std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
		out.write(reinterpret_cast<const char *>(bytes.data()),
			  std::streamsize(bytes.size()));
		m_written++;
	}
	int written() const { return m_written; }

private:
	fs::path m_root;
	std::set<std::string> m_targets;
	int m_written = 0;
	std::map<std::string, std::set<Bytes>> m_seen;
};

Bytes with_flags(uint8_t flags, const Bytes &rest)
{
	Bytes b = {flags};
	b.insert(b.end(), rest.begin(), rest.end());
	return b;
}

void append_piece(Bytes &out, const Bytes &body)
{
	size_t n = std::min<size_t>(body.size(), 0xffff);
	out.push_back(uint8_t(n));
	out.push_back(uint8_t(n >> 8));
	out.insert(out.end(), body.begin(), body.begin() + long(n));
}

// The same exchange from a server that answers the signed handshake: its
// type, a private value, this S1 and S2 as the bases the peer signs, and the
// stream, which the peer encrypts. A few exchanges are enough: the streams
// are the chunk stream target's seeds.
void write_signed_handshakes(CorpusWriter &w, const std::string &name, const Bytes &to_client)
{
	static const std::set<std::string> signed_sources = {"nginx",
							     "pyserver-default",
							     "pyserver-ping",
							     "pyserver-chunk-60000",
							     "pyserver-bwcheck",
							     "pyserver-adobe-need-auth-conn0"};
	if (!signed_sources.count(name))
		return;
	for (uint8_t type : {6, 8, 9}) {
		for (uint8_t scheme : {uint8_t(0), kHandshakeOtherScheme}) {
			Bytes seed = {uint8_t(kHandshakeEncrypted | kHandshakeAnswering |
					      kHandshakeReadStream | scheme),
				      type};
			for (int i = 0; i < 16; i++)
				seed.push_back(uint8_t(0x30 + i * 7));
			seed.insert(seed.end(), to_client.begin() + 1, to_client.end());
			w.write("handshake",
				name + "-signed-" + std::to_string(type) + (scheme ? "-other" : ""),
				seed);
		}
	}
}

// The transport target's seeds: the stream after the handshake through the
// layers of plain RTMP and of the tunnel, and for every fourth connection
// also through one of the protocols whose handshakes cost milliseconds (TLS,
// RC4), in turn, so that the runs spend most of their time past the
// handshakes; each seed with its own send-path
// schedule, way of reading (all of it, or publishing media between
// discarding reads) and cut of the stream into the peer's writes.
void write_transport_seeds(CorpusWriter &w, const std::string &name, const Run &run,
			   const Bytes &stream)
{
	constexpr uint8_t kSecondStream = 16, kPublishMedia = 32, kWithCredentials = 64,
			  kSmallWrites = 128;
	// The protocol nibble and the second byte's bits 4-5 that pick it.
	struct Protocol {
		uint8_t value;
		uint8_t second;
		const char *label;
	};
	static const Protocol slow[] = {
		{15, 0x00, "rtmps"}, {15, 0x10, "rtmpts"}, {15, 0x20, "rtmpe"}, {15, 0x30, "rtmpte"}};
	static const Bytes schedules[] = {
		{}, {0x00, 0xff}, {0x41, 0xff, 0x10, 0x7f, 0xc0}, {0x60, 0x20, 0xff, 0xff}};
	static const size_t cuts[] = {0xffff, 1000, 4096, 137};
	static size_t round = 0, connection = 0;
	std::vector<Protocol> protocols = {{0, 0, "rtmp"}, {1, 0, "rtmpt"}};
	if (connection++ % 4 == 0)
		protocols.push_back(slow[(connection / 4) % 4]);
	for (const auto &p : protocols) {
		size_t v = round++ % 4;
		uint8_t flags = uint8_t(p.value | (run.streams > 1 ? kSecondStream : 0) |
					(run.credentials ? kWithCredentials : 0) |
					(v & 1 ? kPublishMedia : 0) | (v & 2 ? kSmallWrites : 0));
		const Bytes &schedule = schedules[v];
		Bytes seed = {flags, uint8_t(p.second | (v & 1 ? 9 : 0)), uint8_t(schedule.size())};
		seed.insert(seed.end(), schedule.begin(), schedule.end());
		for (size_t at = 0; at < stream.size(); at += cuts[v])
			append_piece(seed, Bytes(stream.begin() + long(at),
						 stream.begin() + long(std::min(stream.size(),
										at + cuts[v]))));
		w.write("transport", name + "-" + p.label, seed);
	}
}

// One connection's bytes cut up for every target that reads them.
void write_connection(CorpusWriter &w, const std::string &name, const Run &run,
		      const Bytes &to_client, const Bytes &to_server)
{
	uint8_t flags = uint8_t((run.streams > 1 ? kTwoStreams : 0) |
				(run.credentials ? kCredentials : 0) | kAcknowledge);
	size_t hs = std::min(to_client.size(), kHandshakeBytes);
	w.write("handshake", name,
		with_flags(0, Bytes(to_client.begin(), to_client.begin() + long(hs))));
	if (to_client.size() <= kHandshakeBytes)
		return;
	Bytes stream(to_client.begin() + long(kHandshakeBytes), to_client.end());
	w.write("chunk_stream", name, with_flags(flags, stream));
	write_transport_seeds(w, name, run, stream);

	// The server's commands in order, for the command handler; every AMF
	// body of both directions for the decoders.
	Bytes commands = {flags};
	int amf = 0;
	for (int dir = 0; dir < 2; dir++) {
		const Bytes &bytes = dir == 0 ? to_client : to_server;
		if (bytes.size() <= kHandshakeBytes)
			continue;
		ChunkParser parser(128);
		parser.feed(bytes.data() + kHandshakeBytes, bytes.size() - kHandshakeBytes);
		while (auto m = parser.next()) {
			bool command = m->type == RTMP_PACKET_TYPE_INVOKE;
			bool data = m->type == RTMP_PACKET_TYPE_INFO;
			if (!command && !data)
				continue;
			if (dir == 0 && command)
				append_piece(commands, m->body);
			Bytes body = m->body;
			// Data messages from the client begin with "@setDataFrame".
			w.write("amf_decode",
				name + "-" + (dir == 0 ? "server" : "client") + "-" +
					std::to_string(amf++),
				with_flags(0, body));
		}
	}
	if (commands.size() > 1)
		w.write("invoke", name, commands);
	write_signed_handshakes(w, name, to_client);
}

// A tunnelled connection: the server's bytes are HTTP responses, seeds for
// the tunnel target as a whole session and as bare responses.
void write_tunnel_connection(CorpusWriter &w, const std::string &name, const Bytes &to_client)
{
	w.write("http_tunnel", name + "-session", with_flags(1, to_client));
	w.write("http_tunnel", name + "-responses", with_flags(0, to_client));
}

// An encrypted connection as it was: the signed handshake with this
// connection's C1, then RC4 bytes. Replayed to another C1 it fails the
// digest checks, which is a path too.
void write_encrypted_connection(CorpusWriter &w, const std::string &name, const Bytes &to_client)
{
	w.write("handshake", name,
		with_flags(kHandshakeEncrypted | kHandshakeReadStream, to_client));
}

void write_capture(CorpusWriter &w, const Run &run, const Capture &c)
{
	for (size_t i = 0; i < c.to_client.size(); i++) {
		std::string name =
			c.to_client.size() > 1 ? run.name + "-conn" + std::to_string(i) : run.name;
		if (run.scheme == "rtmpt" || run.scheme == "rtmpte")
			write_tunnel_connection(w, name, c.to_client[i]);
		else if (run.scheme == "rtmpe")
			write_encrypted_connection(w, name, c.to_client[i]);
		else
			write_connection(w, name, run, c.to_client[i], c.to_server[i]);
	}
	std::printf("%-28s %zu connection(s)\n", run.name.c_str(), c.to_client.size());
}

struct ServerRun {
	Run run;
	std::vector<std::string> flags;
};

std::vector<ServerRun> python_server_runs()
{
	auto users = std::vector<std::string>{"--user", "user:secret"};
	auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	return {
		{{"pyserver-default"}, {}},
		{{"pyserver-two-streams", "live", "rtmp", 2}, {}},
		{{"pyserver-chunk-60000"}, {"--chunk-size", "60000"}},
		{{"pyserver-chunk-1"}, {"--chunk-size", "1"}},
		{{"pyserver-ping"}, {"--ping", "1234"}},
		{{"pyserver-small-window"},
		 {"--window-ack-size", "1000", "--peer-bandwidth", "1000"}},
		{{"pyserver-bwdone"}, {"--send-after-connect", R"(["onBWDone", 0, null])"}},
		{{"pyserver-bwcheck"}, {"--send-after-connect", R"(["_onbwcheck", 7, null])"}},
		{{"pyserver-ping-call"}, {"--send-after-connect", R"(["ping", 9, null])"}},
		{{"pyserver-close"}, {"--send-after-connect", R"(["close", 0, null])"}},
		{{"pyserver-extra-status"}, {"--extra-status", "NetStream.Play.PublishNotify"}},
		{{"pyserver-media-before-start"}, {"--media-before-start"}},
		{{"pyserver-publish-badname"}, {"--publish-status", "NetStream.Publish.BadName"}},
		{{"pyserver-publish-denied"}, {"--publish-status", "NetStream.Publish.Denied"}},
		{{"pyserver-after-publish-unpublish"},
		 {"--send-after-publish",
		  R"(["onStatus", 0, null, {"level": "status", "code": "NetStream.Play.UnpublishNotify"}])"}},
		{{"pyserver-after-publish-fcunsubscribe"},
		 {"--send-after-publish", R"(["onFCUnsubscribe", 0, null])"}},
		{{"pyserver-adobe-need-auth", "live", "rtmp", 1, true},
		 with({"--auth", "adobe"}, users)},
		{{"pyserver-adobe-challenge", "live?authmod=adobe&user=user", "rtmp", 1, true},
		 with({"--auth", "adobe"}, users)},
		{{"pyserver-adobe-no-opaque", "live?authmod=adobe&user=user", "rtmp", 1, true},
		 with({"--auth", "adobe", "--auth-fault", "no-opaque"}, users)},
		{{"pyserver-adobe-no-such-user", "live?authmod=adobe&user=nobody", "rtmp", 1, true},
		 with({"--auth", "adobe"}, users)},
		{{"pyserver-adobe-failed",
		  "live?authmod=adobe&user=user&challenge=AAAAAA==&response=x&opaque=y", "rtmp", 1,
		  true},
		 with({"--auth", "adobe"}, users)},
		{{"pyserver-llnw-need-auth", "live", "rtmp", 1, true},
		 with({"--auth", "llnw"}, users)},
		{{"pyserver-llnw-challenge", "live?authmod=llnw&user=user", "rtmp", 1, true},
		 with({"--auth", "llnw"}, users)},
		{{"pyserver-llnw-repeat", "live?authmod=llnw&user=user", "rtmp", 1, true},
		 with({"--auth", "llnw", "--auth-fault", "repeat-need-auth"}, users)},
		{{"pyserver-rtmpe", "live", "rtmpe"}, {}},
		{{"pyserver-rtmpe-simple-answer", "live", "rtmpe"},
		 {"--handshake-fault", "simple-answer"}},
		{{"pyserver-rtmpe-other-scheme", "live", "rtmpe"},
		 {"--handshake-fault", "other-scheme"}},
		{{"pyserver-rtmpe-bad-signature", "live", "rtmpe"},
		 {"--handshake-fault", "bad-signature"}},
		{{"pyserver-rtmpe-bad-digest", "live", "rtmpe"},
		 {"--handshake-fault", "bad-digest"}},
		{{"pyserver-rtmpt", "live", "rtmpt"}, {}},
		{{"pyserver-rtmpt-two-streams", "live", "rtmpt", 2}, {}},
		{{"pyserver-rtmpt-split", "live", "rtmpt"}, {"--tunnel-fault", "split"}},
		{{"pyserver-rtmpt-bad-status", "live", "rtmpt"}, {"--tunnel-fault", "bad-status"}},
		{{"pyserver-rtmpt-no-length", "live", "rtmpt"}, {"--tunnel-fault", "no-length"}},
		{{"pyserver-rtmpt-zero-length", "live", "rtmpt"},
		 {"--tunnel-fault", "zero-length"}},
		{{"pyserver-rtmpt-negative-length", "live", "rtmpt"},
		 {"--tunnel-fault", "negative-length"}},
		{{"pyserver-rtmpt-huge-length", "live", "rtmpt"},
		 {"--tunnel-fault", "huge-length"}},
		{{"pyserver-rtmpt-open-fault", "live", "rtmpt"},
		 {"--tunnel-fault", "no-length", "--tunnel-fault-at", "0"}},
		{{"pyserver-rtmpte", "live", "rtmpte"}, {}},
	};
}

// Texts a user types. URLs: the schemes, hosts with and without ports,
// IPv6 literals, odd separators; stream names follow the URL after a NUL
// (embedded NULs, so the table holds sizes). Bind addresses: the forms
// the "bind_ip" setting may hold.
const char *const kBindSeeds[] = {
	"10.0.0.5",   "fe80::1",           "127.0.0.1:8080", "[::1]:80", "::ffff:1.2.3.4", "1.2.3",
	"fe80::1%lo", "[fe80::1%1]:65535", "default",        "",         "256.1.1.1",      "::1]:",
	":::",
};

void write_text_seeds(CorpusWriter &w)
{
	static const std::vector<std::pair<const char *, size_t>> urls = {
#define SEED(text) {text, sizeof(text) - 1}
		SEED("rtmp://localhost/live"),
		SEED("RTMPS://Host/app/"),
		SEED("rtmp://[::1]:1936/live"),
		SEED("rtmp://host:70000/live"),
		SEED("ftp://host/live"),
		SEED("rtmp://host"),
		SEED("rtmpt://host:8080/app/inst"),
		SEED("rtmpe://host/live"),
		SEED("rtmpte://host/live?token=abc"),
		SEED("rtmpts://a.b.c/x/y/z/"),
		SEED("rtmfp://host:1935/"),
		SEED("rtmp://"),
		SEED("rtmp:/host"),
		SEED("rtmp://host:/live"),
		SEED("rtmp://user@host:1935/live"),
		SEED("rtmp://[fe80::1%eth0]:1935/live"),
		SEED("rtmp://host/live\0key"),
		SEED("rtmp://host/"
		     "live\0name.flv\0?slist=a.flv&x\0mp4:clip.mp4\0clip.mp4?x=1\0%41b%4\0x.mp3"),
		SEED("rtmp://host/live\0a\0b\0c\0d\0e\0f\0g\0h\0i"),
#undef SEED
	};
	int i = 0;
	for (const auto &[text, size] : urls)
		w.write("url", "seed-" + std::to_string(i++),
			Bytes(reinterpret_cast<const uint8_t *>(text),
			      reinterpret_cast<const uint8_t *>(text) + size));
	i = 0;
	for (const char *text : kBindSeeds)
		w.write("bind_address", "seed-" + std::to_string(i++),
			Bytes(reinterpret_cast<const uint8_t *>(text),
			      reinterpret_cast<const uint8_t *>(text) + std::strlen(text)));
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		std::fprintf(stderr, "usage: %s <source dir>/fuzz/corpus [target...]\n", argv[0]);
		return 2;
	}
	CorpusWriter w{fs::path(argv[1]), std::set<std::string>(argv + 2, argv + argc)};
	RTMP_LogSetThreshold(RTMP_LOGWARNING);

	w.remove_generated({"nginx", "pyserver", "seed-"});
	write_text_seeds(w);

	try {
		for (int streams : {1, 2}) {
			support::NginxRtmp nginx;
			Run run{streams == 1 ? "nginx" : "nginx-two-streams", "live", "rtmp",
				streams};
			write_capture(w, run, capture(nginx.port(), run));
		}
		{
			support::NginxRtmpOptions o;
			o.chunk_size = 128;
			support::NginxRtmp nginx(o);
			Run run{"nginx-chunk-128"};
			write_capture(w, run, capture(nginx.port(), run));
		}
		for (const ServerRun &s : python_server_runs()) {
			support::RtmpTestServer server(s.flags);
			write_capture(w, s.run, capture(server.port(), s.run));
		}
	} catch (const std::exception &e) {
		std::fprintf(stderr, "capture failed: %s\n", e.what());
		return 1;
	}
	std::printf("%d corpus files written\n", w.written());
	return 0;
}
