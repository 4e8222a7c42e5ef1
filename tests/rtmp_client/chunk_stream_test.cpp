// The chunk stream through a socket pair: header compression, basic headers,
// extended timestamps, chunking, per-channel assembly, and the protocol
// control messages the client answers.
#include "tests/support/session_fixture.h"

#include <random>

using namespace quarn::rtmp_test;

namespace {

struct CompressionCase {
	const char *what;
	uint8_t requested;
	uint32_t timestamp;
	uint8_t type;
	size_t size;
	int32_t stream_id;
	int expected_fmt;
};

} // namespace

// One sequence on chunk stream 4: what each message goes out with, and that a
// receiver rebuilds every timestamp and stream id from the compressed headers.
TEST_F(SocketPairTest, HeaderCompressionFollowsThePreviousHeader)
{
	const CompressionCase cases[] = {
		{"first message, full header", 0, 0, 20, 10, 1, 0},
		{"same size, type and time 0", 1, 0, 20, 10, 1, 3},
		{"size differs", 1, 0, 20, 12, 1, 1},
		{"type differs", 1, 40, 9, 12, 1, 1},
		{"same delta as the last header", 1, 80, 9, 12, 1, 3},
		{"other delta", 1, 100, 9, 12, 1, 2},
		{"same time, but the last delta was 20", 1, 100, 9, 12, 1, 2},
		{"same time again, last delta 0", 1, 100, 9, 12, 1, 3},
		{"full header requested", 0, 100, 9, 12, 1, 0},
		{"another message stream", 1, 120, 9, 12, 2, 0},
		{"back to the first stream", 1, 130, 9, 12, 1, 0},
		{"format 2 requested, delta unlike the last", 2, 140, 9, 12, 1, 2},
	};

	for (const auto &c : cases)
		ASSERT_TRUE(client_send(4, c.requested, c.timestamp, c.type, c.stream_id,
					pattern(c.size)))
			<< c.what;

	ChunkParser parser(128);
	parser.feed(peer_drain());
	ASSERT_EQ(parser.error(), "");
	for (const auto &c : cases) {
		auto m = parser.next();
		ASSERT_TRUE(m) << c.what;
		EXPECT_EQ(m->first_fmt, c.expected_fmt) << c.what;
		EXPECT_EQ(m->timestamp, c.timestamp) << c.what;
		EXPECT_EQ(m->stream_id, uint32_t(c.stream_id)) << c.what;
		EXPECT_EQ(m->type, c.type) << c.what;
		EXPECT_EQ(m->body, pattern(c.size)) << c.what;
	}
	EXPECT_FALSE(parser.next());
}

TEST_F(SocketPairTest, BasicHeaderCarriesEveryChannelRange)
{
	struct Case {
		int channel;
		Bytes first_bytes; // of a format-0 header
	} cases[] = {
		{2, {0x02}},          {63, {0x3f}},
		{64, {0x00, 0x00}},   {70, {0x00, 6}},
		{319, {0x00, 255}},   {320, {0x01, 0, 1}},
		{400, {0x01, 80, 1}}, {65599, {0x01, 255, 255}},
	};
	r->out_chunk_size = 100;
	for (const auto &c : cases) {
		ASSERT_TRUE(client_send(c.channel, 0, 5, 8, 1, pattern(150)));
		Bytes wire = peer_drain();
		ASSERT_GE(wire.size(), c.first_bytes.size());
		EXPECT_EQ(Bytes(wire.begin(), wire.begin() + long(c.first_bytes.size())),
			  c.first_bytes)
			<< "channel " << c.channel;

		ChunkParser parser(100);
		parser.feed(wire);
		auto m = parser.next();
		ASSERT_TRUE(m) << parser.error();
		EXPECT_EQ(m->channel, c.channel);
		ASSERT_EQ(m->chunks.size(), 2u);
		// The continuation header repeats the id bytes with format 3.
		Bytes cont = basic_header(3, c.channel);
		EXPECT_EQ(m->chunks[1].header_len, cont.size());
		size_t cont_at = m->chunks[0].header_len + 100;
		EXPECT_EQ(Bytes(wire.begin() + long(cont_at),
				wire.begin() + long(cont_at + cont.size())),
			  cont);

		// And the client reads the same ids back.
		peer_send(make_chunks(0, c.channel, 7, 8, 1, pattern(20)));
		RTMPMessage in{};
		ASSERT_TRUE(client_read_message(in));
		EXPECT_EQ(in.channel, c.channel);
		EXPECT_EQ(body_of(in), pattern(20));
		RTMPMessage_Free(&in);
	}
}

