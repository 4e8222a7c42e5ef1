/* Local network interfaces: the bind-address list of the property sheet,
 * parsing of the "bind_ip" setting, and the line naming the interface that
 * carries a connection. */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "socket_compat.h"

#include <util/darray.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output;

struct bind_address {
	char *label; /* "[friendly name] address", or the bare address */
	char *address;
};

struct bind_address_list {
	DARRAY(struct bind_address) items;
};

void list_bind_addresses(struct bind_address_list *list);
void add_bind_address(const struct sockaddr *addr, struct bind_address_list *list,
		      const char *friendly_name);
void free_bind_addresses(struct bind_address_list *list);

bool parse_bind_address(struct sockaddr_storage *storage, int *length, const char *text);

void log_route_interface(struct rtmp_stream_output *stream);

#ifdef __cplusplus
}
#endif
