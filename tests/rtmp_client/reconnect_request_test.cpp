// What the client needs for the server's reconnect request: following the
// server's messages from bytes pushed in pieces (chunk headers of every
// format, the server's chunk size, extended timestamps, bodies it passes
// over, streams it cannot follow), reading the request itself, resolving
// its tcUrl against the current URL, and moving a connected session from
// one record into another.
#include "tests/support/client_fixture.h"

#include "rtmp_incoming.h"
#include "rtmp_reconnect_request.h"
#include "server_messages.h"

#include <cstring>

using namespace quarn::rtmp_test;

namespace {

struct Heard {
	uint8_t type;
	uint32_t stream_id;
	Bytes body;
};

void hear(void *param, uint8_t type, uint32_t stream_id, const char *body, uint32_t size)
{
	static_cast<std::vector<Heard> *>(param)->push_back(
		{type, stream_id, Bytes(body, body + size)});
}

Bytes request_body(const std::string &tc_url, const std::string &code =
					       "NetConnection.Connect.ReconnectRequest")
{
	std::vector<std::pair<std::string, std::string>> info = {
		{"level", "status"}, {"code", code}, {"description", "move, please"}};
	if (!tc_url.empty())
		info.push_back({"tcUrl", tc_url});
	return cat({amf_string("onStatus"), amf_number(0), amf_null(), amf_object(info)});
}

// A session whose reading left off with these headers and chunk size.
struct SessionState {
	SessionPtr r = make_session();
};

} // namespace

TEST(ServerMessages, AreFollowedFromPiecesOfAnySize)
{
	Bytes status = request_body("rtmp://other/live");
	Bytes big(70000, 0x5A); // past what is kept: passed over
	Bytes ack = be32(123456);
	// The server's chunk size 128 at first, then 4000; a message in
	// several chunks with format 3 continuations; a format 1 header on a
	// chunk stream the session's own reading knew; an extended timestamp.
	Bytes wire = cat({make_chunks(0, 3, 0, 0x14, 0, status, 128),
			  make_chunks(0, 2, 0, 0x01, 0, be32(4000), 128),
			  make_chunks(0, 6, 0x1000000, 0x09, 1, big, 4000),
			  make_chunks(0, 2, 0, 0x03, 0, ack, 4000),
			  make_chunks(1, 5, 40, 0x14, 0, status, 4000)});

	for (size_t piece : {size_t(1), size_t(7), size_t(1000), wire.size()}) {
		SCOPED_TRACE("pieces of " + std::to_string(piece));
		SessionState s;
		// The session read a status on chunk stream 5 of stream 1 before.
		RTMPMessage earlier = {};
		earlier.packet_type = 0x14;
		earlier.info = 1;
		earlier.channel = 5;
		RTMPMessage *stored[8] = {};
		stored[5] = &earlier;
		s.r->channels_in = stored;
		s.r->channels_allocated_in = 8;
		std::vector<Heard> heard;
		RTMPIncoming in = {};
		RTMPIncoming_Begin(&in, s.r.get(), hear, &heard);
		s.r->channels_in = nullptr;
		s.r->channels_allocated_in = 0;
		for (size_t at = 0; at < wire.size(); at += piece)
			RTMPIncoming_Feed(&in, reinterpret_cast<const char *>(wire.data()) + at,
					  std::min(piece, wire.size() - at));
		EXPECT_FALSE(in.broken);
		EXPECT_EQ(in.chunk_size, 4000u);
		ASSERT_EQ(heard.size(), 3u);
		EXPECT_EQ(heard[0].type, 0x14);
		EXPECT_EQ(heard[0].body, status);
		EXPECT_EQ(heard[1].type, 0x03);
		EXPECT_EQ(heard[1].body, ack);
		EXPECT_EQ(heard[2].stream_id, 1u) << "format 1 keeps the stream id it carried on";
		EXPECT_EQ(heard[2].body, status);
		EXPECT_EQ(in.pending_used, 0u);
		RTMPIncoming_Free(&in);
	}
}