// An extended timestamp stands after the full header and again after each
// continuation chunk's 1-byte header.
TEST_F(SocketPairTest, ExtendedTimestampRepeatedInContinuationChunks)
{
	r->out_chunk_size = 128;
	const uint32_t ts = 0x01000000;
	ASSERT_TRUE(client_send(4, 0, ts, 9, 1, pattern(300)));
	// A delta of 0xFFFFFF or more needs the extended field as well.
	ASSERT_TRUE(client_send(4, 1, ts + 0x01000000, 9, 1, pattern(50)));
	// A small delta does not.
	ASSERT_TRUE(client_send(4, 1, ts + 0x01000000 + 10, 9, 1, pattern(51)));

	Bytes wire = peer_drain();
	ASSERT_EQ(wire.size(),
		  (12 + 4 + 128) + (1 + 4 + 128) + (1 + 4 + 44) + (8 + 4 + 50) + (8 + 51));
	// The 24-bit field holds 0xFFFFFF, the full value follows the header.
	EXPECT_EQ(Bytes(wire.begin() + 1, wire.begin() + 4), Bytes({0xff, 0xff, 0xff}));
	EXPECT_EQ(Bytes(wire.begin() + 12, wire.begin() + 16), be32(ts));
	// The continuation chunks repeat it.
	EXPECT_EQ(wire[16 + 128], 0xC4);
	EXPECT_EQ(Bytes(wire.begin() + 16 + 128 + 1, wire.begin() + 16 + 128 + 5), be32(ts));

	ChunkParser parser(128);
	parser.feed(wire);
	auto big = parser.next();
	ASSERT_TRUE(big) << parser.error();
	EXPECT_EQ(big->timestamp, ts);
	ASSERT_EQ(big->chunks.size(), 3u);
	EXPECT_TRUE(big->chunks[0].extended);
	EXPECT_EQ(big->chunks[1].header_len, 5u);
	EXPECT_EQ(big->chunks[2].header_len, 5u);
	EXPECT_EQ(big->body, pattern(300));
	auto second = parser.next();
	ASSERT_TRUE(second);
	EXPECT_TRUE(second->chunks[0].extended);
	EXPECT_EQ(second->timestamp, ts + 0x01000000);
	auto third = parser.next();
	ASSERT_TRUE(third);
	EXPECT_FALSE(third->chunks[0].extended);
	EXPECT_EQ(third->timestamp, ts + 0x01000000 + 10);
}

TEST_F(SocketPairTest, ReadsExtendedTimestampsAcrossChunks)
{
	// A 300-byte message at chunk size 128 with an extended timestamp:
	// the message completes on a continuation chunk and keeps its time.
	peer_send(make_chunks(0, 5, 0x01000000, 9, 1, pattern(300), 128));
	peer_send(make_chunks(1, 5, 0x01000005, 9, 0, pattern(10), 128));
	RTMPMessage m{};
	ASSERT_TRUE(client_read_message(m));
	EXPECT_EQ(m.timestamp, 0x01000000u);
	EXPECT_EQ(body_of(m), pattern(300));
	RTMPMessage_Free(&m);
	ASSERT_TRUE(client_read_message(m));
	EXPECT_EQ(m.timestamp, 0x02000005u);
	RTMPMessage_Free(&m);
}

TEST_F(SocketPairTest, LargeBodyGoesOutInChunksOfTheChunkSize)
{
	r->out_chunk_size = 4096;
	ASSERT_TRUE(client_send(6, 0, 1000, 9, 1, pattern(5000)));
	Bytes wire = peer_drain();
	ASSERT_EQ(wire.size(), 12u + 4096 + 1 + 904);
	EXPECT_EQ(wire[12 + 4096], 0xC6);

	ChunkParser parser(4096);
	parser.feed(wire);
	auto m = parser.next();
	ASSERT_TRUE(m);
	ASSERT_EQ(m->chunks.size(), 2u);
	EXPECT_EQ(m->chunks[0].payload_len, 4096u);
	EXPECT_EQ(m->chunks[1].payload_len, 904u);
	EXPECT_EQ(m->body, pattern(5000));
}

TEST_F(SocketPairTest, HeaderOnlyMessageGoesOutAlone)
{
	ASSERT_TRUE(client_send(3, 0, 0, 20, 0, {}));
	Bytes wire = peer_drain();
	EXPECT_EQ(wire, Bytes({0x03, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0}));
}

