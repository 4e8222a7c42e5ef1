#include "socket_compat.h"

#include <signal.h>

int WSAStartup(uint16_t version, WSADATA *data)
{
	/* A peer that closes while we write must give EPIPE, not kill the host. */
	signal(SIGPIPE, SIG_IGN);
	if (data) {
		data->wVersion = version;
		data->wHighVersion = 0x0202;
	}
	return 0;
}

int WSACleanup(void)
{
	return 0;
}
