// The handshake's reading of S0, S1 and S2: the client sends C0+C1 and C2
// to a peer on a socket pair that answers with the input's bytes.
//
// Input: one byte of flags, then the server's bytes (S0, S1, S2, ...).
//   bit 0: an encrypted session (rtmpe: the digest handshake)
#include <cstdint>

#include "fuzz_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1 << 16)
		return 0;
	uint8_t flags = data[0];
	quarn::fuzz::FeedPeer peer(data + 1, size - 1);
	RTMPSession *r = quarn::fuzz::new_session();
	RTMP_ApplyURL(r, (flags & 1) ? "rtmpe://127.0.0.1:1/live" : "rtmp://127.0.0.1:1/live");
	RTMP_SetPublishMode(r);
	peer.install(r);

	if (HandShake(r)) {
		// A finished handshake leaves ciphers only on encrypted sessions,
		// and both or neither.
		bool in = r->link.rc4_in != nullptr, out = r->link.rc4_out != nullptr;
		if (in != out || (in && !(flags & 1)))
			__builtin_trap();
	}

	peer.finish(r);
	quarn::fuzz::free_session(r);
	return 0;
}
