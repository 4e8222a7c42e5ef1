/*
 * Builds the adapter list, answers which interface carries IPv4 traffic to a destination, and
 * parses numeric addresses, all from getifaddrs, sysfs and the kernel's routing table. The list
 * and the route query share interface_type, which combines the interface flags with what sysfs
 * says about the name. The route query runs in two steps: a socket yields the local address, then
 * the address list yields the interface that holds it. No state is kept between calls, so each
 * answer is a fresh snapshot; an adapter list belongs to the caller until net_free_adapters
 * releases it.
 */
#include "net_config.h"
#include "socket_compat.h"

#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* /sys/class/net/<if>/<attribute> as a number; false when unreadable. */
static bool read_sys_number(const char *ifname, const char *attribute, long *value)
{
	char path[128];
	snprintf(path, sizeof(path), "/sys/class/net/%s/%s", ifname, attribute);
	FILE *f = fopen(path, "r");
	if (!f)
		return false;
	/* The attribute file can open and still yield no number; value then keeps what it held, so
	   callers look at it only after a true result. */
	bool ok = fscanf(f, "%ld", value) == 1;
	fclose(f);
	return ok;
}

static bool has_sys_entry(const char *ifname, const char *entry)
{
	char path[128];
	snprintf(path, sizeof(path), "/sys/class/net/%s/%s", ifname, entry);
	FILE *f = fopen(path, "r");
	if (f) {
		fclose(f);
		return true;
	}
	/* A directory cannot be opened with fopen on every libc; ask errno. */
	return errno == EISDIR;
}

static unsigned long interface_type(const char *ifname, unsigned int flags)
{
	if (flags & IFF_LOOPBACK)
		return NET_IF_TYPE_SOFTWARE_LOOPBACK;
	/* Checked before the ARP type because Wi-Fi interfaces usually report ARPHRD_ETHER there and
	   would pass for wired ones. */
	if (has_sys_entry(ifname, "wireless") || has_sys_entry(ifname, "phy80211"))
		return NET_IF_TYPE_IEEE80211;

	long arp_type;
	if (!read_sys_number(ifname, "type", &arp_type))
		return NET_IF_TYPE_OTHER;
	switch (arp_type) {
	case ARPHRD_ETHER:
		return NET_IF_TYPE_ETHERNET;
	case ARPHRD_LOOPBACK:
		return NET_IF_TYPE_SOFTWARE_LOOPBACK;
	case ARPHRD_IEEE80211:
	case ARPHRD_IEEE80211_PRISM:
	case ARPHRD_IEEE80211_RADIOTAP:
		return NET_IF_TYPE_IEEE80211;
	/* No link-layer header, as with tun tunnels. */
	case ARPHRD_NONE:
		return NET_IF_TYPE_PROP_VIRTUAL;
	default:
		return NET_IF_TYPE_OTHER;
	}
}

/* getifaddrs gives one entry per address, so a name can come up repeatedly; merging by name makes
   one adapter of them. The returned pointer holds only until the next call, since growing the
   array may move it. */
static struct net_adapter *find_or_add(struct net_adapter **adapters, size_t *count,
				       const char *name, unsigned int flags)
{
	for (size_t i = 0; i < *count; i++) {
		if (strcmp((*adapters)[i].friendly_name, name) == 0)
			return &(*adapters)[i];
	}
	/* Kept apart from *adapters so that a failed realloc leaves the old array reachable for the
	   caller to free. */
	struct net_adapter *grown = realloc(*adapters, (*count + 1) * sizeof(**adapters));
	if (!grown)
		return NULL;
	*adapters = grown;
	struct net_adapter *a = &grown[(*count)++];
	memset(a, 0, sizeof(*a));
	a->friendly_name = strdup(name);
	/* IFF_RUNNING is the operational state; IFF_UP only the admin one. */
	a->up = (flags & IFF_UP) && (flags & IFF_RUNNING);
	a->type = interface_type(name, flags);
	/* The slot is given back, so no entry with a null name stays in the list for a later strcmp to
	   read. */
	if (!a->friendly_name) {
		(*count)--;
		return NULL;
	}
	return a;
}

