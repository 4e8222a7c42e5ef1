// The command exchange against a scripted server on a loopback port: the
// publishing sequence with its transaction ids, status messages, the
// server's own calls, and the closing sequence.
#include "tests/support/client_fixture.h"

using namespace quarn::rtmp_test;
using quarn::support::AmfValue;

TEST(Commands, OneStreamPublishesAndCloses)
{
	Seen seen;
	ScriptedServer server([&](ScriptedServer::Peer &peer) {
		read_into(peer, seen, 2); // Set Chunk Size, connect
		peer.send_command(connect_result(1));
		read_into(peer, seen, 3); // releaseStream, FCPublish, createStream
		peer.send_command(result_number(4, 1));
		read_into(peer, seen, 1); // publish
		peer.send_command(on_status("NetStream.Publish.Start", "Start publishing"), 1, 5);
		seen.closing = peer.drain_until_closed();
	});
	PublishingClient client(server.url(), {"key"});
	ASSERT_TRUE(RTMP_Connect(client.get()));
	ASSERT_TRUE(RTMP_AwaitStreamStart(client.get()));
	EXPECT_EQ(client->link.streams[0].id, 1);
	RTMP_CloseSession(client.get());
	ASSERT_EQ(server.join(), "");

	ASSERT_EQ(seen.names(), (std::vector<std::string>{"type 1", "connect", "releaseStream",
							  "FCPublish", "createStream", "publish"}));
	const WireMessage &chunk_size = seen.messages[0];
	EXPECT_EQ(chunk_size.channel, 2);
	EXPECT_EQ(chunk_size.body, be32(4096));

	const WireMessage &connect = seen.messages[1];
	EXPECT_EQ(connect.channel, 3);
	EXPECT_EQ(connect.first_fmt, 0);
	auto values = connect.values();
	ASSERT_EQ(values.size(), 3u) << "nothing follows the connect object";
	EXPECT_EQ(values[1].number, 1);
	const AmfValue &obj = values[2];
	EXPECT_EQ(obj.keys(),
		  (std::vector<std::string>{"app", "type", "flashVer", "swfUrl", "tcUrl"}));
	EXPECT_EQ(obj.string_at("app"), "live");
	EXPECT_EQ(obj.string_at("type"), "nonprivate");
	EXPECT_EQ(obj.string_at("flashVer"), "FMLE/3.0 (compatible; FMSc/1.0)");
	EXPECT_EQ(obj.string_at("tcUrl"), server.url());
	EXPECT_EQ(obj.string_at("swfUrl"), server.url());

	const double ids[] = {1, 2, 3, 4, 5};
	for (size_t i = 1; i < seen.messages.size(); i++)
		EXPECT_EQ(transaction_of(seen.messages[i]), ids[i - 1])
			<< seen.messages[i].command();
	for (const char *name : {"releaseStream", "FCPublish"}) {
		auto v = seen.command(name)->values();
		ASSERT_EQ(v.size(), 4u);
		EXPECT_EQ(v[2].type, AmfValue::Type::null);
		EXPECT_EQ(v[3].string, "key");
	}

	const WireMessage *publish = seen.command("publish");
	EXPECT_EQ(publish->channel, 4);
	EXPECT_EQ(publish->stream_id, 1u);
	auto pv = publish->values();
	ASSERT_EQ(pv.size(), 5u);
	EXPECT_EQ(pv[3].string, "key");
	EXPECT_EQ(pv[4].string, "live");

	// The close takes the next transaction ids.
	ASSERT_EQ(seen.closing.size(), 2u);
	EXPECT_EQ(seen.closing[0].command(), "FCUnpublish");
	EXPECT_EQ(transaction_of(seen.closing[0]), 6);
	EXPECT_EQ(seen.closing[0].values()[3].string, "key");
	EXPECT_EQ(seen.closing[1].command(), "deleteStream");
	EXPECT_EQ(transaction_of(seen.closing[1]), 7);
	EXPECT_EQ(seen.closing[1].values()[3].number, 1);
	EXPECT_FALSE(RTMP_SocketOpen(client.get()));
	EXPECT_EQ(client->link.streams[0].id, -1);
}