TEST(ServerMessages, AStreamThatCannotBeFollowedStopsTheReading)
{
	struct Case {
		const char *what;
		Bytes wire;
	} cases[] = {
		{"a continuation on a chunk stream never started", cat({{0xC7}, Bytes(10, 0)})},
		{"a chunk stream id past the kept ones",
		 make_chunks(0, 64 + 10, 0, 0x14, 0, request_body(""), 128)},
		{"a chunk size beyond what is kept",
		 cat({make_chunks(0, 2, 0, 0x01, 0, be32(1u << 20), 128),
		      make_chunks(0, 3, 0, 0x14, 0, request_body(""), 1u << 20)})},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		SessionState s;
		std::vector<Heard> heard;
		RTMPIncoming in = {};
		RTMPIncoming_Begin(&in, s.r.get(), hear, &heard);
		RTMPIncoming_Feed(&in, reinterpret_cast<const char *>(c.wire.data()), c.wire.size());
		EXPECT_TRUE(in.broken);
		EXPECT_TRUE(heard.empty());
		// Nothing more is read, nor held.
		Bytes more = make_chunks(0, 3, 0, 0x14, 0, request_body(""), 128);
		RTMPIncoming_Feed(&in, reinterpret_cast<const char *>(more.data()), more.size());
		EXPECT_TRUE(heard.empty());
		EXPECT_EQ(in.pending_used, 0u);
		RTMPIncoming_Free(&in);
	}
}

// An HTTP tunnel's response as a tunnel server sends it: the polling byte,
// then the server's RTMP bytes.
Bytes tunnel_response(const Bytes &rtmp, uint8_t polling = 1)
{
	std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/x-fcs\r\n"
			   "content-length: " +
			   std::to_string(rtmp.size() + 1) + "\r\nServer: FlashCom/3.5.7\r\n\r\n";
	return cat({Bytes(head.begin(), head.end()), {polling}, rtmp});
}

// Through the HTTP tunnel the server's bytes are the bodies of its
// responses to our requests: a request split over responses (and an empty
// one between them) is heard from the raw bytes in pieces of any size,
// starting inside the body the session's own reading had begun (what it had
// read and not taken still in its receive buffer).
TEST(ServerMessages, AreTakenOutOfTheTunnelsResponses)
{
	Bytes status = make_chunks(0, 3, 0, 0x14, 0, request_body("rtmpt://next/live"), 128);
	// The current body held a message the session took (its reading ends
	// with whole messages) and the request's first 7 bytes, 3 of which are
	// in its receive buffer.
	Bytes left(status.begin(), status.begin() + 7);
	const size_t half = status.size() / 2;
	Bytes wire = cat({left, tunnel_response({}, 3),
			  tunnel_response(Bytes(status.begin() + 7, status.begin() + half)),
			  tunnel_response(Bytes(status.begin() + half, status.end()))});

	for (size_t piece : {size_t(1), size_t(5), size_t(100), wire.size()}) {
		SCOPED_TRACE("pieces of " + std::to_string(piece));
		SessionPtr r = make_session();
		r->link.protocol = RTMP_FEATURE_HTTP;
		r->resp_len = static_cast<int32_t>(left.size());
		memcpy(r->sock_buf.buf, wire.data(), 3);
		r->sock_buf.start = r->sock_buf.buf;
		r->sock_buf.size = 3;
		server_messages sm = {};
		ASSERT_TRUE(server_messages_init(&sm));
		server_messages_watch(&sm, r.get());
		for (size_t at = 3; at < wire.size(); at += piece)
			server_messages_note(&sm, reinterpret_cast<const char *>(wire.data()) + at,
					     std::min(piece, wire.size() - at));
		RTMPReconnectRequest request;
		ASSERT_TRUE(server_messages_take_request(&sm, &request));
		EXPECT_STREQ(request.tc_url, "rtmpt://next/live");
		EXPECT_FALSE(sm.tunnel.broken);
		EXPECT_FALSE(sm.incoming.broken);
		server_messages_stop(&sm);
		server_messages_free(&sm);
	}
}

