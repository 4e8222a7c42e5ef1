// The "bind_ip" setting as parse_bind_address takes it. The input is the
// text (cut at its first NUL) in a block of exactly its length plus the NUL.
// A parsed address must be IPv4 of length 16 or IPv6 of length 28; a text
// that does not parse leaves no address behind.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_client.h"
#include "net_if.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	const void *nul = std::memchr(data, 0, size);
	size_t len = nul ? size_t(static_cast<const uint8_t *>(nul) - data) : size;
	char *text = static_cast<char *>(std::malloc(len + 1));
	std::memcpy(text, data, len);
	text[len] = '\0';

	sockaddr_storage storage;
	std::memset(&storage, 0xA5, sizeof(storage));
	int length = -1;
	bool ok = parse_bind_address(&storage, &length, text);
	bool has_colon = std::strchr(text, ':') != nullptr;
	if (ok) {
		if (has_colon
			    ? (storage.ss_family != AF_INET6 || length != int(sizeof(sockaddr_in6)))
			    : (storage.ss_family != AF_INET || length != int(sizeof(sockaddr_in))))
			std::abort();
	} else {
		// Nothing but the family may be left in the storage.
		storage.ss_family = 0;
		const uint8_t *b = reinterpret_cast<const uint8_t *>(&storage);
		for (size_t i = 0; i < sizeof(storage); i++) {
			if (b[i] != 0)
				std::abort();
		}
	}
	std::free(text);
	return 0;
}
