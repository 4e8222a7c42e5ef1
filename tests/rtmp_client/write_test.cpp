// FLV tags written as RTMP messages, seen through a send path installed in
// the session's transport stack, and the send path's contract.
#include "tests/support/session_fixture.h"

#include "rtmp_stack.h"

#include <mbedtls/arc4.h>
#include <util/bmem.h>

using namespace quarn::rtmp_test;

namespace {

Bytes flv_tag(uint8_t type, uint32_t timestamp, const Bytes &data, bool trailer = true)
{
	uint32_t size = uint32_t(data.size());
	Bytes tag;
	tag.reserve(11 + data.size() + 4);
	tag.push_back(type);
	for (int shift : {16, 8, 0})
		tag.push_back(uint8_t(size >> shift));
	for (int shift : {16, 8, 0, 24})
		tag.push_back(uint8_t(timestamp >> shift));
	tag.resize(11, 0);
	tag.insert(tag.end(), data.begin(), data.end());
	if (trailer) {
		Bytes t = be32(11 + size);
		tag.insert(tag.end(), t.begin(), t.end());
	}
	return tag;
}

// A send path that collects what it is given, accepting at most `limit`
// bytes per call; with `answer` 0 it answers that the connection is closed,
// below 0 that it failed with `error_code`.
struct Collector {
	Bytes bytes;
	std::vector<size_t> offers;
	int limit = 1 << 30;
	int answer = 1;
	int error_code = 0;

	static RTMPIoResult send(RTMPLayer *layer, const char *data, int len)
	{
		auto *self = static_cast<Collector *>(layer->state);
		self->offers.push_back(size_t(len));
		if (self->answer == 0)
			return rtmp_io_closed();
		if (self->answer < 0)
			return rtmp_io_error(self->error_code);
		int n = std::min(len, self->limit);
		self->bytes.insert(self->bytes.end(), data, data + n);
		return rtmp_io_done(n);
	}
};

const RTMPLayerOps collector_ops = {
	"collector", Collector::send, RTMPLayer_PassRecv, RTMPLayer_PassWait, RTMPLayer_PassClose,
};

class WriteTest : public SocketPairTest {
protected:
	void SetUp() override
	{
		SocketPairTest::SetUp();
		RTMP_AppendStream(r.get(), "key");
		r->link.streams[0].id = 1;
		r->out_chunk_size = 4096;
		install();
	}
	void install()
	{
		layer = RTMPLayer{&collector_ops, nullptr, &out};
		RTMP_SetSendPath(r.get(), &layer);
	}
	void uninstall() { RTMP_SetSendPath(r.get(), nullptr); }
	std::vector<WireMessage> messages()
	{
		ChunkParser parser(4096);
		parser.feed(out.bytes);
		EXPECT_EQ(parser.error(), "");
		EXPECT_EQ(parser.unparsed(), 0u);
		std::vector<WireMessage> all;
		while (auto m = parser.next())
			all.push_back(*m);
		return all;
	}
	Collector out;
	RTMPLayer layer{};
};

} // namespace

TEST_F(WriteTest, TagsBecomeMessagesOnChunkStreamFour)
{
	Bytes video = flv_tag(9, 0, pattern(5000));
	Bytes audio = flv_tag(8, 23, pattern(300, 2));
	Bytes video2 = flv_tag(9, 33, pattern(700, 3));
	EXPECT_EQ(RTMP_Write(r.get(), reinterpret_cast<const char *>(video.data()),
			     int(video.size()), 0),
		  int(video.size()));
	EXPECT_EQ(RTMP_Write(r.get(), reinterpret_cast<const char *>(audio.data()),
			     int(audio.size()), 0),
		  int(audio.size()));
	EXPECT_EQ(RTMP_Write(r.get(), reinterpret_cast<const char *>(video2.data()),
			     int(video2.size()), 0),
		  int(video2.size()));

	auto m = messages();
	ASSERT_EQ(m.size(), 3u);
	EXPECT_EQ(m[0].channel, 4);
	EXPECT_EQ(m[0].first_fmt, 0) << "timestamp 0 gets the full header";
	EXPECT_EQ(m[0].type, 9);
	EXPECT_EQ(m[0].stream_id, 1u);
	EXPECT_EQ(m[0].body, pattern(5000));
	EXPECT_EQ(m[1].first_fmt, 1);
	EXPECT_EQ(m[1].type, 8);
	EXPECT_EQ(m[1].timestamp, 23u);
	EXPECT_EQ(m[1].body, pattern(300, 2));
	EXPECT_EQ(m[2].timestamp, 33u);
	EXPECT_EQ(m[2].stream_id, 1u);
	// Each message went out whole, in one write: its chunks with their
	// headers, 12 + 4096 and 1 + 904 bytes for the first.
	ASSERT_EQ(out.offers.size(), 3u);
	EXPECT_EQ(out.offers[0], 12u + 4096 + 1 + 904);
}

