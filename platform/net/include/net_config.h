/*
 * Network configuration: the local adapters with their unicast addresses, the
 * interface that routes to an IPv4 destination, and numeric address parsing.
 * The stand-in for IP Helper's adapter, route and interface queries.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include "socket_compat.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Interface types as IP Helper numbers them. */
#define NET_IF_TYPE_OTHER 1
#define NET_IF_TYPE_ETHERNET 6
#define NET_IF_TYPE_SOFTWARE_LOOPBACK 24
#define NET_IF_TYPE_PROP_VIRTUAL 53
#define NET_IF_TYPE_IEEE80211 71

struct net_adapter {
	char *friendly_name;                /* UTF-8; may be empty */
	bool up;                            /* operational status is up */
	unsigned long type;                 /* NET_IF_TYPE_* */
	struct sockaddr_storage *addresses; /* unicast IPv4 and IPv6 */
	size_t address_count;
};

/* 0 on success (an empty list is success), else an error code (a Winsock or
 * system code that net_error_text knows). */
int net_get_adapters(struct net_adapter **adapters, size_t *count);
void net_free_adapters(struct net_adapter *adapters, size_t count);

struct net_if_entry {
	char description[256];
	unsigned long type; /* NET_IF_TYPE_* */
	uint64_t speed_bps; /* 0 when unknown */
};

/* Finds the interface the system routes IPv4 traffic through from src (0 =
 * any source) to dst, both in network byte order. 0 on success. */
int net_route_interface(uint32_t src, uint32_t dst, struct net_if_entry *entry);

/* Parses a numeric IPv4 or IPv6 address (optionally with a port, as
 * "a.b.c.d:port" or "[v6]:port") of the given family into storage and sets
 * length to the parsed address's size. 0 on success, else a Winsock code; on
 * failure storage and length are left as they were. */
int net_string_to_address(const char *text, int family, struct sockaddr_storage *storage,
			  int *length);

/* The system's text for an error code (without a line break at its end), or
 * null when it has none. */
const char *net_error_text(int code, char *buffer, size_t size);

#ifdef __cplusplus
}
#endif
