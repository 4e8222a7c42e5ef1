// HTTP tunnelling: the requests the client writes (checked byte for byte
// against a socket-pair peer), the responses it accepts and the ones it
// refuses, one request per message, and publishing through the tunnel of
// the independent test server, plain and over TLS, with its faults.
#include "secure_fixture.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <util/bmem.h>

#include "tests/support/test_pki.h"

using namespace quarn::rtmp_test;
namespace support = quarn::support;

namespace {

Bytes text_bytes(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

std::string as_text(const Bytes &b)
{
	return std::string(b.begin(), b.end());
}

// A response as a tunnel server sends one: headers, then the body.
Bytes response(const Bytes &body, const std::string &length_header = "")
{
	std::string head =
		"HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: application/x-fcs\r\n";
	head += length_header.empty() ? "Content-Length: " + std::to_string(body.size()) + "\r\n"
				      : length_header;
	head += "\r\n";
	Bytes out = text_bytes(head);
	out.insert(out.end(), body.begin(), body.end());
	return out;
}

// A response body after the tunnel is open: the polling byte, then data.
Bytes polled(const Bytes &data, uint8_t polling = 1)
{
	Bytes body = {polling};
	body.insert(body.end(), data.begin(), data.end());
	return body;
}

// One request as the peer reads it.
struct Request {
	std::string head; // request line and headers, up to the blank line
	Bytes body;
	std::string line() const { return head.substr(0, head.find("\r\n")); }
};

// Splits what the client wrote into requests by their Content-length.
std::vector<Request> requests_in(const Bytes &wire)
{
	std::vector<Request> out;
	std::string all = as_text(wire);
	size_t pos = 0;
	while (pos < all.size()) {
		size_t end = all.find("\r\n\r\n", pos);
		if (end == std::string::npos)
			break;
		Request r;
		r.head = all.substr(pos, end + 4 - pos);
		auto at = r.head.find("Content-length: ");
		if (at == std::string::npos)
			break;
		size_t length = std::stoul(r.head.substr(at + 16));
		r.body.assign(wire.begin() + long(end + 4), wire.begin() + long(end + 4 + length));
		out.push_back(r);
		pos = end + 4 + length;
	}
	return out;
}

std::string expected_head(const std::string &path, size_t length)
{
	return "POST " + path +
	       " HTTP/1.1\r\nHost: example.com:80\r\nAccept: */*\r\nUser-Agent: Shockwave "
	       "Flash\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\nContent-type: "
	       "application/x-fcs\r\nContent-length: " +
	       std::to_string(length) + "\r\n\r\n";
}

class TunnelPeer : public SocketPairTest {
protected:
	void SetUp() override
	{
		SocketPairTest::SetUp();
		r->link.protocol = RTMP_FEATURE_HTTP | RTMP_FEATURE_WRITE;
		r->link.hostname = AMF_LITERAL("example.com");
		r->link.port = 80;
	}
	// The state after the tunnel opened with id abc.
	void open_tunnel(int unacked = 1)
	{
		char *id = bstrdup("/abc");
		r->client_id.val = id;
		r->client_id.len = 4;
		r->unacked = unacked;
	}
	Bytes read_n(int n, int *got)
	{
		Bytes out(size_t(n), 0);
		*got = ReadN(r.get(), reinterpret_cast<char *>(out.data()), n);
		return out;
	}
};

} // namespace

// The open request, its answer naming the tunnel, and the first requests
// after it, through the whole of RTMP_Connect1: the handshake and the
// commands travel as "send" requests counted from 0; C2, Set Chunk Size,
// connect and the commands that prepare the stream leave together, in one
// request, before S2 is read.
TEST_F(TunnelPeer, OpenThenHandshakeAndConnectAsSendRequests)
{
	r->out_chunk_size = 4096;
	r->send_chunk_size_info = true;
	r->link.app = AMF_LITERAL("live");
	RTMP_AppendStream(r.get(), "key");
	peer_send(response(text_bytes("abc\n")));
	Bytes server_blocks = {3};
	Bytes s1 = pattern(1536, 9);
	server_blocks.insert(server_blocks.end(), s1.begin(), s1.end());
	Bytes s2 = pattern(1536, 5);
	server_blocks.insert(server_blocks.end(), s2.begin(), s2.end());
	peer_send(response(polled(server_blocks)));

	ASSERT_TRUE(RTMP_Connect1(r.get()));
	EXPECT_EQ(as_text(Bytes(r->client_id.val, r->client_id.val + r->client_id.len)), "/abc");
	EXPECT_EQ(r->client_id.len, 4);

	auto requests = requests_in(peer_drain());
	ASSERT_EQ(requests.size(), 3u);
	EXPECT_EQ(requests[0].head, expected_head("/open/1", 1));
	EXPECT_EQ(requests[0].body, Bytes{0});
	EXPECT_EQ(requests[1].head, expected_head("/send/abc/0", 1537));
	EXPECT_EQ(requests[1].body[0], 3);
	EXPECT_EQ(requests[2].line(), "POST /send/abc/1 HTTP/1.1");
	ASSERT_GT(requests[2].body.size(), 1536u);
	EXPECT_EQ(Bytes(requests[2].body.begin(), requests[2].body.begin() + 1536), s1)
		<< "C2 echoes S1";
	ChunkParser parser;
	parser.feed(Bytes(requests[2].body.begin() + 1536, requests[2].body.end()));
	std::vector<std::string> names;
	while (auto m = parser.next())
		names.push_back(m->type == 0x14 ? m->command() : "type " + std::to_string(m->type));
	EXPECT_EQ(names, (std::vector<std::string>{"type 1", "connect", "releaseStream",
						   "FCPublish", "createStream"}));
	EXPECT_EQ(r->unacked, 1); // the request with C2 is unanswered

	// Closing posts "close" on the tunnel and forgets its id.
	RTMP_CloseSession(r.get());
	auto closing = requests_in(peer_drain());
	ASSERT_FALSE(closing.empty());
	EXPECT_EQ(closing.back().head, expected_head("/close/abc/2", 1));
	EXPECT_EQ(r->client_id.val, nullptr);
	EXPECT_EQ(r->client_id.len, 0);
}

TEST_F(TunnelPeer, OpenResponses)
{
	struct Case {
		Bytes response;
		int result;
		const char *client_id;
	} cases[] = {
		{response(text_bytes("abc\n")), 0, "/abc"},
		{response(text_bytes("Xy-19_~\r")), 0, "/Xy-19_~"},
		{response(text_bytes("a b\n")), -1, nullptr},
		{response(text_bytes("a\x01z\n")), -1, nullptr},
		{response(text_bytes("a/b\n")), -1, nullptr},
		{response(text_bytes("\n")), -1, nullptr},
		{response(text_bytes(std::string(257, 'i') + "\n")), -1, nullptr},
		// A body that could never fit the receive buffer is refused at
		// once instead of waited for.
		{text_bytes("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\nabc"), -1, nullptr},
		{text_bytes("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nabc\n"), -1,
		 nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(as_text(c.response).substr(0, 60));
		reset();
		SetUp();
		peer_send(c.response);
		r->unacked = 1;
		EXPECT_EQ(HTTPTunnel_ReadResponse(r.get(), true), c.result);
		if (c.client_id) {
			ASSERT_NE(r->client_id.val, nullptr);
			EXPECT_STREQ(r->client_id.val, c.client_id);
			EXPECT_EQ(r->client_id.len, int(strlen(c.client_id)));
			EXPECT_EQ(r->sock_buf.size, 0); // the response, and no more, was taken
			EXPECT_EQ(r->unacked, 0);
		} else {
			EXPECT_EQ(r->client_id.val, nullptr);
		}
	}
}

// Responses that carry no usable body length, or that are no success,
// fail the read and close the session.
TEST_F(TunnelPeer, RefusedResponsesCloseTheSession)
{
	const Bytes body = polled(text_bytes("abcd"));
	struct Case {
		const char *what;
		Bytes bytes;
	} cases[] = {
		{"status 500",
		 text_bytes("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\n\x01"
			    "abcd")},
		{"HTTP/1.0", text_bytes("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n\x01"
					"abcd")},
		{"no length", response(body, "Content-Type: x\r\n")},
		{"zero length", response(body, "Content-Length: 0\r\n")},
		{"negative length", response(body, "Content-Length: -5\r\n")},
		{"2^32", response(body, "Content-Length: 4294967296\r\n")},
		{"beyond the limit", response(body, "Content-Length: 16777217\r\n")},
		{"not a number", response(body, "Content-Length: 5x\r\n")},
		{"empty", response(body, "Content-Length: \r\n")},
		{"headers never end", text_bytes("HTTP/1.1 200 OK\r\n" + std::string(17000, 'h'))},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		reset();
		SetUp();
		open_tunnel();
		LogCapture log;
		peer_send(c.bytes);
		int got = -1;
		read_n(4, &got);
		EXPECT_EQ(got, 0);
		// The read reports the lost link; the session's owner closes it.
		EXPECT_TRUE(r->link_lost);
		EXPECT_TRUE(log.contains(RTMP_LOGDEBUG, "ReadN, No valid HTTP response found"))
			<< log.dump();
		RTMP_CloseSession(r.get());
		EXPECT_FALSE(RTMP_SocketOpen(r.get()));
		EXPECT_EQ(r->client_id.val, nullptr);
	}
}

TEST_F(TunnelPeer, AcceptedResponses)
{
	struct Case {
		const char *what;
		std::vector<Bytes> pieces; // sent with pauses between them
		Bytes expected;
	} cases[] = {
		{"lower-case header, spaces",
		 {response(polled(text_bytes("abcd")), "content-LENGTH:   5  \r\n")},
		 text_bytes("abcd")},
		{"two responses at once",
		 {cat({response(polled(text_bytes("ab"))), response(polled(text_bytes("cd"), 3))})},
		 text_bytes("abcd")},
		{"split inside the headers and the body",
		 {text_bytes("HTTP/1.1 200 OK\r\nConte"), text_bytes("nt-Length: 5\r\n\r"),
		  text_bytes("\n\x01"), text_bytes("ab"), text_bytes("cd")},
		 text_bytes("abcd")},
		{"body larger than the receive buffer",
		 {response(polled(pattern(40000, 4)))},
		 pattern(40000, 4)},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		reset();
		SetUp();
		open_tunnel();
		std::thread feeder([&] {
			for (const auto &piece : c.pieces) {
				peer_send(piece);
				std::this_thread::sleep_for(std::chrono::milliseconds(30));
			}
		});
		int got = -1;
		Bytes data = read_n(int(c.expected.size()), &got);
		feeder.join();
		EXPECT_EQ(got, int(c.expected.size()));
		EXPECT_EQ(data, c.expected);
		EXPECT_TRUE(RTMP_SocketOpen(r.get()));
		EXPECT_EQ(r->resp_len, 0);
		// Every response was answered: nothing was polled for.
		EXPECT_TRUE(peer_drain().empty());
	}
}

// With nothing pending and every request answered, the client asks with
// "idle"; the response body's first byte is the polling byte.
TEST_F(TunnelPeer, IdlePollWhenNothingIsPending)
{
	open_tunnel(0);
	r->msg_counter = 7;
	peer_send(response(polled(text_bytes("xy"), 0x11)));
	int got = -1;
	Bytes data = read_n(2, &got);
	EXPECT_EQ(got, 2);
	EXPECT_EQ(data, text_bytes("xy"));
	EXPECT_EQ(r->polling, 0x11);
	auto requests = requests_in(peer_drain());
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0].head, expected_head("/idle/abc/7", 1));
	EXPECT_EQ(requests[0].body, Bytes{0});
	EXPECT_EQ(r->msg_counter, 8);
}