// A response that no tunnel server sends ends the following for good: the
// bytes after it are not taken for RTMP.
TEST(ServerMessages, ATunnelResponseOfAnotherKindStopsTheReading)
{
	Bytes status = make_chunks(0, 3, 0, 0x14, 0, request_body(""), 128);
	const std::string bad[] = {
		"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1\r\n\r\n\x01",
		"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
		"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n\r\n",
		"HTTP/1.1 200 OK\r\n" + std::string(RTMPT_MAX_RESPONSE_HEAD, 'x'),
	};
	for (const auto &text : bad) {
		SCOPED_TRACE(text.substr(0, 40));
		SessionPtr r = make_session();
		r->link.protocol = RTMP_FEATURE_HTTP;
		server_messages sm = {};
		ASSERT_TRUE(server_messages_init(&sm));
		server_messages_watch(&sm, r.get());
		Bytes wire = cat({Bytes(text.begin(), text.end()), tunnel_response(status)});
		server_messages_note(&sm, reinterpret_cast<const char *>(wire.data()), wire.size());
		RTMPReconnectRequest request;
		EXPECT_FALSE(server_messages_take_request(&sm, &request));
		EXPECT_TRUE(sm.tunnel.broken);
		server_messages_stop(&sm);
		server_messages_free(&sm);
	}
}

TEST(ReconnectRequest, IsReadFromTheStatusAlone)
{
	RTMPReconnectRequest request;
	Bytes with_url = request_body("rtmp://next.example/live");
	ASSERT_TRUE(RTMP_ReadReconnectRequest(reinterpret_cast<const char *>(with_url.data()),
					      static_cast<uint32_t>(with_url.size()), &request));
	EXPECT_STREQ(request.tc_url, "rtmp://next.example/live");
	EXPECT_STREQ(request.description, "move, please");

	Bytes without = request_body("");
	ASSERT_TRUE(RTMP_ReadReconnectRequest(reinterpret_cast<const char *>(without.data()),
					      static_cast<uint32_t>(without.size()), &request));
	EXPECT_STREQ(request.tc_url, "");

	for (const Bytes &other :
	     {request_body("rtmp://x/live", "NetStream.Publish.Start"),
	      cat({amf_string("_result"), amf_number(1), amf_null(), amf_null()}),
	      Bytes{0x02, 0x00}}) {
		EXPECT_FALSE(RTMP_ReadReconnectRequest(reinterpret_cast<const char *>(other.data()),
						       static_cast<uint32_t>(other.size()),
						       &request));
	}
}

TEST(ReconnectRequest, TheTcUrlIsResolvedAgainstTheCurrentUrl)
{
	const char *current = "rtmps://ingest.example:443/live/app";
	struct Case {
		const char *reference;
		const char *expected;
	} cases[] = {
		{"", "rtmps://ingest.example:443/live/app"},
		{"rtmp://other.example:1935/live", "rtmp://other.example:1935/live"},
		{"rtmpe://other.example/live", "rtmpe://other.example/live"},
		{"//edge2.example/live", "rtmps://edge2.example/live"},
		{"/backup", "rtmps://ingest.example:443/backup"},
		{"app2", "rtmps://ingest.example:443/live/app2"},
		{"x://weird", "x://weird"},
		{"not a scheme://x", "rtmps://ingest.example:443/live/not a scheme://x"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.reference);
		char out[RTMP_URL_TEXT_MAX];
		ASSERT_TRUE(RTMP_ResolveTcUrl(current, c.reference, out, sizeof(out)));
		EXPECT_STREQ(out, c.expected);
	}
	char small[16];
	EXPECT_FALSE(RTMP_ResolveTcUrl(current, "/a-long-path-beyond-the-room", small,
				       sizeof(small)));
	char out[64];
	EXPECT_FALSE(RTMP_ResolveTcUrl("no scheme", "/x", out, sizeof(out)));
	EXPECT_TRUE(RTMP_ResolveTcUrl("rtmp://host", "app", out, sizeof(out)));
	EXPECT_STREQ(out, "rtmp://host/app");
}

