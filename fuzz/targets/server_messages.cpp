// What the server sends while the client publishes, followed without
// waiting: bytes pushed into the incoming reader in pieces, every complete
// command read as a possible reconnect request, and a request's tcUrl
// resolved against the current URL.
//
// Input: one byte, the chunk size the session's own reading left off with
// (times 64, plus 1); then pieces, each a little-endian 16-bit length and
// that many bytes, fed one after another.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_client.h"
#include "rtmp_incoming.h"
#include "rtmp_reconnect_request.h"

namespace {

void on_message(void *param, uint8_t type, uint32_t stream_id, const char *body, uint32_t size)
{
	(void)param;
	(void)type;
	(void)stream_id;
	RTMPReconnectRequest request;
	if (!RTMP_ReadReconnectRequest(body, size, &request))
		return;
	char url[RTMP_URL_TEXT_MAX];
	RTMP_ResolveTcUrl("rtmps://ingest.example:443/live/app", request.tc_url, url, sizeof(url));
	RTMP_ResolveTcUrl("rtmp://h", request.tc_url, url, 16);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1 << 20)
		return 0;
	RTMPSession *r = quarn::fuzz::new_session();
	r->in_chunk_size = int32_t(data[0]) * 64 + 1;
	data++;
	size--;

	RTMPIncoming in;
	std::memset(&in, 0, sizeof(in));
	RTMPIncoming_Begin(&in, r, on_message, nullptr);
	std::vector<uint8_t> piece;
	while (quarn::fuzz::take_piece(data, size, piece))
		RTMPIncoming_Feed(&in, reinterpret_cast<const char *>(piece.data()), piece.size());
	RTMPIncoming_Free(&in);
	quarn::fuzz::free_session(r);
	return 0;
}