TEST_F(SocketPairTest, InterleavedChannelsAreAssembledPerChannel)
{
	Bytes a = make_chunks(0, 5, 100, 8, 1, pattern(300, 3), 128);
	Bytes b = make_chunks(0, 6, 200, 9, 1, pattern(200, 9), 128);
	// a: 12+128, 1+128, 1+44; b: 12+128, 1+72. Interleave chunk by chunk.
	Bytes wire;
	auto take = [&](const Bytes &src, size_t from, size_t len) {
		wire.insert(wire.end(), src.begin() + long(from), src.begin() + long(from + len));
	};
	take(a, 0, 140);
	take(b, 0, 140);
	take(a, 140, 129);
	take(b, 140, 73);
	take(a, 269, 45);
	peer_send(wire);

	RTMPMessage m{};
	ASSERT_TRUE(client_read_message(m));
	EXPECT_EQ(m.channel, 6);
	EXPECT_EQ(m.timestamp, 200u);
	EXPECT_EQ(body_of(m), pattern(200, 9));
	RTMPMessage_Free(&m);

	ASSERT_TRUE(client_read_message(m));
	EXPECT_EQ(m.channel, 5);
	EXPECT_EQ(m.packet_type, 8);
	EXPECT_EQ(m.timestamp, 100u);
	EXPECT_EQ(body_of(m), pattern(300, 3));
	RTMPMessage_Free(&m);
}

TEST_F(SocketPairTest, TimestampsAreRebuiltFromDeltas)
{
	// Format 0 at 1000, format 1 +40, format 2 +40, format 3 (reuses +40).
	peer_send(make_chunks(0, 4, 1000, 9, 1, pattern(10)));
	peer_send(make_chunks(1, 4, 40, 9, 0, pattern(10)));
	peer_send(make_chunks(2, 4, 40, 0, 0, pattern(10)));
	peer_send(make_chunks(3, 4, 0, 0, 0, pattern(10)));
	const uint32_t expected[] = {1000, 1040, 1080, 1120};
	for (uint32_t ts : expected) {
		RTMPMessage m{};
		ASSERT_TRUE(client_read_message(m));
		EXPECT_EQ(m.timestamp, ts);
		EXPECT_EQ(m.info, 1);
		RTMPMessage_Free(&m);
	}
}

TEST_F(SocketPairTest, ServerChunkSizeAppliesToLaterReads)
{
	peer_send(make_chunks(0, 2, 0, 1, 0, be32(60000)));
	RTMPMessage m{};
	ASSERT_TRUE(client_read_message(m));
	EXPECT_EQ(RTMP_ClientPacket(r.get(), &m), 0);
	RTMPMessage_Free(&m);
	EXPECT_EQ(r->in_chunk_size, 60000);

	// A 60000-byte message now arrives in a single chunk.
	peer_send(make_chunks(0, 5, 0, 9, 1, pattern(60000), 60000));
	std::memset(&m, 0, sizeof(m));
	ASSERT_TRUE(RTMP_ReadPacket(r.get(), &m));
	EXPECT_TRUE(RTMPMessage_IsComplete(&m));
	EXPECT_EQ(body_of(m), pattern(60000));
	RTMPMessage_Free(&m);
}

TEST_F(SocketPairTest, PingIsAnsweredWithPong)
{
	peer_send(make_chunks(0, 2, 0, 4, 0, cat({be16(6), be32(1234)})));
	RTMPMessage m{};
	ASSERT_TRUE(client_read_message(m));
	EXPECT_EQ(RTMP_ClientPacket(r.get(), &m), 0);
	RTMPMessage_Free(&m);

	ChunkParser parser;
	parser.feed(peer_drain());
	auto pong = parser.next();
	ASSERT_TRUE(pong);
	EXPECT_EQ(pong->channel, 2);
	EXPECT_EQ(pong->type, 4);
	EXPECT_EQ(pong->body, cat({be16(7), be32(1234)}));
}

