// A client session whose socket is one end of a socket pair; the test holds
// the other end and plays the server byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "rtmp_client.h"
#include "rtmp_log.h"
#include "tests/support/tcp_pair.h"
#include "tests/support/wire.h"

namespace quarn::rtmp_test {

struct SessionDeleter {
	void operator()(RTMPSession *r) const
	{
		RTMP_CloseSession(r);
		RTMP_ResetLink(r);
		RTMP_TLS_Release(r);
		delete r;
	}
};
using SessionPtr = std::unique_ptr<RTMPSession, SessionDeleter>;

inline SessionPtr make_session()
{
	SessionPtr r(new RTMPSession);
	RTMP_SessionInit(r.get());
	return r;
}

inline void set_receive_timeout(SOCKET fd, int ms)
{
	uint32_t timeout = uint32_t(ms);
	ws_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, int(sizeof(timeout)));
}

class SocketPairTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		test::TcpPair pair;
		ASSERT_TRUE(test::make_tcp_pair(pair));
		r = make_session();
		r->sock_buf.socket = pair.client;
		peer = pair.server;
		pair.client = pair.server = INVALID_SOCKET;
		// Neither side may hang a test: the client's reads end after 2 s.
		set_receive_timeout(r->sock_buf.socket, 2000);
		set_receive_timeout(peer, 2000);
	}

	void TearDown() override
	{
		// The peer ends its side first, so that the session's close
		// finds the connection closed and need not wait for it.
		if (peer != INVALID_SOCKET)
			ws_shutdown(peer, SD_SEND);
		r.reset();
		if (peer != INVALID_SOCKET)
			closesocket(peer);
		peer = INVALID_SOCKET;
	}

	// A fresh session and socket pair within one test.
	void reset()
	{
		TearDown();
		SetUp();
	}

	void peer_send(const Bytes &bytes)
	{
		ASSERT_EQ(ws_send(peer, reinterpret_cast<const char *>(bytes.data()),
				  int(bytes.size()), 0),
			  int(bytes.size()));
	}

	// Everything the client has written so far.
	Bytes peer_drain()
	{
		Bytes out;
		uint8_t buf[65536];
		for (;;) {
			if (ws_wait_readable(peer, 50) <= 0)
				break;
			int n = ws_recv(peer, reinterpret_cast<char *>(buf), int(sizeof(buf)), 0);
			if (n <= 0)
				break;
			out.insert(out.end(), buf, buf + n);
		}
		return out;
	}

	// Sends one message from the client with the given largest header.
	bool client_send(int channel, uint8_t header_type, uint32_t timestamp, uint8_t type,
			 int32_t info, const Bytes &body, bool queue = false)
	{
		RTMPMessage m{};
		m.header_type = header_type;
		m.packet_type = type;
		m.channel = channel;
		m.timestamp = timestamp;
		m.info = info;
		m.body_size = uint32_t(body.size());
		if (!body.empty()) {
			if (!RTMPMessage_Alloc(&m, uint32_t(body.size())))
				return false;
			std::memcpy(m.body, body.data(), body.size());
		}
		bool ok = RTMP_SendPacket(r.get(), &m, queue);
		RTMPMessage_Free(&m);
		return ok;
	}

	// Reads chunks until a message completes; the caller frees the body.
	bool client_read_message(RTMPMessage &m, int max_chunks = 1000)
	{
		for (int i = 0; i < max_chunks; i++) {
			std::memset(&m, 0, sizeof(m));
			if (!RTMP_ReadPacket(r.get(), &m))
				return false;
			if (RTMPMessage_IsComplete(&m))
				return true;
		}
		return false;
	}

	SessionPtr r;
	SOCKET peer = INVALID_SOCKET;
};

inline Bytes pattern(size_t size, uint8_t seed = 1)
{
	Bytes b(size);
	for (size_t i = 0; i < size; i++)
		b[i] = uint8_t(seed + i * 31 + (i >> 8));
	return b;
}

inline Bytes body_of(const RTMPMessage &m)
{
	return Bytes(reinterpret_cast<const uint8_t *>(m.body),
		     reinterpret_cast<const uint8_t *>(m.body) + m.body_size);
}

} // namespace quarn::rtmp_test
