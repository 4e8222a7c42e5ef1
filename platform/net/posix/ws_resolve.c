/*
 * Name resolution with Winsock's results: resolver failures become Winsock
 * codes in the thread's last socket error, and the IPv4 host lookup keeps its
 * answer in storage of the calling thread so that threads never share it.
 */
#include "socket_compat.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

int ws_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
		   struct addrinfo **result)
{
	*result = NULL;
	int gai = getaddrinfo(node, service, hints, result);
	if (gai == 0)
		return 0;
	int code = quarn_net_code_from_gai(gai);
	WSASetLastError(code);
	return code;
}

void ws_freeaddrinfo(struct addrinfo *result)
{
	if (result)
		freeaddrinfo(result);
}

#define HOSTENT_BUFFER_START 1024
#define HOSTENT_BUFFER_MAX (64 * 1024)

/* Each thread's answer buffer, freed when the thread ends. */
struct host_storage {
	struct hostent entry;
	size_t size;
	char *buffer;
};

static pthread_key_t storage_key;
static pthread_once_t storage_once = PTHREAD_ONCE_INIT;

static void free_storage(void *data)
{
	struct host_storage *storage = data;
	free(storage->buffer);
	free(storage);
}

static void create_storage_key(void)
{
	pthread_key_create(&storage_key, free_storage);
}

static struct host_storage *thread_storage(void)
{
	pthread_once(&storage_once, create_storage_key);
	struct host_storage *storage = pthread_getspecific(storage_key);
	if (storage)
		return storage;
	storage = calloc(1, sizeof(*storage));
	if (!storage)
		return NULL;
	storage->buffer = malloc(HOSTENT_BUFFER_START);
	if (!storage->buffer || pthread_setspecific(storage_key, storage) != 0) {
		free(storage->buffer);
		free(storage);
		return NULL;
	}
	storage->size = HOSTENT_BUFFER_START;
	return storage;
}

struct hostent *ws_gethostbyname(const char *name)
{
	if (!name) {
		WSASetLastError(WSAEFAULT);
		return NULL;
	}
	struct host_storage *storage = thread_storage();
	if (!storage) {
		WSASetLastError(WSAENOBUFS);
		return NULL;
	}

	for (;;) {
		struct hostent *found = NULL;
		int herr = 0;
		int rc = gethostbyname_r(name, &storage->entry, storage->buffer, storage->size,
					 &found, &herr);
		if (rc == ERANGE) {
			char *grown = storage->size < HOSTENT_BUFFER_MAX
					      ? realloc(storage->buffer, storage->size * 2)
					      : NULL;
			if (!grown) {
				WSASetLastError(WSAENOBUFS);
				return NULL;
			}
			storage->buffer = grown;
			storage->size *= 2;
			continue;
		}
		if (found)
			return found;
		WSASetLastError(quarn_net_code_from_h_errno(herr ? herr : HOST_NOT_FOUND));
		return NULL;
	}
}
