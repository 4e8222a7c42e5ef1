// The HTTP tunnel's responses (HTTPTunnel_ReadResponse and the tunnelled
// ReadN around it), from a peer on a socket pair; the client's requests
// (open, idle polls, sends) go to the peer, which drops them.
//
// Input: one byte of flags, then the server's bytes: HTTP responses.
//   bit 0: a whole tunnelled session: RTMP_Connect1 opens the tunnel,
//          handshakes and sends connect through it, then the client reads
//          as chunk_stream does (await, dispatch) until the input ends.
//          Without it: the open response, then reads of changing sizes
//          through the tunnel until they fail.
// After every step the tunnel's state must stay within its bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_client.h"

namespace {

void check_state(const RTMPSession *r)
{
	const RTMPSockBuf *sb = &r->sock_buf;
	if (r->resp_len < 0 || r->resp_len > RTMPT_MAX_RESPONSE_BODY)
		std::abort();
	if (sb->size < 0 || sb->start < sb->buf || sb->start + sb->size > sb->buf + sizeof(sb->buf))
		std::abort();
	if (r->client_id.len < 0 || r->client_id.len > RTMPT_MAX_CLIENT_ID + 1 ||
	    (r->client_id.len > 0 && (!r->client_id.val || r->client_id.val[0] != '/' ||
				      r->client_id.val[r->client_id.len] != '\0')))
		std::abort();
}

void read_responses(RTMPSession *r)
{
	static const char zero = 0;
	r->msg_counter = 1;
	if (HTTPTunnel_Post(r, RTMPT_OPEN, &zero, 1) <= 0)
		return;
	int opened = HTTPTunnel_ReadResponse(r, true);
	check_state(r);
	if (opened != 0)
		return;
	r->msg_counter = 0;

	static const int sizes[] = {1, 7, 128, 1537, 3, 4096};
	char buffer[4096];
	for (size_t i = 0; RTMP_SocketOpen(r); i++) {
		int want = sizes[i % (sizeof(sizes) / sizeof(sizes[0]))];
		int got = ReadN(r, buffer, want);
		check_state(r);
		if (got != want)
			break;
	}
}

void run_session(RTMPSession *r)
{
	if (!RTMP_Connect1(r))
		return;
	check_state(r);
	quarn::fuzz::await_and_dispatch(r, [r] { check_state(r); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1 << 20)
		return 0;
	uint8_t flags = data[0];
	quarn::fuzz::FeedPeer peer(data + 1, size - 1);
	RTMPSession *r = quarn::fuzz::new_session();
	quarn::fuzz::prepare_publisher(r, "rtmpt://127.0.0.1:1/live", false, false);
	peer.install(r);

	if (flags & 1)
		run_session(r);
	else
		read_responses(r);

	peer.finish(r);
	quarn::fuzz::free_session(r);
	return 0;
}
