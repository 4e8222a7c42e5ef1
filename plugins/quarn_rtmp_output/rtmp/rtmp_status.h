/* What the server said about the attempt: the last status it sent, kept for
 * the session's owner, and whether a status the client has no rule for is a
 * refusal. */
#pragma once

#include <stdbool.h>

#include "amf.h"
#include "rtmp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies code, level and description of a status info object into
 * r->last_status (missing members become empty texts). */
void RTMP_NoteStatus(RTMPSession *r, const AmfObject *info);

/* A status whose code none of the client's lists name, at level "error",
 * answers the attempt as a refusal: waiting on would only wait for the
 * server to hang up. Unlisted codes at other levels are notes that change
 * nothing. */
bool RTMP_IsUnlistedRefusal(const AmfObject *info);

#ifdef __cplusplus
}
#endif
