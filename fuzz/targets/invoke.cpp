// Commands from the server, one message body after another, through
// HandleInvoke (as RTMP_ClientPacket hands command messages to it) on a
// session that has sent connect: results that drive the publishing
// sequence, errors with their descriptions (publisher authentication),
// status codes, bandwidth checks, pings and closes. Replies go to a peer on
// a socket pair that reads and drops them.
//
// Input: one byte of flags, then message bodies, each a little-endian 16-bit
// length and that many bytes.
//   bit 0: a second stream (an extra audio track)
//   bit 1: the link carries publisher credentials
//   bit 2: the app already names the user (the second round of a login)
//   bit 3: with bit 2, the llnw scheme rather than adobe
//   bit 4: bodies come as AMF3 command messages (type 0x11, one byte first)
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_client.h"

namespace {

const char *url_for(uint8_t flags)
{
	if (!(flags & 4))
		return "rtmp://127.0.0.1:1/live";
	return (flags & 8) ? "rtmp://127.0.0.1:1/live?authmod=llnw&user=user"
			   : "rtmp://127.0.0.1:1/live?authmod=adobe&user=user";
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1 << 20)
		return 0;
	uint8_t flags = data[0];
	data++;
	size--;

	quarn::fuzz::FeedPeer peer(nullptr, 0);
	RTMPSession *r = quarn::fuzz::new_session();
	quarn::fuzz::prepare_publisher(r, url_for(flags), flags & 1, flags & 2);
	r->send_counter = true;
	peer.install(r);

	std::vector<uint8_t> body;
	if (SendCmd_connect(r)) {
		while (RTMP_SocketOpen(r) && quarn::fuzz::take_piece(data, size, body)) {
			RTMPMessage m;
			std::memset(&m, 0, sizeof(m));
			m.packet_type = (flags & 16) ? RTMP_PACKET_TYPE_FLEX_MESSAGE
						     : RTMP_PACKET_TYPE_INVOKE;
			m.channel = 3;
			size_t extra = (flags & 16) ? 1 : 0;
			m.body_size = uint32_t(body.size() + extra);
			if (!RTMPMessage_Alloc(&m, m.body_size))
				break;
			if (!body.empty())
				std::memcpy(m.body + extra, body.data(), body.size());
			m.bytes_read = m.body_size;
			// The body sits in its own block: RTMPMessage_Alloc gives it
			// exactly body_size bytes after the header room.
			RTMP_ClientPacket(r, &m);
			RTMPMessage_Free(&m);
		}
	}

	peer.finish(r);
	quarn::fuzz::free_session(r);
	return 0;
}
