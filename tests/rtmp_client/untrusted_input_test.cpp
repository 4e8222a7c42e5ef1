// What a hostile or broken server can send: impossible chunk sizes, huge or
// endless messages, headers that restart unfinished messages, far chunk
// stream ids, and bodies shorter than their handlers read. None may crash
// the client or make it hold unbounded memory.
#include "tests/support/session_fixture.h"

#include <cmath>

using namespace quarn::rtmp_test;

TEST_F(SocketPairTest, ImpossibleChunkSizesEndTheConnection)
{
	for (uint32_t size : {0u, 0xFFFFFFFFu, 0x80000000u}) {
		reset();
		LogCapture log;
		peer_send(make_chunks(0, 2, 0, 1, 0, be32(size)));
		RTMPMessage m{};
		ASSERT_TRUE(client_read_message(m));
		RTMP_ClientPacket(r.get(), &m);
		RTMPMessage_Free(&m);
		EXPECT_EQ(r->in_chunk_size, 128) << size;
		EXPECT_FALSE(RTMP_SocketOpen(r.get())) << size;
		EXPECT_TRUE(log.contains(RTMP_LOGERROR, "refusing chunk size")) << log.dump();
	}
}

TEST_F(SocketPairTest, ShortChunkSizeBodyIsIgnored)
{
	peer_send(make_chunks(0, 2, 0, 1, 0, Bytes{0, 0, 1}));
	RTMPMessage m{};
	ASSERT_TRUE(client_read_message(m));
	RTMP_ClientPacket(r.get(), &m);
	RTMPMessage_Free(&m);
	EXPECT_EQ(r->in_chunk_size, 128);
	EXPECT_TRUE(RTMP_SocketOpen(r.get()));
}

TEST_F(SocketPairTest, MessageAboveTheSizeLimitIsRefused)
{
	LogCapture log;
	// Only the header: the client must refuse before it allocates.
	Bytes header = basic_header(0, 5);
	Bytes rest = {0, 0, 0, 0xff, 0xff, 0xff, 9, 1, 0, 0, 0};
	peer_send(cat({header, rest}));
	RTMPMessage m{};
	EXPECT_FALSE(RTMP_ReadPacket(r.get(), &m));
	EXPECT_EQ(m.body, nullptr);
	EXPECT_FALSE(RTMP_SocketOpen(r.get()));
	EXPECT_TRUE(log.contains(RTMP_LOGERROR, "message too large")) << log.dump();
}

TEST_F(SocketPairTest, UnfinishedMessagesAreBounded)
{
	LogCapture log;
	const uint32_t size = RTMP_MAX_IN_BODY_SIZE;
	const int allowed = int(RTMP_MAX_IN_PENDING_BYTES / size);
	Bytes first_chunk = pattern(128);
	for (int i = 0; i <= allowed; i++) {
		Bytes header = basic_header(0, 10 + i);
		Bytes rest = {0, 0, 0, uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size), 9, 1,
			      0, 0, 0};
		peer_send(cat({header, rest, first_chunk}));
		RTMPMessage m{};
		bool ok = RTMP_ReadPacket(r.get(), &m);
		EXPECT_EQ(m.body, nullptr) << "an unfinished body stays with its chunk stream";
		if (i < allowed) {
			ASSERT_TRUE(ok) << i;
			EXPECT_EQ(r->in_pending_bytes, uint32_t(i + 1) * size);
		} else {
			EXPECT_FALSE(ok);
			EXPECT_FALSE(RTMP_SocketOpen(r.get()));
			EXPECT_EQ(r->in_pending_bytes, 0u);
		}
	}
	EXPECT_TRUE(log.contains(RTMP_LOGERROR, "too many unfinished messages")) << log.dump();
}

// A header with a body size in the middle of a message: the old message is
// given up and the new one, larger than the old body, assembles correctly.
TEST_F(SocketPairTest, HeaderRestartingAnUnfinishedMessage)
{
	for (int fmt : {0, 1}) {
		reset();
		LogCapture log;
		Bytes small = make_chunks(0, 5, 10, 9, 1, pattern(200), 128);
		peer_send(Bytes(small.begin(), small.begin() + 12 + 128));
		Bytes big = make_chunks(fmt, 5, fmt == 0 ? 50 : 40, 9, 1, pattern(1000, 5), 128);
		peer_send(big);

		RTMPMessage m{};
		ASSERT_TRUE(client_read_message(m)) << fmt;
		EXPECT_EQ(body_of(m), pattern(1000, 5)) << fmt;
		if (fmt == 0) {
			EXPECT_EQ(m.timestamp, 50u);
		}
		RTMPMessage_Free(&m);
		EXPECT_EQ(r->in_pending_bytes, 0u);
		EXPECT_TRUE(log.contains(RTMP_LOGWARNING, "dropping unfinished message"))
			<< log.dump();
	}
}