// A tag given as pieces goes out byte for byte as the same tag written whole,
// one write per message, wherever the pieces split its body (inside a chunk,
// on a chunk boundary, an empty piece) and for every kind of tag.
TEST_F(WriteTest, TagPiecesGoOutAsTheWholeTagDoes)
{
	struct Tag {
		uint8_t type;
		uint32_t time;
		size_t size;
		std::vector<size_t> cuts; // where the body is split into pieces
	};
	const std::vector<Tag> tags = {
		{9, 0, 9000, {5}},
		{9, 33, 9000, {5, 4096, 4097, 8192}},
		{8, 40, 300, {2}},
		{9, 50, 4096, {0, 4096}},
		{18, 60, 100, {40}},
		{9, 0x1000000, 5000, {5, 4100}}, // extended timestamps in every chunk
		{9, 0x1000021, 5000, {}},
	};
	for (const auto &t : tags) {
		Bytes tag = flv_tag(t.type, t.time, pattern(t.size, t.type));
		ASSERT_EQ(RTMP_Write(r.get(), reinterpret_cast<const char *>(tag.data()),
				     int(tag.size()), 0),
			  int(tag.size()));
	}
	const Bytes whole = out.bytes;
	ASSERT_EQ(out.offers.size(), tags.size());

	reset();
	out = Collector{};
	for (const auto &t : tags) {
		Bytes body = pattern(t.size, t.type);
		std::vector<RTMPIoVec> pieces;
		size_t from = 0;
		for (size_t cut : t.cuts) {
			pieces.push_back({body.data() + from, cut - from});
			from = cut;
		}
		pieces.push_back({body.data() + from, body.size() - from});
		ASSERT_EQ(RTMP_WriteTagPieces(r.get(), t.type, t.time, pieces.data(),
					      int(pieces.size()), 0),
			  0);
	}
	EXPECT_EQ(out.bytes, whole);
	EXPECT_EQ(out.offers.size(), tags.size());
}

// Pieces that do not hold the size the header announces are refused before
// anything is written, as is a tag of more pieces than the limit.
TEST_F(WriteTest, PiecesThatDoNotMakeTheBodyAreRefused)
{
	Bytes body = pattern(100);
	RTMPIoVec short_body[] = {{body.data(), 60}, {body.data() + 60, 30}};
	RTMPIoVec long_body[] = {{body.data(), 60}, {body.data() + 60, 40}, {body.data(), 1}};
	for (auto *pieces : {short_body, long_body}) {
		RTMPMessage m{};
		m.channel = 4;
		m.header_type = RTMP_PACKET_SIZE_LARGE;
		m.packet_type = 9;
		m.body_size = 100;
		m.info = 1;
		EXPECT_FALSE(RTMP_SendMessagePieces(r.get(), &m, pieces,
						    pieces == short_body ? 2 : 3, false));
	}
	std::vector<RTMPIoVec> many(RTMP_TAG_PIECES_MAX + 1, RTMPIoVec{body.data(), 1});
	EXPECT_EQ(RTMP_WriteTagPieces(r.get(), 9, 10, many.data(), int(many.size()), 0), -1);
	EXPECT_TRUE(out.bytes.empty());
	EXPECT_TRUE(out.offers.empty());
}

TEST_F(WriteTest, ScriptDataGoesOutBehindSetDataFrame)
{
	Bytes data = pattern(100);
	Bytes tag = flv_tag(18, 500, data);
	EXPECT_EQ(
		RTMP_Write(r.get(), reinterpret_cast<const char *>(tag.data()), int(tag.size()), 0),
		int(tag.size()));
	auto m = messages();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(m[0].type, 18);
	EXPECT_EQ(m[0].first_fmt, 0) << "data always carries the full header";
	EXPECT_EQ(m[0].timestamp, 500u);
	ASSERT_EQ(m[0].body.size(), 116u);
	EXPECT_EQ(Bytes(m[0].body.begin(), m[0].body.begin() + 16), amf_string("@setDataFrame"));
	EXPECT_EQ(Bytes(m[0].body.begin() + 16, m[0].body.end()), data);
}

struct WriteCase {
	const char *what;
	std::vector<Bytes> calls; // what each RTMP_Write call is given
	std::vector<int> results;
	size_t messages;
};

