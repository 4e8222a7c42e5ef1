// The hint that another message follows at once: while it is given, the
// kernel keeps a message's last, partial segment back for the next write;
// the next write without it, or a push, sends everything, so that the last
// message of a run never waits. Sessions whose sends cannot be pushed later
// (Nagle's rule, the HTTP tunnel) do not take it. On a loopback TCP pair,
// reading what the kernel holds unsent (SIOCOUTQNSD), as the output's count
// of it must.
#include "tests/support/session_fixture.h"

#include "rtmp_stack.h"
#include "tests/support/small_tcp_pair.h"

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

using namespace quarn::rtmp_test;

namespace {

// Far below one segment: a message the kernel sends whole or holds whole.
constexpr size_t kSmallBody = 200;
// The wire size of a tag message of kSmallBody bytes at time 0: one chunk
// behind a 12-byte header.
constexpr size_t kSmallMessage = kSmallBody + 12;

class MoreFollows : public ::testing::Test {
protected:
	void SetUp() override
	{
		int fds[2];
		ASSERT_TRUE(quarn::test::small_tcp_pair(fds, 65536, 65536));
		int on = 1;
		ASSERT_EQ(setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)), 0);
		r = make_session();
		r->sock_buf.socket = fds[0];
		r->out_chunk_size = 4096; // one chunk per message, as the output sends
		m_peer = fds[1];
		set_receive_timeout(m_peer, 2000);
	}

	void TearDown() override
	{
		shutdown(m_peer, SHUT_WR);
		r.reset();
		close(m_peer);
	}

	// Bytes the client's kernel holds that it has not sent.
	int unsent() const
	{
		int n = -1;
		EXPECT_EQ(ioctl(r->sock_buf.socket, SIOCOUTQNSD, &n), 0);
		return n;
	}

	bool write_small_tag(uint32_t time)
	{
		Bytes body = pattern(kSmallBody);
		RTMPIoVec piece = {body.data(), body.size()};
		return RTMP_WriteTagPieces(r.get(), RTMP_PACKET_TYPE_VIDEO, time, &piece, 1, 0) == 0;
	}

	// Reads exactly n bytes (the receive time-out bounds the wait).
	size_t peer_read(size_t n)
	{
		std::vector<uint8_t> buf(n);
		size_t got = 0;
		while (got < n) {
			ssize_t k = recv(m_peer, buf.data() + got, n - got, 0);
			if (k <= 0)
				break;
			got += static_cast<size_t>(k);
		}
		return got;
	}

	SessionPtr r;
	int m_peer = -1;
};

TEST_F(MoreFollows, HintedMessageWaitsForTheNextOneWithoutTheHint)
{
	ASSERT_TRUE(RTMP_SocketHintMoreFollows(r.get(), true));
	ASSERT_TRUE(write_small_tag(0));
	EXPECT_EQ(unsent(), int(kSmallMessage));

	ASSERT_FALSE(RTMP_SocketHintMoreFollows(r.get(), false));
	ASSERT_TRUE(write_small_tag(0));
	EXPECT_EQ(unsent(), 0);
	EXPECT_EQ(peer_read(2 * kSmallMessage), 2 * kSmallMessage);
}

TEST_F(MoreFollows, PushSendsWhatTheHintHeldBack)
{
	ASSERT_TRUE(RTMP_SocketHintMoreFollows(r.get(), true));
	ASSERT_TRUE(write_small_tag(0));
	ASSERT_GT(unsent(), 0);
	RTMP_SocketHintMoreFollows(r.get(), false);

	EXPECT_EQ(RTMP_SocketPushPending(r.get()), 0);
	EXPECT_EQ(unsent(), 0);
	EXPECT_EQ(peer_read(kSmallMessage), kSmallMessage);
}

// The count the output takes for the kernel's backlog is what it holds
// unsent: the held message, then nothing once pushed.
TEST_F(MoreFollows, UnsentBytesAreWhatTheKernelHoldsBack)
{
	uint32_t held = 7;
	ASSERT_EQ(RTMP_SocketUnsentBytes(r.get(), &held), 0);
	EXPECT_EQ(held, 0u);

	ASSERT_TRUE(RTMP_SocketHintMoreFollows(r.get(), true));
	ASSERT_TRUE(write_small_tag(0));
	ASSERT_EQ(RTMP_SocketUnsentBytes(r.get(), &held), 0);
	EXPECT_EQ(held, kSmallMessage);

	RTMP_SocketHintMoreFollows(r.get(), false);
	ASSERT_EQ(RTMP_SocketPushPending(r.get()), 0);
	ASSERT_EQ(RTMP_SocketUnsentBytes(r.get(), &held), 0);
	EXPECT_EQ(held, 0u);
	EXPECT_EQ(peer_read(kSmallMessage), kSmallMessage);
}

TEST_F(MoreFollows, SessionsThatCannotPushLaterDoNotTakeTheHint)
{
	const struct {
		const char *what;
		bool use_nagle;
		int protocol;
	} cases[] = {
		{"Nagle's rule", true, RTMP_PROTOCOL_RTMP},
		{"HTTP tunnel", false, RTMP_PROTOCOL_RTMPT},
		{"encrypted HTTP tunnel", false, RTMP_PROTOCOL_RTMPTE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		r->use_nagle = c.use_nagle;
		r->link.protocol = c.protocol;
		EXPECT_FALSE(RTMP_SocketHintMoreFollows(r.get(), true));
		EXPECT_FALSE(r->sock_buf.more_follows);
	}
	// Nothing held: with Nagle's rule an idle socket sends at once.
	r->link.protocol = RTMP_PROTOCOL_RTMP;
	r->use_nagle = true;
	RTMP_SocketHintMoreFollows(r.get(), true);
	ASSERT_TRUE(write_small_tag(0));
	EXPECT_EQ(unsent(), 0);
	EXPECT_EQ(peer_read(kSmallMessage), kSmallMessage);
}

} // namespace
