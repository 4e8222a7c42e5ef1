#include "socket_compat.h"

#include <errno.h>

static _Thread_local int last_socket_error;

int quarn_net_code_from_errno(int err)
{
	switch (err) {
	case 0:
		return 0;
	case EACCES:
	case EPERM:
		return WSAEACCES;
	case EAGAIN:
#if EWOULDBLOCK != EAGAIN
	case EWOULDBLOCK:
#endif
	case EINPROGRESS:
		return WSAEWOULDBLOCK;
	case EADDRNOTAVAIL:
		return WSAEADDRNOTAVAIL;
	case ECONNABORTED:
		return WSAECONNABORTED;
	case ECONNRESET:
	case EPIPE:
		return WSAECONNRESET;
	case ETIMEDOUT:
		return WSAETIMEDOUT;
	case ECONNREFUSED:
		return WSAECONNREFUSED;
	default:
		/* Winsock numbers its BSD-style errors 10000 + the BSD errno;
		 * keep the errno visible for everything without a fixed code. */
		return 10000 + err;
	}
}

int quarn_net_code_from_gai(int gai_result)
{
	switch (gai_result) {
	case 0:
		return 0;
	case EAI_NONAME:
#ifdef EAI_NODATA
	case EAI_NODATA:
#endif
		return WSAHOST_NOT_FOUND;
	case EAI_AGAIN:
		return WSATRY_AGAIN;
	case EAI_FAIL:
		return WSANO_RECOVERY;
	case EAI_SYSTEM:
		return quarn_net_code_from_errno(errno);
	default:
		return WSANO_RECOVERY;
	}
}

int WSAGetLastError(void)
{
	return last_socket_error;
}

void WSASetLastError(int code)
{
	last_socket_error = code;
}
