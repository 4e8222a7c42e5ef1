/* The network configuration on Windows, from IP Helper: the adapters with
 * their unicast addresses (GetAdaptersAddresses), the interface of the best
 * route to an IPv4 destination (GetBestRoute, GetIfEntry2), and Winsock's
 * own address parser (WSAStringToAddressA). */
#include "net_config.h"

#include <iphlpapi.h>

#include <stdlib.h>
#include <string.h>

/* GetAdaptersAddresses: no anycast, multicast or DNS-server entries. */
#define ADAPTER_FLAGS (GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER)
#define ADAPTER_BUFFER_START 16384
/* The adapter list can grow between two calls, so one retry with the reported size may not be
   enough. */
#define ADAPTER_ATTEMPTS 3

/* A wide text as UTF-8 in a buffer of the C library's; null on failure. */
static char *utf8_from_wide(const wchar_t *text)
{
	/* A missing text becomes an empty one, so that null from here means failure only. */
	if (!text)
		text = L"";
	/* Length -1 includes the terminator in the size: an empty text needs 1 byte, and 0 is an
	   error. */
	int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
	if (size <= 0)
		return NULL;
	char *out = malloc((size_t)size);
	if (out && WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL) <= 0) {
		free(out);
		out = NULL;
	}
	return out;
}

/* The caller frees the list. Null with ERROR_SUCCESS means there are no adapters. On overflow the
   call has stored the needed size in size, which the next attempt allocates; after the last
   attempt the overflow code stays in *result. */
static IP_ADAPTER_ADDRESSES *query_adapters(ULONG *result)
{
	ULONG size = ADAPTER_BUFFER_START;
	for (int attempt = 0; attempt < ADAPTER_ATTEMPTS; attempt++) {
		IP_ADAPTER_ADDRESSES *buffer = malloc(size);
		if (!buffer) {
			*result = ERROR_NOT_ENOUGH_MEMORY;
			return NULL;
		}
		*result = GetAdaptersAddresses(AF_UNSPEC, ADAPTER_FLAGS, NULL, buffer, &size);
		if (*result == ERROR_SUCCESS)
			return buffer;
		free(buffer);
		if (*result == ERROR_NO_DATA) {
			*result = ERROR_SUCCESS;
			return NULL;
		}
		if (*result != ERROR_BUFFER_OVERFLOW)
			return NULL;
	}
	return NULL;
}

int net_get_adapters(struct net_adapter **adapters, size_t *count)
{
	*adapters = NULL;
	*count = 0;
	ULONG result;
	IP_ADAPTER_ADDRESSES *list = query_adapters(&result);
	if (!list)
		return (int)result;

	size_t n = 0;
	for (IP_ADAPTER_ADDRESSES *a = list; a; a = a->Next)
		n++;
	/* At least one element is requested, so null can only mean that memory ran out, even for an
	   empty list. */
	struct net_adapter *out = calloc(n ? n : 1, sizeof(*out));
	if (!out) {
		free(list);
		return ERROR_NOT_ENOUGH_MEMORY;
	}

	int error = 0;
	size_t i = 0;
	for (IP_ADAPTER_ADDRESSES *a = list; a && !error; a = a->Next, i++) {
		struct net_adapter *adapter = &out[i];
		adapter->up = a->OperStatus == IfOperStatusUp;
		adapter->type = a->IfType;
		adapter->friendly_name = utf8_from_wide(a->FriendlyName);
		/* Counts addresses of every family as an upper bound; address_count later covers just the
		   IPv4 and IPv6 ones stored. */
		size_t addresses = 0;
		for (IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress; u; u = u->Next)
			addresses++;
		adapter->addresses = calloc(addresses ? addresses : 1, sizeof(*adapter->addresses));
		if (!adapter->friendly_name || !adapter->addresses) {
			error = ERROR_NOT_ENOUGH_MEMORY;
			/* The break skips the loop's own i++, so the half-filled adapter is counted here and
			   freed too: a failure at index 2 passes 3. Its unset pointers are null from calloc. */
			i++;
			break;
		}
		for (IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress; u; u = u->Next) {
			const SOCKADDR *sa = u->Address.lpSockaddr;
			if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6))
				continue;
			size_t len = sa->sa_family == AF_INET ? sizeof(struct sockaddr_in)
							      : sizeof(struct sockaddr_in6);
			/* The address lies inside the list, which is freed below, so it is copied. */
			memcpy(&adapter->addresses[adapter->address_count++], sa, len);
		}
	}
	free(list);
	if (error) {
		net_free_adapters(out, i);
		return error;
	}
	*adapters = out;
	*count = n;
	return 0;
}

void net_free_adapters(struct net_adapter *adapters, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		free(adapters[i].friendly_name);
		free(adapters[i].addresses);
	}
	free(adapters);
}

/* Both addresses are in network byte order, and GetBestRoute takes the destination first. The
   entry is written only once both lookups have succeeded. */
int net_route_interface(uint32_t src, uint32_t dst, struct net_if_entry *entry)
{
	MIB_IPFORWARDROW route;
	memset(&route, 0, sizeof(route));
	DWORD result = GetBestRoute(dst, src, &route);
	if (result != NO_ERROR)
		return (int)result;

	MIB_IF_ROW2 row;
	/* GetIfEntry2 prefers a non-zero InterfaceLuid, so that field must be zero for the index to
	   count. */
	memset(&row, 0, sizeof(row));
	row.InterfaceIndex = route.dwForwardIfIndex;
	result = GetIfEntry2(&row);
	if (result != NO_ERROR)
		return (int)result;

	memset(entry, 0, sizeof(*entry));
	char *description = utf8_from_wide(row.Description);
	if (description) {
		/* The last byte stays zero from the memset, which ends a truncated text. A failed
		   conversion leaves the description empty and is no error. */
		strncpy(entry->description, description, sizeof(entry->description) - 1);
		free(description);
	}
	entry->type = row.Type;
	/* Bits per second; the largest value means the system does not know. */
	entry->speed_bps = row.TransmitLinkSpeed == (ULONG64)-1 ? 0 : row.TransmitLinkSpeed;
	return 0;
}

int net_string_to_address(const char *text, int family, struct sockaddr_storage *storage,
			  int *length)
{
	if (!text)
		return WSAEINVAL;
	/* Winsock's parser takes a writable text and changes nothing else than
	 * the storage and its length on success. */
	size_t n = strlen(text);
	char *copy = malloc(n + 1);
	if (!copy)
		return WSAENOBUFS;
	memcpy(copy, text, n + 1);
	struct sockaddr_storage parsed;
	/* Starting from the caller's bytes means that whatever the parser leaves unwritten is
	   unchanged after the copy back. On failure neither storage nor length is touched. */
	memcpy(&parsed, storage, sizeof(parsed));
	int parsed_length = (int)sizeof(parsed);
	int error = 0;
	if (WSAStringToAddressA(copy, family, NULL, (struct sockaddr *)&parsed, &parsed_length) !=
	    0)
		error = WSAGetLastError();
	free(copy);
	if (error)
		return error;
	memcpy(storage, &parsed, sizeof(parsed));
	*length = parsed_length;
	return 0;
}