// The client waits only where it needs an answer: C2 goes as soon as S1 is
// in, and connect and the commands that prepare the stream go with it,
// before S2 and before connect's answer; only publish waits, for the stream
// id that createStream's answer gives. This server answers nothing until it
// has read all of that, so a client that waited for S2 or for connect's
// answer would time out here.
TEST(Commands, OnlyPublishWaitsForAnAnswer)
{
	Seen seen;
	ScriptedServer server(
		[&](ScriptedServer::Peer &peer) {
			Bytes c0c1 = peer.read_raw(1537);
			Bytes s0s1 = pattern(1537, 3);
			s0s1[0] = 3;
			peer.send(s0s1);
			if (peer.read_raw(1536) != Bytes(s0s1.begin() + 1, s0s1.end()))
				throw std::runtime_error("C2 does not echo S1");
			// Set Chunk Size, connect, releaseStream, FCPublish, createStream.
			read_into(peer, seen, 5);
			peer.send(Bytes(c0c1.begin() + 1, c0c1.end())); // S2, late
			// Nothing more may come before the answers: publish needs one.
			peer.timeout = std::chrono::milliseconds(300);
			try {
				seen.messages.push_back(peer.read_message());
			} catch (const std::runtime_error &) {
			}
			peer.timeout = std::chrono::milliseconds(5000);
			peer.send_command(connect_result(1));
			peer.send_command(result_number(4, 7));
			read_into(peer, seen, 1); // publish
			peer.send_command(on_status("NetStream.Publish.Start"), 7, 5);
			peer.wait_closed();
		},
		false);
	PublishingClient client(server.url(), {"key"});
	ASSERT_TRUE(RTMP_Connect(client.get()));
	ASSERT_TRUE(RTMP_AwaitStreamStart(client.get()));
	EXPECT_EQ(client->link.streams[0].id, 7);
	RTMP_CloseSession(client.get());
	ASSERT_EQ(server.join(), "");

	ASSERT_EQ(seen.names(), (std::vector<std::string>{"type 1", "connect", "releaseStream",
							  "FCPublish", "createStream", "publish"}));
	EXPECT_EQ(seen.command("publish")->stream_id, 7u);
}

// Two streams; the server answers the second createStream first. Each result
// goes to the next stream slot, in the order the results arrive.
TEST(Commands, TwoStreamsArePublishedInResultOrder)
{
	Seen seen;
	ScriptedServer server([&](ScriptedServer::Peer &peer) {
		read_into(peer, seen, 2);
		peer.send_command(connect_result(1));
		read_into(peer, seen, 6);
		peer.send_command(result_number(7, 5));
		read_into(peer, seen, 1);
		peer.send_command(result_number(6, 6));
		read_into(peer, seen, 1);
		peer.send_command(on_status("NetStream.Publish.Start"), 5, 5);
		seen.closing = peer.drain_until_closed();
	});
	PublishingClient client(server.url(), {"key", "track2"});
	ASSERT_TRUE(RTMP_Connect(client.get()));
	ASSERT_TRUE(RTMP_AwaitStreamStart(client.get()));
	RTMP_CloseSession(client.get());
	ASSERT_EQ(server.join(), "");

	ASSERT_EQ(seen.names(),
		  (std::vector<std::string>{"type 1", "connect", "releaseStream", "releaseStream",
					    "FCPublish", "FCPublish", "createStream",
					    "createStream", "publish", "publish"}));
	EXPECT_EQ(seen.command("releaseStream", 0)->values()[3].string, "key");
	EXPECT_EQ(seen.command("releaseStream", 1)->values()[3].string, "track2");
	EXPECT_EQ(seen.command("FCPublish", 1)->values()[3].string, "track2");
	const WireMessage *first = seen.command("publish", 0);
	const WireMessage *second = seen.command("publish", 1);
	EXPECT_EQ(first->values()[3].string, "key");
	EXPECT_EQ(first->stream_id, 5u);
	EXPECT_EQ(first->channel, 4);
	EXPECT_EQ(second->values()[3].string, "track2");
	EXPECT_EQ(second->stream_id, 6u);
	EXPECT_EQ(second->channel, 4);
	EXPECT_EQ(second->first_fmt, 0) << "each publish names its own message stream";

	std::vector<std::string> closing;
	for (const auto &m : seen.closing)
		closing.push_back(m.command() + " " +
				  (m.command() == "deleteStream"
					   ? std::to_string(int(m.values()[3].number))
					   : m.values()[3].string));
	EXPECT_EQ(closing, (std::vector<std::string>{"FCUnpublish key", "deleteStream 5",
						     "FCUnpublish track2", "deleteStream 6"}));
}

