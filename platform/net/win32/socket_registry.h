/* Inside the Windows side: what the socket layer keeps per socket whose
 * network events it waits for (socket_events.c). */
#pragma once

#include "socket_compat.h"

/* Lets go of what is kept for the socket, before it is closed: a wait on it
 * in another thread wakes and reports the socket as gone. */
void socket_registry_forget(SOCKET s);