TEST_F(SocketPairTest, FarChannelIdsKeepTheTablesBounded)
{
	// Ids counting upwards in steps of 10 up to the largest a header holds.
	Bytes wire;
	int count = 0;
	for (int channel = 64; channel <= 65599; channel += 10, count++)
		wire = cat({wire, make_chunks(0, channel, 0, 9, 1, Bytes{1, 2})});
	wire = cat({wire, make_chunks(0, 65599, 0, 9, 1, Bytes{3})});
	count++;
	peer_send(wire);
	for (int i = 0; i < count; i++) {
		RTMPMessage m{};
		ASSERT_TRUE(client_read_message(m)) << i;
		RTMPMessage_Free(&m);
	}
	EXPECT_EQ(r->channels_allocated_in, 65600);
}

namespace {

struct ShortBodyCase {
	const char *what;
	uint8_t type;
	Bytes body;
};

} // namespace

// Every handler with bodies shorter than what it reads, or malformed: nothing
// is read beyond the body, and nothing changes that the body cannot justify.
TEST_F(SocketPairTest, HandlersCheckTheBodyLength)
{
	const ShortBodyCase cases[] = {
		{"window size of 2 bytes", 5, {0, 1}},
		{"peer bandwidth of 3 bytes", 6, {0, 1, 2}},
		{"user control of 1 byte", 4, {0}},
		{"ping without its value", 4, {0, 6, 0}},
		{"invoke without a string", 0x14, {0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
		{"invoke cut inside its name", 0x14, {0x02, 0, 50, 'a', 'b'}},
		{"invoke cut inside an object", 0x14,
		 cat({amf_string("onStatus"), amf_number(0), amf_null(),
		      Bytes{0x03, 0, 4, 'c', 'o'}})},
		{"result with a transaction nobody sent", 0x14, result_number(77, 1)},
		{"data message of garbage", 0x12, {0x07, 0xff, 0x00}},
		{"flex message of 1 byte", 0x11, {0}},
		{"aggregate with a tag that overruns",
		 0x16,
		 {18, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0, 1, 2}},
		{"aggregate shorter than a tag header", 0x16, {9, 0, 0}},
		{"unknown type", 0x30, {1, 2, 3}},
	};

	for (const auto &c : cases) {
		int32_t server_bw = r->server_bw, client_bw = r->client_bw;
		peer_send(make_chunks(0, 3, 0, c.type, 0, c.body));
		RTMPMessage m{};
		ASSERT_TRUE(client_read_message(m)) << c.what;
		RTMP_ClientPacket(r.get(), &m);
		RTMPMessage_Free(&m);
		EXPECT_EQ(r->server_bw, server_bw) << c.what;
		EXPECT_EQ(r->client_bw, client_bw) << c.what;
		EXPECT_FALSE(r->playing) << c.what;
		EXPECT_TRUE(RTMP_SocketOpen(r.get())) << c.what;
	}
	// Nothing was answered: no pong for a ping without value.
	EXPECT_TRUE(peer_drain().empty());
}

TEST_F(SocketPairTest, PeerBandwidthWithoutLimitByte)
{
	peer_send(make_chunks(0, 2, 0, 6, 0, be32(5000)));
	RTMPMessage m{};
	ASSERT_TRUE(client_read_message(m));
	RTMP_ClientPacket(r.get(), &m);
	RTMPMessage_Free(&m);
	EXPECT_EQ(r->client_bw, 5000);
	EXPECT_EQ(r->client_bw_limit, 255);
}

TEST_F(SocketPairTest, AggregateWithOverrunningTagIsCutShort)
{
	LogCapture log;
	Bytes meta = cat({amf_string("onMetaData"), amf_object({{"encoder", "x"}})});
	Bytes tag = cat({Bytes{18, 0, 0, uint8_t(meta.size()), 0, 0, 0, 0, 0, 0, 0}, meta,
			 be32(uint32_t(11 + meta.size()))});
	Bytes broken = {9, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
	peer_send(make_chunks(0, 3, 0, 0x16, 1, cat({tag, broken})));
	RTMPMessage m{};
	ASSERT_TRUE(client_read_message(m));
	EXPECT_EQ(RTMP_ClientPacket(r.get(), &m), 1);
	RTMPMessage_Free(&m);
	EXPECT_TRUE(log.contains(RTMP_LOGINFO, "Metadata:")) << log.dump();
	EXPECT_TRUE(log.contains(RTMP_LOGWARNING, "Stream corrupt?!")) << log.dump();
}

// Numbers from the server that no 32-bit integer holds become 0, not
// undefined behaviour.
TEST_F(SocketPairTest, StreamIdsOutOfRangeAreTamed)
{
	const double numbers[] = {1e300, -1e300, NAN, INFINITY, 4294967296.0};
	for (double n : numbers) {
		reset();
		RTMP_AppendStream(r.get(), "key");
		ASSERT_TRUE(SendCmd_createStream(r.get()));
		peer_drain();
		peer_send(make_chunks(0, 3, 0, 0x14, 0, result_number(r->num_invokes, n)));
		RTMPMessage m{};
		ASSERT_TRUE(client_read_message(m));
		RTMP_ClientPacket(r.get(), &m);
		RTMPMessage_Free(&m);
		EXPECT_EQ(r->link.streams[0].id, 0) << n;
		ASSERT_EQ(r->num_calls, 1);
		EXPECT_STREQ(r->method_calls[0].name, "publish") << n;
	}
}