int net_get_adapters(struct net_adapter **adapters, size_t *count)
{
	struct ifaddrs *list;
	*adapters = NULL;
	*count = 0;
	if (getifaddrs(&list) != 0)
		return quarn_net_code_from_errno(errno);

	int result = 0;
	for (struct ifaddrs *it = list; it; it = it->ifa_next) {
		if (!it->ifa_name)
			continue;
		struct net_adapter *a = find_or_add(adapters, count, it->ifa_name, it->ifa_flags);
		if (!a) {
			result = quarn_net_code_from_errno(ENOMEM);
			break;
		}
		/* The adapter is already in the list by now, so an interface without any address still
		   appears, with address_count 0. */
		if (!it->ifa_addr)
			continue;
		int family = it->ifa_addr->sa_family;
		if (family != AF_INET && family != AF_INET6)
			continue;

		struct sockaddr_storage *grown =
			realloc(a->addresses, (a->address_count + 1) * sizeof(*grown));
		if (!grown) {
			result = quarn_net_code_from_errno(ENOMEM);
			break;
		}
		a->addresses = grown;
		struct sockaddr_storage *slot = &grown[a->address_count++];
		memset(slot, 0, sizeof(*slot));
		/* Copies only the size of the family's own structure: the source is not a full
		   sockaddr_storage, and reading that much could run past its end. */
		memcpy(slot, it->ifa_addr,
		       family == AF_INET ? sizeof(struct sockaddr_in)
					 : sizeof(struct sockaddr_in6));
	}
	freeifaddrs(list);

	/* All or nothing: an error part-way frees what was gathered, and the caller gets a null list
	   with count 0. */
	if (result != 0) {
		net_free_adapters(*adapters, *count);
		*adapters = NULL;
		*count = 0;
	}
	return result;
}

void net_free_adapters(struct net_adapter *adapters, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		free(adapters[i].friendly_name);
		free(adapters[i].addresses);
	}
	free(adapters);
}

/* The interface holding a local IPv4 address: the one with that address, or
 * else the one whose subnet contains it (loopback answers for all of
 * 127.0.0.0/8 while it lists only 127.0.0.1). */
static bool interface_of_address(uint32_t local, char *name, size_t size, unsigned int *flags)
{
	struct ifaddrs *list;
	if (getifaddrs(&list) != 0)
		return false;
	const struct ifaddrs *exact = NULL, *subnet = NULL;
	for (struct ifaddrs *it = list; it; it = it->ifa_next) {
		if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET)
			continue;
		uint32_t addr = ((const struct sockaddr_in *)it->ifa_addr)->sin_addr.s_addr;
		uint32_t mask =
			it->ifa_netmask
				? ((const struct sockaddr_in *)it->ifa_netmask)->sin_addr.s_addr
				: 0xFFFFFFFFu;
		if (addr == local && !exact)
			exact = it;
		else if ((addr & mask) == (local & mask) && !subnet)
			subnet = it;
	}
	const struct ifaddrs *found = exact ? exact : subnet;
	if (found) {
		/* Copied out before freeifaddrs, because found points into the list. */
		snprintf(name, size, "%s", found->ifa_name);
		*flags = found->ifa_flags;
	}
	freeifaddrs(list);
	return found != NULL;
}