// The server reads a relative tcUrl against the tcUrl connect sent, which
// is the URL without the one '/' a user may have put after the application
// ("rtmp://host/live/" sends "rtmp://host/live"): "live2" is the application
// beside it, not one below it.
TEST(ReconnectRequest, ATrailingSlashAfterTheApplicationIsNotAFolder)
{
	struct Case {
		const char *current;
		const char *reference;
		const char *expected;
	} cases[] = {
		{"rtmp://host/live/", "live2", "rtmp://host/live2"},
		{"rtmp://host:1935/a/b/", "c", "rtmp://host:1935/a/c"},
		{"rtmp://host/live/", "", "rtmp://host/live/"},
		{"rtmp://host/live/", "/other", "rtmp://host/other"},
		{"rtmp://host/", "live", "rtmp://host/live"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.current) + " + " + c.reference);
		char out[RTMP_URL_TEXT_MAX];
		ASSERT_TRUE(RTMP_ResolveTcUrl(c.current, c.reference, out, sizeof(out)));
		EXPECT_STREQ(out, c.expected);
	}
	// What connect sends for such a URL is what the reference is read
	// against.
	SessionPtr r = make_session();
	ASSERT_TRUE(RTMP_ApplyURL(r.get(), "rtmp://host/live/"));
	EXPECT_EQ(std::string(r->link.tc_url.val, static_cast<size_t>(r->link.tc_url.len)),
		  "rtmp://host/live");
	RTMP_ResetLink(r.get());
}

// Which URLs name an RTMP scheme (the client takes any other for plain
// RTMP, so the reconnect asks first).
TEST(ReconnectRequest, OnlyRtmpSchemesAreKnown)
{
	for (const char *url : {"rtmp://h/a", "RTMPS://h/a", "rtmpe://h/a", "rtmpt://h/a",
				"rtmpte://h/a", "rtmpts://h/a", "rtmfp://h/a"})
		EXPECT_TRUE(RTMP_URLSchemeKnown(url)) << url;
	for (const char *url : {"https://h/a", "x://weird", "rtmpx://h/a", "rtm://h/a", "no scheme",
				"://h/a", ""})
		EXPECT_FALSE(RTMP_URLSchemeKnown(url)) << url;
}

// A published session moved into another record goes on working there:
// what is written reaches the server, including what the old record had
// read and not taken yet, and the old record is an empty, closed shell.
TEST(ReconnectRequest, AMovedSessionKeepsItsConnection)
{
	Seen seen;
	ScriptedServer server([&](ScriptedServer::Peer &peer) {
		read_into(peer, seen, 2); // Set Chunk Size, connect
		peer.send_command(connect_result(1));
		read_into(peer, seen, 3);
		peer.send_command(result_number(4, 1));
		read_into(peer, seen, 1); // publish
		peer.send_command(on_status("NetStream.Publish.Start", "Start publishing"), 1, 5);
		seen.closing = peer.drain_until_closed();
	});
	PublishingClient client(server.url(), {"key"});
	ASSERT_TRUE(RTMP_Connect(client.get()));
	ASSERT_TRUE(RTMP_AwaitStreamStart(client.get()));

	SessionPtr moved = make_session();
	RTMP_TLS_Release(moved.get());
	RTMP_MoveSession(moved.get(), client.get());
	EXPECT_FALSE(RTMP_SocketOpen(client.get()));
	EXPECT_EQ(client->link.stream_count, 0);
	EXPECT_EQ(client->link.streams[0].id, -1);
	EXPECT_EQ(client->tls, nullptr);
	EXPECT_TRUE(RTMP_SocketOpen(moved.get()));
	EXPECT_EQ(moved->link.streams[0].id, 1);

	// A tag from the moved record, then its close.
	Bytes tag = cat({{0x08, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
			 {0xAF, 0x00},
			 be32(13)});
	EXPECT_EQ(RTMP_Write(moved.get(), reinterpret_cast<const char *>(tag.data()),
			     static_cast<int>(tag.size()), 0),
		  static_cast<int>(tag.size()));
	RTMP_CloseSession(moved.get());
	ASSERT_EQ(server.join(), "");
	ASSERT_EQ(seen.closing.size(), 3u);
	EXPECT_EQ(seen.closing[0].type, 8);
	EXPECT_EQ(seen.closing[0].body, (Bytes{0xAF, 0x00}));
	EXPECT_EQ(seen.closing[1].command(), "FCUnpublish");
	EXPECT_EQ(seen.closing[2].command(), "deleteStream");
	RTMP_ResetLink(moved.get());
}