// A response whose body ends early (the server closed) fails the read.
TEST_F(TunnelPeer, BodyCutShort)
{
	open_tunnel();
	peer_send(response(polled(text_bytes("abcd")), "Content-Length: 100\r\n"));
	shutdown(peer, SHUT_WR);
	int got = -1;
	read_n(50, &got);
	EXPECT_EQ(got, 0);
	EXPECT_TRUE(r->link_lost);
}

// Every message is one request, however many chunks it takes.
TEST_F(TunnelPeer, OneRequestPerMessage)
{
	open_tunnel(0);
	r->out_chunk_size = 4096;
	Bytes big = pattern(10000, 7);
	ASSERT_TRUE(client_send(4, RTMP_PACKET_SIZE_LARGE, 40, 9, 1, big));
	ASSERT_TRUE(client_send(4, RTMP_PACKET_SIZE_MEDIUM, 80, 8, 1, pattern(50, 2)));
	auto requests = requests_in(peer_drain());
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[0].line(), "POST /send/abc/0 HTTP/1.1");
	EXPECT_EQ(requests[0].body.size(), 12 + 10000 + 2u);
	EXPECT_EQ(requests[1].line(), "POST /send/abc/1 HTTP/1.1");
	ChunkParser parser(4096);
	parser.feed(requests[0].body);
	parser.feed(requests[1].body);
	auto first = parser.next();
	ASSERT_TRUE(first);
	EXPECT_EQ(first->body, big);
	EXPECT_EQ(first->chunks.size(), 3u);
	auto second = parser.next();
	ASSERT_TRUE(second);
	EXPECT_EQ(second->body, pattern(50, 2));
	EXPECT_EQ(parser.error(), "");
}