TEST_F(WriteTest, InputShapes)
{
	Bytes tag = flv_tag(9, 40, pattern(200));
	Bytes no_trailer = flv_tag(9, 40, pattern(200), false);
	Bytes file_header = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
	Bytes two = cat({tag, flv_tag(8, 50, pattern(30))});
	const WriteCase cases[] = {
		{"fewer than 11 bytes", {Bytes(10, 9)}, {0}, 0},
		{"tag split over two calls",
		 {Bytes(tag.begin(), tag.begin() + 100), Bytes(tag.begin() + 100, tag.end())},
		 {100, int(tag.size()) - 100},
		 1},
		{"split inside the header's end",
		 {Bytes(tag.begin(), tag.begin() + 11), Bytes(tag.begin() + 11, tag.end())},
		 {11, int(tag.size()) - 11},
		 1},
		{"no trailer", {no_trailer}, {int(no_trailer.size()) - 4}, 1},
		{"file header first",
		 {cat({file_header, tag})},
		 {int(file_header.size() + tag.size())},
		 1},
		{"two tags in one call", {two}, {int(two.size())}, 2},
		{"a tag and part of a header", {cat({tag, Bytes{8, 0, 0}})}, {int(tag.size())}, 1},
	};
	for (const auto &c : cases) {
		reset();
		// Closing the previous session sent deleteStream through the hook.
		out = Collector{};
		std::vector<int> results;
		for (const auto &call : c.calls)
			results.push_back(RTMP_Write(r.get(),
						     reinterpret_cast<const char *>(call.data()),
						     int(call.size()), 0));
		EXPECT_EQ(results, c.results) << c.what;
		auto m = messages();
		EXPECT_EQ(m.size(), c.messages) << c.what;
		if (!m.empty()) {
			EXPECT_EQ(m[0].body, pattern(200)) << c.what;
			EXPECT_EQ(m[0].timestamp, 40u) << c.what;
		}
	}
}

TEST_F(WriteTest, TimestampHighByte)
{
	Bytes tag = flv_tag(9, 0x01000000, pattern(10));
	ASSERT_EQ(
		RTMP_Write(r.get(), reinterpret_cast<const char *>(tag.data()), int(tag.size()), 0),
		int(tag.size()));
	auto m = messages();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(m[0].timestamp, 16777216u);
}

// A second stream's messages must name its message stream, or the server
// files them under the first stream.
TEST_F(WriteTest, EachStreamKeepsItsMessageStreamId)
{
	RTMP_AppendStream(r.get(), "track2");
	r->link.streams[1].id = 2;
	const struct {
		uint8_t type;
		uint32_t ts;
		int index;
	} tags[] = {{9, 0, 0},  {8, 0, 0},  {8, 0, 1},  {9, 33, 0},
		    {8, 40, 0}, {8, 40, 1}, {8, 63, 1}, {8, 63, 0}};
	for (const auto &t : tags) {
		Bytes tag = flv_tag(t.type, t.ts, pattern(20));
		ASSERT_GT(RTMP_Write(r.get(), reinterpret_cast<const char *>(tag.data()),
				     int(tag.size()), t.index),
			  0);
	}
	auto m = messages();
	ASSERT_EQ(m.size(), std::size(tags));
	for (size_t i = 0; i < m.size(); i++) {
		EXPECT_EQ(m[i].stream_id, uint32_t(tags[i].index + 1)) << i;
		EXPECT_EQ(m[i].timestamp, tags[i].ts) << i;
	}
}

TEST_F(WriteTest, HookTakingPartsIsOfferedTheRest)
{
	out.limit = 1000;
	Bytes tag = flv_tag(9, 0, pattern(3000));
	ASSERT_EQ(
		RTMP_Write(r.get(), reinterpret_cast<const char *>(tag.data()), int(tag.size()), 0),
		int(tag.size()));
	EXPECT_EQ(out.offers, (std::vector<size_t>{3012, 2012, 1012, 12}));
	auto m = messages();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(m[0].body, pattern(3000));
}

TEST_F(WriteTest, SendPathRefusingFailsWithoutClosing)
{
	out.answer = 0;
	Bytes tag = flv_tag(9, 0, pattern(30));
	EXPECT_EQ(
		RTMP_Write(r.get(), reinterpret_cast<const char *>(tag.data()), int(tag.size()), 0),
		-1);
	EXPECT_TRUE(RTMP_SocketOpen(r.get()));
	EXPECT_EQ(r->write_packet.body, nullptr);
	EXPECT_EQ(r->write_packet.bytes_read, 0u);
	EXPECT_EQ(r->stack.send_path, &layer);
}