int net_route_interface(uint32_t src, uint32_t dst, struct net_if_entry *entry)
{
	/* A connected UDP socket asks the kernel's routing table which local
	 * address, and so which interface, reaches dst; nothing is sent. */
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return errno;

	int result = 0;
	struct sockaddr_in addr = {.sin_family = AF_INET};
	/* Binding fixes the source address, so the lookup follows routes for it; the port stays 0 and
	   the kernel picks one. */
	if (src) {
		addr.sin_addr.s_addr = src;
		if (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
			result = errno;
			goto done;
		}
	}
	addr.sin_addr.s_addr = dst;
	addr.sin_port = htons(9);
	if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
		result = errno;
		goto done;
	}
	struct sockaddr_in local;
	socklen_t len = sizeof(local);
	if (getsockname(fd, (struct sockaddr *)&local, &len) != 0) {
		result = errno;
		goto done;
	}

	char name[IF_NAMESIZE + 1];
	unsigned int flags = 0;
	if (!interface_of_address(local.sin_addr.s_addr, name, sizeof(name), &flags)) {
		result = ENODEV;
		goto done;
	}

	/* Written only once nothing can fail any more, so a failing call leaves entry untouched. */
	memset(entry, 0, sizeof(*entry));
	snprintf(entry->description, sizeof(entry->description), "%s", name);
	entry->type = interface_type(name, flags);
	long mbps;
	/* sysfs gives megabits per second: 1000 becomes 1000000000. A missing or non-positive value
	   leaves the 0 from memset, meaning unknown. The cast widens before multiplying, as 10000
	   would already overflow 32 bits. */
	if (read_sys_number(name, "speed", &mbps) && mbps > 0)
		entry->speed_bps = (uint64_t)mbps * 1000000u;

done:
	close(fd);
	return result;
}

static bool parse_port(const char *text, uint16_t *port)
{
	char *end;
	errno = 0;
	unsigned long value = strtoul(text, &end, 10);
	/* The whole text must be a number: "80x" stops at x, an empty text leaves end at its start,
	   and 70000 is out of range. */
	if (errno || *end || end == text || value > 65535)
		return false;
	*port = (uint16_t)value;
	return true;
}

int net_string_to_address(const char *text, int family, struct sockaddr_storage *storage,
			  int *length)
{
	/* Fits the longest bracketed form: 45 characters of address, 2 brackets and 6 for ":65535"
	   make 53, plus the terminating NUL. */
	char host[INET6_ADDRSTRLEN + 8];
	uint16_t port = 0;

	if (!text || strlen(text) >= sizeof(host))
		return WSAEINVAL;
	/* A private copy, since parsing cuts it up by writing NULs over the separators. */
	snprintf(host, sizeof(host), "%s", text);

	if (family == AF_INET) {
		char *colon = strchr(host, ':');
		if (colon) {
			*colon = '\0';
			if (!parse_port(colon + 1, &port))
				return WSAEINVAL;
		}
		struct sockaddr_in in = {.sin_family = AF_INET, .sin_port = htons(port)};
		if (inet_pton(AF_INET, host, &in.sin_addr) != 1)
			return WSAEINVAL;
		memset(storage, 0, sizeof(*storage));
		memcpy(storage, &in, sizeof(in));
		*length = (int)sizeof(in);
		return 0;
	}
	if (family == AF_INET6) {
		char *start = host;
		/* Only brackets can set off a port, as the address itself contains colons.
		   "[fe80::1%2]:1935" gives port 1935 and leaves "fe80::1%2" at start. */
		if (host[0] == '[') {
			char *close_bracket = strchr(host, ']');
			if (!close_bracket)
				return WSAEINVAL;
			*close_bracket = '\0';
			start = host + 1;
			if (close_bracket[1] == ':' && !parse_port(close_bracket + 2, &port))
				return WSAEINVAL;
			else if (close_bracket[1] != ':' && close_bracket[1] != '\0')
				return WSAEINVAL;
		}
		struct sockaddr_in6 in6 = {.sin6_family = AF_INET6, .sin6_port = htons(port)};
		char *zone = strchr(start, '%');
		if (zone) {
			*zone = '\0';
			/* The zone is tried as an interface name first, then as a numeric index; inet_pton
			   does not accept it, hence the cut at the percent sign. */
			in6.sin6_scope_id = if_nametoindex(zone + 1);
			if (!in6.sin6_scope_id)
				in6.sin6_scope_id = (uint32_t)strtoul(zone + 1, NULL, 10);
		}
		if (inet_pton(AF_INET6, start, &in6.sin6_addr) != 1)
			return WSAEINVAL;
		memset(storage, 0, sizeof(*storage));
		memcpy(storage, &in6, sizeof(in6));
		*length = (int)sizeof(in6);
		return 0;
	}
	return WSAEINVAL;
}
