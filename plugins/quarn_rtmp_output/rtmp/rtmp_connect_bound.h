/* The TCP connect of a connection attempt, bounded by the link's time-out. */
#pragma once

#include "rtmp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* connect() on the session's blocking socket. With a link time-out the
 * wait for the server's answer ends after that many seconds, as a failure
 * with WSAETIMEDOUT (where the socket layer bounds a blocking connect by the
 * send time-out, as Linux does; elsewhere the system's own time-out holds).
 * Answers 0 or SOCKET_ERROR with the code in the last socket error. */
int RTMP_ConnectSocket(RTMPSession *r, const struct sockaddr *address, int length);

#ifdef __cplusplus
}
#endif
