/* Message bodies with room in front for the chunk header that carries them. */
#include "rtmp_client.h"

#include <util/bmem.h>

bool RTMPMessage_Alloc(RTMPMessage *m, uint32_t size)
{
	if (size > UINT32_MAX - RTMP_MAX_HEADER_SIZE)
		return false;
	char *block = bzalloc((size_t)size + RTMP_MAX_HEADER_SIZE);
	if (!block)
		return false;
	m->body = block + RTMP_MAX_HEADER_SIZE;
	m->bytes_read = 0;
	return true;
}

void RTMPMessage_Free(RTMPMessage *m)
{
	if (m->body) {
		bfree(m->body - RTMP_MAX_HEADER_SIZE);
		m->body = NULL;
	}
}