// Completes connect and createStream; then runs `middle`, then optionally
// sends Publish.Start.
static void publish_script(ScriptedServer::Peer &peer,
			   const std::function<void(ScriptedServer::Peer &)> &middle,
			   bool start = true)
{
	peer.read_command("connect");
	peer.send_command(connect_result(1));
	peer.read_command("createStream");
	peer.send_command(result_number(4, 1));
	peer.read_command("publish");
	middle(peer);
	if (start)
		peer.send_command(on_status("NetStream.Publish.Start"), 1, 5);
	peer.wait_closed();
}

// Messages after which the server is done with the session: the client
// closes it, AwaitStreamStart answers false, and a refusal is logged with
// the server's code and description.
TEST(Commands, SessionEndingMessages)
{
	struct Case {
		const char *what;
		Bytes body;
		std::string line; // expected ERROR line; the URL stands in front
		bool with_url;
		const char *noted; // the status the session keeps for its owner
	} cases[] = {
		{"publish denied", on_status("NetStream.Publish.Denied", "denied by test"),
		 ":\nNetStream.Publish.Denied (denied by test)", true, "NetStream.Publish.Denied"},
		{"publish rejected without description", on_status("NetStream.Publish.Rejected"),
		 ":\nNetStream.Publish.Rejected", true, "NetStream.Publish.Rejected"},
		{"stream failed", on_status("NetStream.Failed", "gone"),
		 ":\nNetStream.Failed (gone)", true, "NetStream.Failed"},
		{"server close call", cat({amf_string("close"), amf_number(0), amf_null()}),
		 "rtmp server requested close", false, ""},
		{"unsubscribed", cat({amf_string("onFCUnsubscribe"), amf_number(0), amf_null()}),
		 "", false, ""},
		{"play stopped", on_status("NetStream.Play.Stop"), "", false,
		 "NetStream.Play.Stop"},
		// A refusal under a code no list names (nginx's, for a name
		// already published) ends the attempt as the listed ones do.
		{"unlisted refusal", on_status("NetStream.Publish.BadName", "name taken"),
		 ":\nNetStream.Publish.BadName (name taken)", true, "NetStream.Publish.BadName"},
	};
	for (const auto &c : cases) {
		LogCapture log;
		Bytes body = c.body;
		ScriptedServer server([&](ScriptedServer::Peer &peer) {
			publish_script(
				peer, [&](ScriptedServer::Peer &p) { p.send_command(body, 1, 5); },
				false);
		});
		PublishingClient client(server.url(), {"key"});
		ASSERT_TRUE(RTMP_Connect(client.get())) << c.what;
		EXPECT_FALSE(RTMP_AwaitStreamStart(client.get())) << c.what;
		EXPECT_FALSE(RTMP_SocketOpen(client.get())) << c.what;
		EXPECT_STREQ(client->last_status.code, c.noted) << c.what;
		ASSERT_EQ(server.join(), "") << c.what;
		if (!c.line.empty()) {
			std::string line = c.with_url ? server.url() + c.line : c.line;
			EXPECT_TRUE(log.contains(RTMP_LOGERROR, line)) << c.what << "\n"
								       << log.dump();
		}
	}
}

// A status no list names is a note unless its level is "error".
static Bytes status_note(const std::string &code, const std::string &level)
{
	return cat({amf_string("onStatus"), amf_number(0), amf_null(),
		    amf_object({{"level", level}, {"code", code}, {"description", "a note"}})});
}