// A failing send is reported upward: the write fails with the line and the
// code, the link is marked lost, and the session stays for its owner to
// close (closing then takes the send path out).
TEST_F(WriteTest, SendPathErrorIsReportedAndLeftToTheOwner)
{
	LogCapture log;
	out.answer = -1;
	out.error_code = WSAECONNRESET;
	Bytes tag = flv_tag(9, 0, pattern(30));
	EXPECT_EQ(
		RTMP_Write(r.get(), reinterpret_cast<const char *>(tag.data()), int(tag.size()), 0),
		-1);
	EXPECT_TRUE(RTMP_SocketOpen(r.get()));
	EXPECT_TRUE(r->link_lost);
	EXPECT_EQ(r->last_error_code, WSAECONNRESET);
	EXPECT_TRUE(log.contains(RTMP_LOGERROR, "WriteN, RTMP send error 10054 (42 bytes)"))
		<< log.dump();
	size_t offers = out.offers.size();
	EXPECT_FALSE(WriteN(r.get(), "x", 1)) << "a lost link takes no more writes";
	EXPECT_EQ(out.offers.size(), offers);
	RTMP_CloseSession(r.get());
	EXPECT_FALSE(RTMP_SocketOpen(r.get()));
	EXPECT_EQ(r->stack.send_path, nullptr) << "closing takes the send path out";
}

// Without a send path the same bytes go to the socket.
TEST_F(WriteTest, WithoutASendPathBytesGoToTheSocket)
{
	uninstall();
	Bytes tag = flv_tag(8, 0, pattern(64));
	ASSERT_EQ(
		RTMP_Write(r.get(), reinterpret_cast<const char *>(tag.data()), int(tag.size()), 0),
		int(tag.size()));
	EXPECT_TRUE(out.bytes.empty());
	ChunkParser parser(4096);
	parser.feed(peer_drain());
	auto m = parser.next();
	ASSERT_TRUE(m);
	EXPECT_EQ(m->body, pattern(64));
}

// Bytes written under the send path (the socket loop's way out): neither the
// send path nor the chunking is involved.
TEST_F(WriteTest, BelowTheSendPathBytesGoStraightToTheSocket)
{
	const char data[] = "wire bytes";
	RTMPIoResult sent =
		RTMPLayer_Send(RTMP_StackBelowSendPath(r.get()), data, int(sizeof(data)));
	EXPECT_EQ(sent.status, RTMP_IO_DONE);
	EXPECT_EQ(sent.n, int(sizeof(data)));
	EXPECT_TRUE(out.bytes.empty());
	Bytes got = peer_drain();
	EXPECT_EQ(got, Bytes(data, data + sizeof(data)));
}

namespace {

mbedtls_arc4_context *new_cipher(const char *key)
{
	auto *ctx = static_cast<mbedtls_arc4_context *>(bmalloc(sizeof(mbedtls_arc4_context)));
	mbedtls_arc4_init(ctx);
	mbedtls_arc4_setup(ctx, reinterpret_cast<const unsigned char *>(key),
			   unsigned(std::strlen(key)));
	return ctx;
}

Bytes arc4(const char *key, const Bytes &data)
{
	mbedtls_arc4_context ctx;
	mbedtls_arc4_init(&ctx);
	mbedtls_arc4_setup(&ctx, reinterpret_cast<const unsigned char *>(key),
			   unsigned(std::strlen(key)));
	Bytes out(data.size());
	mbedtls_arc4_crypt(&ctx, data.size(), data.data(), out.data());
	mbedtls_arc4_free(&ctx);
	return out;
}

} // namespace

// An encrypted session: everything written leaves encrypted (also through the
// hook, whose bytes are final), everything read is decrypted, and the key
// streams run on across calls.
TEST_F(WriteTest, CiphersApplyToEveryByte)
{
	r->link.rc4_out = new_cipher("out-key");
	r->link.rc4_in = new_cipher("in-key");

	Bytes small = flv_tag(9, 0, pattern(100));
	Bytes large = flv_tag(9, 40, pattern(20000, 4)); // above the stack buffer
	ASSERT_EQ(RTMP_Write(r.get(), reinterpret_cast<const char *>(small.data()),
			     int(small.size()), 0),
		  int(small.size()));
	ASSERT_EQ(RTMP_Write(r.get(), reinterpret_cast<const char *>(large.data()),
			     int(large.size()), 0),
		  int(large.size()));
	ChunkParser parser(4096);
	parser.feed(arc4("out-key", out.bytes));
	auto first = parser.next(), second = parser.next();
	ASSERT_TRUE(first && second) << parser.error();
	EXPECT_EQ(first->body, pattern(100));
	EXPECT_EQ(second->body, pattern(20000, 4));

	Bytes plain = pattern(3000, 8);
	peer_send(arc4("in-key", plain));
	Bytes got(plain.size());
	ASSERT_EQ(ReadN(r.get(), reinterpret_cast<char *>(got.data()), 1000), 1000);
	ASSERT_EQ(ReadN(r.get(), reinterpret_cast<char *>(got.data()) + 1000, 2000), 2000);
	EXPECT_EQ(got, plain);

	// A new handshake starts without them (and releases them).
	peer_send(Bytes(1 + 1536 + 1536, 3));
	uninstall();
	HandShake(r.get());
	EXPECT_EQ(r->link.rc4_in, nullptr);
	EXPECT_EQ(r->link.rc4_out, nullptr);
}
