/* The few socket calls that are more than Winsock's own on Windows. */
#include "socket_compat.h"
#include "socket_registry.h"

#undef closesocket

int ws_sendv(SOCKET s, const ws_piece *pieces, int count, int flags)
{
	WSABUF buffers[WS_SENDV_MAX];
	if (count < 0 || (count > 0 && !pieces)) {
		WSASetLastError(WSAEINVAL);
		return SOCKET_ERROR;
	}
	if (count > WS_SENDV_MAX)
		count = WS_SENDV_MAX;
	/* A WSABUF holds at most 4 GiB less one byte; the count taken is an
	 * int, so no more than INT_MAX bytes are offered in one call. */
	size_t offered = 0;
	int used = 0;
	for (; used < count && offered < INT32_MAX; used++) {
		size_t length = pieces[used].length;
		if (length > (size_t)INT32_MAX - offered)
			length = (size_t)INT32_MAX - offered;
		buffers[used].buf = (CHAR *)pieces[used].data;
		buffers[used].len = (ULONG)length;
		offered += length;
	}
	DWORD sent = 0;
	if (WSASend(s, buffers, (DWORD)used, &sent, (DWORD)flags, NULL, NULL) != 0)
		return SOCKET_ERROR;
	return (int)sent;
}

int ws_acknowledge_now(SOCKET s)
{
	(void)s;
	return 0;
}

int ws_wait_readable(SOCKET s, int timeout_ms)
{
	fd_set readable;
	FD_ZERO(&readable);
	FD_SET(s, &readable);
	struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
	int n = select(0, &readable, NULL, NULL, timeout_ms < 0 ? NULL : &tv);
	if (n == SOCKET_ERROR)
		return SOCKET_ERROR;
	return n > 0 ? 1 : 0;
}

int ws_closesocket(SOCKET s)
{
	socket_registry_forget(s);
	return closesocket(s);
}