// ---- the test server's tunnel ----

TEST(TunnelPublish, RequestsAndRecording)
{
	support::RtmpTestServer server({"--tunnel-client-id", "abc"});
	auto track = sample_track();
	{
		PublishingClient client(server.url("live", "rtmpt"), {"tkey"});
		publish_track(server, client, "tkey", track);
		ASSERT_TRUE(server.wait_for_event({"\"command\": \"close\""}));
	}
	expect_recorded(server, "tkey", track);

	auto tunnel = events_with(server, {"\"event\": \"tunnel\""});
	ASSERT_GT(tunnel.size(), 3u);
	EXPECT_NE(tunnel[0].find("\"line\": \"POST /open/1 HTTP/1.1\""), std::string::npos);
	EXPECT_NE(tunnel[1].find("\"line\": \"POST /send/abc/0 HTTP/1.1\""), std::string::npos);
	EXPECT_NE(tunnel.back().find("\"command\": \"close\""), std::string::npos);
	EXPECT_NE(tunnel[0].find("\"User-Agent\": \"Shockwave Flash\""), std::string::npos);
	// The largest tags went out whole, each in one request.
	EXPECT_FALSE(events_with(server, {"\"command\": \"send\"", "\"body_size\": 1"}).empty());
	size_t largest = 0;
	for (const auto &line : events_with(server, {"\"command\": \"send\""})) {
		auto at = line.find("\"body_size\": ");
		largest = std::max(largest, size_t(std::stoul(line.substr(at + 13))));
	}
	EXPECT_GT(largest, 8192u);
	// No sequence gaps, no stray requests.
	EXPECT_TRUE(events_with(server, {"\"event\": \"anomaly\""}).empty());
	EXPECT_TRUE(events_with(server, {"\"event\": \"http_error\""}).empty());
}