TEST(Commands, UnknownStatusAndEarlyMediaChangeNothing)
{
	LogCapture log;
	WireMessage pong;
	ScriptedServer server([&](ScriptedServer::Peer &peer) {
		publish_script(peer, [&](ScriptedServer::Peer &p) {
			p.send_command(status_note("NetStream.Custom.Thing", "status"), 1, 5);
			p.send_command(status_note("NetStream.Custom.Warning", "warning"), 1, 5);
			p.send(make_chunks(0, 6, 0, 8, 1, Bytes{0xaf, 1, 2, 3}));
			p.send(make_chunks(0, 6, 0, 18, 1,
					   cat({amf_string("onMetaData"), amf_null()})));
			// A client still waiting for the start answers a ping; one
			// that took the unknown status for a start reads no more.
			p.send(make_chunks(0, 2, 0, 4, 0, cat({be16(6), be32(77)})));
			pong = p.read_message();
		});
	});
	PublishingClient client(server.url(), {"key"});
	ASSERT_TRUE(RTMP_Connect(client.get()));
	EXPECT_TRUE(RTMP_AwaitStreamStart(client.get()));
	RTMP_CloseSession(client.get());
	ASSERT_EQ(server.join(), "");
	EXPECT_EQ(pong.type, 4);
	EXPECT_EQ(pong.body, cat({be16(7), be32(77)}));
	EXPECT_TRUE(log.contains(RTMP_LOGDEBUG, "onStatus: NetStream.Custom.Thing")) << log.dump();
	int early = 0;
	for (const auto &l : log.lines())
		early += l.level == RTMP_LOGWARNING &&
			 l.text == "Received FLV packet before play()! Ignoring.";
	EXPECT_EQ(early, 2);
}

// Without publisher authentication an error answer to connect ends the
// attempt.
TEST(Commands, ConnectErrorEndsTheAttempt)
{
	LogCapture log;
	ScriptedServer server([&](ScriptedServer::Peer &peer) {
		peer.read_command("connect");
		peer.send_command(
			cat({amf_string("_error"), amf_number(1), amf_null(),
			     amf_object({{"level", "error"},
					 {"code", "NetConnection.Connect.Rejected"},
					 {"description", "[ AccessManager.Reject ] : [ code=403 "
							 "need auth; authmod=adobe ] : "}})}));
		peer.wait_closed();
	});
	PublishingClient client(server.url(), {"key"});
	ASSERT_TRUE(RTMP_Connect(client.get()));
	EXPECT_FALSE(RTMP_AwaitStreamStart(client.get()));
	EXPECT_FALSE(RTMP_SocketOpen(client.get()));
	ASSERT_EQ(server.join(), "");
	EXPECT_TRUE(log.contains(RTMP_LOGDEBUG, "received error for method call <connect>"))
		<< log.dump();
	EXPECT_TRUE(log.contains(RTMP_LOGERROR, "code=403 need auth")) << log.dump();
}

TEST(Commands, ServerCallsAreAnswered)
{
	LogCapture log;
	std::vector<WireMessage> replies;
	ScriptedServer server([&](ScriptedServer::Peer &peer) {
		publish_script(peer, [&](ScriptedServer::Peer &p) {
			p.send_command(cat({amf_string("onBWDone"), amf_number(0), amf_null()}));
			replies.push_back(p.read_message());
			p.send_command(cat({amf_string("_onbwcheck"), amf_number(21), amf_null()}));
			replies.push_back(p.read_message());
			p.send_command(cat({amf_string("_onbwcheck"), amf_number(22), amf_null()}));
			replies.push_back(p.read_message());
			p.send_command(cat({amf_string("ping"), amf_number(23), amf_null()}));
			replies.push_back(p.read_message());
			p.send_command(result_number(99, 0));
		});
	});
	PublishingClient client(server.url(), {"key"});
	ASSERT_TRUE(RTMP_Connect(client.get()));
	ASSERT_TRUE(RTMP_AwaitStreamStart(client.get()));
	RTMP_CloseSession(client.get());
	ASSERT_EQ(server.join(), "");

	ASSERT_EQ(replies.size(), 4u);
	EXPECT_EQ(replies[0].command(), "_checkbw");
	EXPECT_EQ(transaction_of(replies[0]), 6) << "a new transaction after publish";

	EXPECT_EQ(replies[1].command(), "_result");
	EXPECT_EQ(transaction_of(replies[1]), 21);
	EXPECT_EQ(replies[1].values()[3].number, 0);
	EXPECT_EQ(replies[1].timestamp, 0u);
	EXPECT_EQ(replies[2].command(), "_result");
	EXPECT_EQ(transaction_of(replies[2]), 22);
	EXPECT_EQ(replies[2].values()[3].number, 1);
	EXPECT_EQ(replies[2].timestamp, 22u);

	EXPECT_EQ(replies[3].command(), "pong");
	EXPECT_EQ(transaction_of(replies[3]), 23);
	EXPECT_EQ(replies[3].timestamp, 44u);
	EXPECT_TRUE(log.contains(RTMP_LOGDEBUG,
				 "received result id 99.000000 without matching request"))
		<< log.dump();
}

