/*
 * The server's request that a publishing client move to another connection
 * (enhanced RTMP): an onStatus whose information object has the code
 * "NetConnection.Connect.ReconnectRequest", an optional tcUrl (absolute, or
 * relative to the current one) and a description. The client keeps
 * streaming until a media boundary, connects to the new tcUrl (or the
 * current one) and then drops the old connection.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTMP_RECONNECT_REQUEST_CODE "NetConnection.Connect.ReconnectRequest"
#define RTMP_URL_TEXT_MAX 1024

typedef struct RTMPReconnectRequest {
	char tc_url[RTMP_URL_TEXT_MAX]; /* empty: none given */
	char description[256];
} RTMPReconnectRequest;

/* A command message's body (AMF0) that is a reconnect request: true, with
 * its tcUrl and description copied out (cut to the room there is). */
bool RTMP_ReadReconnectRequest(const char *body, uint32_t size, RTMPReconnectRequest *out);

/* The URL a tcUrl names, read against the current URL: one with a scheme
 * ("rtmps://host/app") stands as it is; "//host:port/app" takes the current
 * scheme; "/app" the current scheme and host; any other text replaces the
 * current URL's last path segment; an empty one is the current URL. False
 * when it does not fit or the current URL has no scheme. */
bool RTMP_ResolveTcUrl(const char *current, const char *reference, char *out, size_t size);

#ifdef __cplusplus
}
#endif
