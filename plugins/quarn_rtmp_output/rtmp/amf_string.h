/* A counted byte string view shared by the AMF codec, the FLV metadata and
 * the RTMP client. It never owns its bytes unless the record holding it says
 * so, and its bytes are not NUL-terminated. */
#pragma once

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AmfString {
	const char *val; /* first byte, or null when empty */
	int32_t len;
} AmfString;

/* A view of a literal: AMF_LITERAL("connect"). */
#define AMF_LITERAL(text)                           \
	{                                           \
		(text), (int32_t)(sizeof(text) - 1) \
	}

static inline AmfString amf_string_of(const char *text)
{
	AmfString s = {text, text ? (int32_t)strlen(text) : 0};
	if (!s.len)
		s.val = NULL;
	return s;
}

static inline int amf_string_equal(AmfString a, AmfString b)
{
	return a.len == b.len && (a.len == 0 || memcmp(a.val, b.val, (size_t)a.len) == 0);
}

/* The view's bytes as a NUL-terminated text in buffer (size at least 1),
 * cut to size - 1 bytes; answers buffer. For log lines and for calls that
 * take C strings. */
static inline const char *amf_string_copy_text(AmfString s, char *buffer, size_t size)
{
	size_t len = s.len > 0 ? (size_t)s.len : 0;
	if (len >= size)
		len = size - 1;
	if (len)
		memcpy(buffer, s.val, len);
	buffer[len] = '\0';
	return buffer;
}

#ifdef __cplusplus
}
#endif
