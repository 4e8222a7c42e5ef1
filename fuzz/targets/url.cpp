// URLs and stream names as the user types them: RTMP_SplitURL and
// RTMP_ApplyURL on the URL, RTMP_AppendStream (and so
// RTMP_NormalizePlaypath) on each stream name.
//
// Input: the URL, a NUL, then stream names separated by NULs. Each text sits
// in a block of exactly its length plus the terminating NUL. Every view the
// parsers hand out must lie inside the URL, the port must be set, and every
// normalised name must be a NUL-terminated copy of bounded length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_client.h"

namespace {

void check_view(const char *text, size_t len, AmfString s)
{
	if (s.len == 0)
		return;
	if (s.len < 0 || !s.val || s.val < text || s.val + s.len > text + len)
		std::abort();
}

char *exact_copy(const uint8_t *data, size_t len)
{
	char *copy = static_cast<char *>(std::malloc(len + 1));
	std::memcpy(copy, data, len);
	copy[len] = '\0';
	return copy;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1 << 16)
		return 0;
	const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
	size_t url_len = nul ? size_t(nul - data) : size;
	char *url = exact_copy(data, url_len);

	int32_t protocol = -1;
	AmfString host{}, app{};
	uint16_t port = 1;
	if (RTMP_SplitURL(url, &protocol, &host, &port, &app)) {
		check_view(url, url_len, host);
		check_view(url, url_len, app);
		if (host.len > 255)
			std::abort();
	}
	if (protocol < 0 || protocol > 0x0f)
		std::abort();

	RTMPSession *r = quarn::fuzz::new_session();
	RTMP_SetPublishMode(r);
	if (RTMP_ApplyURL(r, url)) {
		check_view(url, url_len, r->link.hostname);
		check_view(url, url_len, r->link.app);
		check_view(url, url_len, r->link.tc_url);
		if (r->link.tc_url.len > 0 && r->link.tc_url.val != url)
			std::abort();
		if (r->link.port == 0 || !(r->link.protocol & RTMP_FEATURE_WRITE))
			std::abort();
	}

	// The names after the URL, one more than the stream table holds.
	std::vector<char *> names;
	const uint8_t *pos = nul ? nul + 1 : data + size;
	const uint8_t *end = data + size;
	while (nul && pos <= end && names.size() < RTMP_MAX_STREAMS + 1) {
		const uint8_t *next =
			static_cast<const uint8_t *>(std::memchr(pos, 0, size_t(end - pos)));
		size_t len = next ? size_t(next - pos) : size_t(end - pos);
		names.push_back(exact_copy(pos, len));
		RTMP_AppendStream(r, names.back());
		if (!next)
			break;
		pos = next + 1;
	}
	if (r->link.stream_count > RTMP_MAX_STREAMS)
		std::abort();
	for (int i = 0; i < r->link.stream_count; i++) {
		AmfString name = r->link.streams[i].name;
		size_t in_len = std::strlen(names[size_t(i)]);
		if (name.len < 0 || size_t(name.len) > in_len + 4)
			std::abort();
		if (name.len > 0 && name.val[name.len] != '\0')
			std::abort();
	}

	quarn::fuzz::free_session(r);
	for (char *n : names)
		std::free(n);
	std::free(url);
	return 0;
}