TEST_F(SocketPairTest, AcknowledgementAfterATenthOfThePeerBandwidth)
{
	r->send_counter = true;
	// Set Peer Bandwidth 10000: an Acknowledgement is due after 1000 bytes.
	peer_send(make_chunks(0, 2, 0, 6, 0, cat({be32(10000), Bytes{2}})));
	RTMPMessage m{};
	ASSERT_TRUE(client_read_message(m));
	RTMP_ClientPacket(r.get(), &m);
	RTMPMessage_Free(&m);
	EXPECT_EQ(r->client_bw, 10000);
	EXPECT_EQ(r->client_bw_limit, 2);
	EXPECT_TRUE(peer_drain().empty()) << "17 bytes are not worth an acknowledgement";

	// 600-byte bodies in 128-byte chunks; ReadN acknowledges as soon as more
	// than 1000 bytes arrived since the last acknowledgement.
	for (int i = 0; i < 3; i++)
		peer_send(make_chunks(0, 5, 0, 9, 1, pattern(600)));
	for (int i = 0; i < 3; i++) {
		ASSERT_TRUE(client_read_message(m));
		RTMPMessage_Free(&m);
	}
	ChunkParser parser;
	parser.feed(peer_drain());
	std::vector<uint32_t> acked;
	while (auto ack = parser.next()) {
		EXPECT_EQ(ack->type, 3);
		EXPECT_EQ(ack->channel, 2);
		ASSERT_EQ(ack->body.size(), 4u);
		acked.push_back((uint32_t(ack->body[0]) << 24) | (uint32_t(ack->body[1]) << 16) |
				(uint32_t(ack->body[2]) << 8) | ack->body[3]);
	}
	// 17 bytes, then 3 x (12 + 600 + 4 continuation headers) = 1865 in all.
	ASSERT_FALSE(acked.empty());
	EXPECT_GT(acked[0], 1000u);
	EXPECT_LE(acked[0], 1000u + 128 + 12);
	for (size_t i = 1; i < acked.size(); i++)
		EXPECT_GT(acked[i] - acked[i - 1], 1000u);
	EXPECT_EQ(uint32_t(r->bytes_in), 17u + 3 * (12 + 600 + 4));
	EXPECT_EQ(uint32_t(r->bytes_in_acked), acked.back());
}

// Messages of every size, type, stream and timestamp pattern go through the
// sender and come back through the reader unchanged.
TEST(ChunkRoundTrip, SenderAndReaderAgree)
{
	quarn::test::TcpPair pair;
	ASSERT_TRUE(quarn::test::make_tcp_pair(pair));
	SessionPtr tx = make_session(), rx = make_session();
	tx->sock_buf.socket = pair.client;
	rx->sock_buf.socket = pair.server;
	pair.client = pair.server = INVALID_SOCKET;
	set_receive_timeout(rx->sock_buf.socket, 2000);
	tx->out_chunk_size = rx->in_chunk_size = 300;

	struct Sent {
		int channel;
		uint32_t ts;
		uint8_t type;
		int32_t stream;
		Bytes body;
	};
	std::mt19937 rng(7);
	std::vector<Sent> sent;
	uint32_t now = 0;
	for (int i = 0; i < 400; i++) {
		Sent s;
		s.channel = (rng() % 4 == 0) ? 70 : 4;
		// Repeated times, repeated deltas, jumps and 32-bit wrap-around.
		switch (rng() % 5) {
		case 0:
			break;
		case 1:
			now += 33;
			break;
		case 2:
			now += rng() % 100;
			break;
		case 3:
			now += 0x01000000;
			break;
		default:
			now += 23;
			break;
		}
		s.ts = now;
		s.type = (rng() % 3 == 0) ? 8 : 9;
		s.stream = 1 + int32_t(rng() % 2);
		s.body = pattern((rng() % 2) ? 40 : 1 + rng() % 1000, uint8_t(i));
		RTMPMessage m{};
		m.header_type = (rng() % 8 == 0) ? 0 : 1;
		m.packet_type = s.type;
		m.channel = s.channel;
		m.timestamp = s.ts;
		m.info = s.stream;
		m.body_size = uint32_t(s.body.size());
		ASSERT_TRUE(RTMPMessage_Alloc(&m, m.body_size));
		std::memcpy(m.body, s.body.data(), s.body.size());
		ASSERT_TRUE(RTMP_SendPacket(tx.get(), &m, false));
		RTMPMessage_Free(&m);
		sent.push_back(std::move(s));

		RTMPMessage in{};
		bool done = false;
		for (int chunks = 0; chunks < 10 && !done; chunks++) {
			std::memset(&in, 0, sizeof(in));
			ASSERT_TRUE(RTMP_ReadPacket(rx.get(), &in));
			done = RTMPMessage_IsComplete(&in);
		}
		ASSERT_TRUE(done);
		const Sent &e = sent.back();
		EXPECT_EQ(in.channel, e.channel) << i;
		EXPECT_EQ(in.timestamp, e.ts) << i;
		EXPECT_EQ(in.packet_type, e.type) << i;
		EXPECT_EQ(in.info, e.stream) << i;
		EXPECT_EQ(body_of(in), e.body) << i;
		RTMPMessage_Free(&in);
	}
	// Publishing sessions wait for the peer's close: end the receiving
	// side's writing first so that the sender's close finds it.
	ws_shutdown(rx->sock_buf.socket, SD_SEND);
	tx.reset();
}
