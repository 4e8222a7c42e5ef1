/*
 * Builds the list of local addresses a stream can bind to, turns an address text back into a
 * socket address, and logs the adapter a stream's traffic leaves by. Listing walks the adapters
 * and passes their addresses to add_bind_address, whose strings belong to the list until
 * free_bind_addresses. Route logging reads the bind address held in the session, so it must be set
 * by then.
 */
#include "net_if.h"

#include <obs-module.h>
#include <util/bmem.h>
#include <util/dstr.h>

#include <string.h>

#include "net_config.h"
#include "rtmp_stream_output.h"
#include "socket_compat.h"

#define ADDRESS_TEXT_MAX 64

void add_bind_address(const struct sockaddr *addr, struct bind_address_list *list,
		      const char *friendly_name)
{
	struct sockaddr_storage storage = {0};
	char text[ADDRESS_TEXT_MAX] = "";

	if (addr->sa_family == AF_INET) {
		memcpy(&storage, addr, sizeof(struct sockaddr_in));
		inet_ntop(AF_INET, &((struct sockaddr_in *)&storage)->sin_addr, text, sizeof(text));
	} else if (addr->sa_family == AF_INET6) {
		memcpy(&storage, addr, sizeof(struct sockaddr_in6));
		inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&storage)->sin6_addr, text,
			  sizeof(text));
	} else {
		return;
	}

	struct bind_address item;
	item.address = bstrdup(text);
	/* The address stays bare so that parse_bind_address can read it; only the label carries the
	   adapter's name, as in "[Ethernet] " before the address. */
	if (friendly_name && *friendly_name) {
		struct dstr label = {0};
		dstr_printf(&label, "[%s] %s", friendly_name, text);
		/* The list takes over the dstr's buffer, so the dstr is not freed here. */
		item.label = label.array;
	} else {
		item.label = bstrdup(text);
	}
	da_push_back(list->items, &item);
}

void list_bind_addresses(struct bind_address_list *list)
{
	struct net_adapter *adapters;
	size_t count;

	int result = net_get_adapters(&adapters, &count);
	if (result != 0) {
		char text[256];
		if (net_error_text(result, text, sizeof(text)))
			blog(LOG_WARNING, "[net if] Call to GetAdaptersAddresses failed: %s (%d)",
			     text, result);
		return;
	}

	for (size_t i = 0; i < count; i++) {
		const struct net_adapter *a = &adapters[i];
		/* Adapters that are down or loopback cannot carry a stream to a remote server. */
		if (!a->up || a->type == NET_IF_TYPE_SOFTWARE_LOOPBACK)
			continue;
		for (size_t j = 0; j < a->address_count; j++)
			add_bind_address((const struct sockaddr *)&a->addresses[j], list,
					 a->friendly_name);
	}
	net_free_adapters(adapters, count);
}

void free_bind_addresses(struct bind_address_list *list)
{
	for (size_t i = 0; i < list->items.num; i++) {
		bfree(list->items.array[i].label);
		bfree(list->items.array[i].address);
	}
	da_free(list->items);
}

bool parse_bind_address(struct sockaddr_storage *storage, int *length, const char *text)
{
	memset(storage, 0, sizeof(*storage));
	*length = 0;
	if (!text)
		return false;

	/* A colon occurs in every IPv6 text and in no dotted IPv4 one. The length goes in as the
	   storage's capacity; after a failure the caller must discard both outputs, since family and
	   length are already set. */
	int family = strchr(text, ':') ? AF_INET6 : AF_INET;
	storage->ss_family = family;
	*length = (int)sizeof(*storage);

	int error = net_string_to_address(text, family, storage, length);
	if (error != 0) {
		blog(LOG_WARNING, "[net if] Could not parse address, error code: %d", error);
		return false;
	}
	return true;
}

static const char *interface_kind(unsigned long type, char *buffer, size_t size)
{
	if (type == NET_IF_TYPE_ETHERNET)
		return "ethernet";
	if (type == NET_IF_TYPE_IEEE80211)
		return "802.11";
	snprintf(buffer, size, "type %lu", type);
	/* The result may point into the caller's buffer, which must outlive its use. */
	return buffer;
}

void log_route_interface(struct rtmp_stream_output *stream)
{
	char hostname[256];
	amf_string_copy_text(stream->session.link.hostname, hostname, sizeof(hostname));

	/* Only IPv4 routes are reported: resolve the name to its first IPv4
	 * address. */
	struct addrinfo hints = {.ai_family = AF_INET, .ai_socktype = SOCK_STREAM};
	struct addrinfo *result;
	if (ws_getaddrinfo(hostname, NULL, &hints, &result) != 0)
		return;
	/* Copied out, in network byte order, before the lookup result is freed. */
	uint32_t dest = ((struct sockaddr_in *)result->ai_addr)->sin_addr.s_addr;
	ws_freeaddrinfo(result);

	/* Zero stands for no bound address; a stream bound to IPv6 has no IPv4 route to report. */
	uint32_t source = 0;
	if (stream->session.bind_addr_len != 0) {
		if (stream->session.bind_addr.ss_family != AF_INET)
			return;
		source = ((struct sockaddr_in *)&stream->session.bind_addr)->sin_addr.s_addr;
	}

	struct net_if_entry entry;
	if (net_route_interface(source, dest, &entry) != 0)
		return;

	char kind_buffer[32];
	/* Whole megabits: 1000000000 bps prints 1000, and anything under 1000000 prints 0. */
	stream_info(stream, "Interface: %s (%s, %lu mbps)", entry.description,
		    interface_kind(entry.type, kind_buffer, sizeof(kind_buffer)),
		    (unsigned long)(entry.speed_bps / 1000000));
}