TEST(TunnelPublish, OverTheServersTls)
{
	support::TestPki pki;
	setenv("SSL_CERT_FILE", pki.ca_cert().c_str(), 1);
	support::RtmpTestServer server({"--tls-cert", pki.localhost().cert.string(), "--tls-key",
					pki.localhost().key.string()});
	auto track = sample_track();
	{
		PublishingClient client(server.url("live", "rtmpts"), {"secure"});
		unsetenv("SSL_CERT_FILE");
		publish_track(server, client, "secure", track);
	}
	expect_recorded(server, "secure", track);
	auto handshakes = events_with(server, {"\"event\": \"handshake\""});
	ASSERT_EQ(handshakes.size(), 1u);
	EXPECT_NE(handshakes[0].find("\"transport\": \"rtmpts\""), std::string::npos);
}

// A faulty response of the server's, at the open (0) or at the first
// answer after it (1), ends the connection attempt; a response written in
// pieces is read whole.
TEST(TunnelPublish, FaultyResponses)
{
	struct Case {
		const char *fault;
		const char *at;
		bool connects;
		const char *line;
	} cases[] = {
		{"bad-status", "0", false, "RTMP_Connect1, Could not connect for handshake"},
		{"no-length", "0", false, "RTMP_Connect1, Could not connect for handshake"},
		{"bad-status", "1", false, "ReadN, No valid HTTP response found"},
		{"no-length", "1", false, "ReadN, No valid HTTP response found"},
		{"zero-length", "1", false, "ReadN, No valid HTTP response found"},
		{"negative-length", "1", false, "ReadN, No valid HTTP response found"},
		{"huge-length", "1", false, "ReadN, No valid HTTP response found"},
		{"huge-length", "3", false, "ReadN, No valid HTTP response found"},
		{"split", "1", true, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.fault) + " at " + c.at);
		support::RtmpTestServer server(
			{"--tunnel-fault", c.fault, "--tunnel-fault-at", c.at});
		LogCapture log;
		PublishingClient client(server.url("live", "rtmpt"), {"key"});
		if (c.connects) {
			auto track = sample_track(6);
			publish_track(server, client, "key", track);
			expect_recorded(server, "key", track);
			continue;
		}
		bool started = RTMP_Connect(client.get()) && RTMP_AwaitStreamStart(client.get());
		EXPECT_FALSE(started);
		EXPECT_FALSE(RTMP_SocketOpen(client.get()));
		EXPECT_TRUE(log.contains(RTMP_LOGDEBUG, c.line)) << log.dump();
	}
}
