/* Reading the server's replies until publishing has started. */
#include "rtmp_client.h"

#include <string.h>

#include "rtmp_log.h"

bool RTMP_AwaitStreamStart(RTMPSession *r)
{
	if (r->playing)
		return true;

	RTMPMessage m;
	memset(&m, 0, sizeof(m));
	while (!r->playing && RTMP_SocketOpen(r) && !r->link_lost && RTMP_ReadPacket(r, &m)) {
		if (RTMPMessage_IsComplete(&m)) {
			switch (m.packet_type) {
			case RTMP_PACKET_TYPE_AUDIO:
			case RTMP_PACKET_TYPE_VIDEO:
			case RTMP_PACKET_TYPE_INFO:
				RTMP_Log(RTMP_LOGWARNING,
					 "Received FLV packet before play()! Ignoring.");
				break;
			default:
				RTMP_ClientPacket(r, &m);
				break;
			}
		}
		RTMPMessage_Free(&m);
		memset(&m, 0, sizeof(m));
	}
	/* The reading that waits for publishing owns the session: a lost
	 * connection (not a receive time-out) is closed here. */
	if (!r->playing && r->link_lost)
		RTMP_CloseSession(r);
	return r->playing;
}
