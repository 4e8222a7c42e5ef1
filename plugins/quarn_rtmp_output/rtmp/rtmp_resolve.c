/* Name resolution of the server: IPv4 first, restricted to the family of the
 * bind address when there is one. */
#include "rtmp_client.h"

#include <stdio.h>
#include <string.h>

#include "rtmp_log.h"

/* Host names are at most 255 characters (the URL parser enforces it); the
 * copy has room for that and the NUL. */
#define HOST_TEXT_MAX 256

static const struct addrinfo *first_of_family(const struct addrinfo *list, int family,
					      int required_length)
{
	for (const struct addrinfo *it = list; it; it = it->ai_next) {
		if (it->ai_family != family)
			continue;
		if (required_length && (int)it->ai_addrlen != required_length)
			continue;
		return it;
	}
	return NULL;
}

bool ResolveHostAddress(struct sockaddr_storage *address, int *length, AmfString host,
			uint16_t port, int required_length, int *error)
{
	char host_text[HOST_TEXT_MAX];

	/* An IPv6 literal is written in brackets, which the resolver does not
	 * take. The host view points into the URL, so it is copied to end with
	 * a NUL in every case. */
	if (host.len > 0 && host.val[0] == '[') {
		host.val++;
		host.len = host.len >= 2 ? host.len - 2 : 0;
	}
	amf_string_copy_text(host, host_text, sizeof(host_text));

	char port_text[8];
	snprintf(port_text, sizeof(port_text), "%d", port);

	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_protocol = IPPROTO_TCP;

	struct addrinfo *list = NULL;
	if (ws_getaddrinfo(host_text, port_text, &hints, &list) != 0) {
		int code = WSAGetLastError();
		RTMP_Log(RTMP_LOGERROR, "Could not resolve %s: %s (%d)", host_text,
			 SocketErrorText(code), code);
		*error = code;
		return false;
	}

	const struct addrinfo *chosen = first_of_family(list, AF_INET, required_length);
	if (!chosen)
		chosen = first_of_family(list, AF_INET6, required_length);
	if (chosen && chosen->ai_addrlen <= sizeof(*address)) {
		memset(address, 0, sizeof(*address));
		memcpy(address, chosen->ai_addr, chosen->ai_addrlen);
		*length = (int)chosen->ai_addrlen;
	} else {
		chosen = NULL;
	}
	ws_freeaddrinfo(list);

	if (!chosen) {
		*error = WSANO_DATA;
		RTMP_Log(RTMP_LOGERROR, "Could not resolve server '%s': no valid address found",
			 host_text);
		return false;
	}
	return true;
}
