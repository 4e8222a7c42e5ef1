/* The RTMP client's levelled log. Every layer of the client and the AMF codec
 * report through it; the stream output installs a handler that forwards the
 * serious levels to the host's log. Handler and threshold are process-wide. */
#pragma once

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum RTMPLogLevel {
	RTMP_LOGCRIT = 0,
	RTMP_LOGERROR,
	RTMP_LOGWARNING,
	RTMP_LOGINFO,
	RTMP_LOGDEBUG,
	RTMP_LOGDEBUG2,
	RTMP_LOGALL /* a threshold only */
} RTMPLogLevel;

typedef void (*RTMPLogHandler)(int level, const char *format, va_list args);

void RTMP_LogSetHandler(RTMPLogHandler handler);
void RTMP_LogSetThreshold(RTMPLogLevel level);
RTMPLogLevel RTMP_LogGetThreshold(void);

/* Passes level, format and arguments to the current handler, whatever the
 * level; the handler decides what to keep. */
void RTMP_LogMessage(int level, const char *format, ...)
#ifdef __GNUC__
	__attribute__((format(printf, 2, 3)))
#endif
	;

void RTMP_LogHexBytes(int level, const uint8_t *data, unsigned long len);
void RTMP_LogHexDump(int level, const uint8_t *data, unsigned long len);

/* The default handler: "LEVEL: text" lines on stderr, filtered by the
 * threshold. Exposed so that a handler can be restored. */
void RTMP_LogDefaultHandler(int level, const char *format, va_list args);

#define RTMP_Log RTMP_LogMessage

#ifdef __cplusplus
}
#endif
