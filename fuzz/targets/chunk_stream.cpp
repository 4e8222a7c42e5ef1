// Everything a server sends after the handshake, read the way the client
// reads it: the client sends connect, RTMP_AwaitStreamStart reads chunks
// (RTMP_ReadPacket) and dispatches each complete message
// (RTMP_ClientPacket) until publishing starts or the stream ends; what
// follows is read and dispatched the same way until the input runs out.
// The bytes come through a socket pair, so the client's own reads,
// acknowledgements, replies and closing commands all run.
//
// Input: one byte of flags, then the server's bytes.
//   bit 0: a second stream (an extra audio track) is published
//   bit 1: the link carries publisher credentials
//   bit 2: the client sends acknowledgements (as after RTMP_Connect)
#include <cstdint>

#include "fuzz_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1 << 20)
		return 0;
	uint8_t flags = data[0];
	quarn::fuzz::FeedPeer peer(data + 1, size - 1);
	RTMPSession *r = quarn::fuzz::new_session();
	quarn::fuzz::prepare_publisher(r, "rtmp://127.0.0.1:1/live", flags & 1, flags & 2);
	r->send_counter = (flags & 4) != 0;
	peer.install(r);

	if (SendCmd_connect(r))
		quarn::fuzz::await_and_dispatch(r);

	peer.finish(r);
	quarn::fuzz::free_session(r);
	return 0;
}
