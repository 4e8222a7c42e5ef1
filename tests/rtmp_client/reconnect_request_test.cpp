// What the client needs for the server's reconnect request: following the
// server's messages from bytes pushed in pieces (chunk headers of every
// format, the server's chunk size, extended timestamps, bodies it passes
// over, streams it cannot follow), reading the request itself, resolving
// its tcUrl against the current URL, and moving a connected session from
// one record into another.
#include "tests/support/client_fixture.h"

#include "rtmp_incoming.h"
#include "rtmp_reconnect_request.h"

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