// The simple handshake: C0 is 3, C1 carries a zero version; a server whose
// S0 differs or whose S2 does not echo C1 is still served.
TEST(Handshake, SimpleHandshakeToleratesOddServers)
{
	LogCapture log;
	uint8_t c0 = 0;
	Bytes c1, c2;
	ScriptedServer server(
		[&](ScriptedServer::Peer &peer) {
			Bytes c0c1 = peer.read_raw(1537);
			c0 = c0c1[0];
			c1.assign(c0c1.begin() + 1, c0c1.end());
			Bytes s(1 + 1536 + 1536, 0x5a);
			s[0] = 6; // a type the client did not ask for
			peer.send(s);
			c2 = peer.read_raw(1536);
			peer.read_command("connect");
		},
		false);
	PublishingClient client(server.url(), {"key"});
	ASSERT_TRUE(RTMP_Connect(client.get()));
	ASSERT_EQ(server.join(), "");
	EXPECT_EQ(c0, 3);
	ASSERT_EQ(c1.size(), 1536u);
	EXPECT_EQ(Bytes(c1.begin() + 4, c1.begin() + 8), Bytes(4, 0));
	EXPECT_EQ(c2, Bytes(1536, 0x5a)) << "C2 echoes S1";
	EXPECT_TRUE(
		log.contains(RTMP_LOGWARNING, "Type mismatch: client sent 3, server answered 6"))
		<< log.dump();
	EXPECT_TRUE(log.contains(RTMP_LOGWARNING, "client signature does not match!"))
		<< log.dump();
}

TEST(Handshake, ServerClosingDuringHandshakeFailsTheConnection)
{
	LogCapture log;
	ScriptedServer server(
		[](ScriptedServer::Peer &peer) {
			peer.read_raw(1537);
			// Half of S0+S1, then gone.
			peer.send(Bytes(700, 3));
		},
		false);
	PublishingClient client(server.url(), {"key"});
	EXPECT_FALSE(RTMP_Connect(client.get()));
	EXPECT_FALSE(RTMP_SocketOpen(client.get()));
	ASSERT_EQ(server.join(), "");
	EXPECT_TRUE(log.contains(RTMP_LOGERROR, "RTMP_Connect1, handshake failed.")) << log.dump();
	EXPECT_TRUE(log.contains(RTMP_LOGERROR, "remote host closed connection")) << log.dump();
}

// A server that still sends while the client closes after publishing: the
// client ends its side first and keeps reading until the server is done, so
// the server's sends find an open connection rather than a reset one (which
// makes servers drop the end of the stream).
TEST(Commands, ClosingAfterPublishingWaitsForTheServer)
{
	bool late_sends_ok = false;
	ScriptedServer server([&](ScriptedServer::Peer &peer) {
		peer.read_command("connect");
		peer.send_command(connect_result(1));
		peer.read_command("createStream");
		peer.send_command(result_number(4, 1));
		peer.read_command("publish");
		peer.send_command(on_status("NetStream.Publish.Start"), 1, 5);
		peer.read_command("deleteStream");
		for (int i = 0; i < 3; i++) {
			std::this_thread::sleep_for(std::chrono::milliseconds(60));
			peer.send_command(
				cat({amf_string("onFCUnpublish"), amf_number(0), amf_null()}));
		}
		late_sends_ok = true;
	});
	PublishingClient client(server.url(), {"key"});
	ASSERT_TRUE(RTMP_Connect(client.get()));
	ASSERT_TRUE(RTMP_AwaitStreamStart(client.get()));
	RTMP_CloseSession(client.get());
	EXPECT_EQ(server.join(), "");
	EXPECT_TRUE(late_sends_ok);
	EXPECT_FALSE(RTMP_SocketOpen(client.get()));
}
