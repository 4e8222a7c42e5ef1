/*
 * Turns the client's log messages and byte dumps into calls on one replaceable handler. The
 * variadic entry point forwards without filtering, while the default handler and both dump
 * functions compare the level with the shared threshold themselves. A replacement handler
 * therefore sees every plain message but no dump lines above the threshold.
 */
#include "rtmp_log.h"

#include <stdio.h>
#include <string.h>

#define LOG_TEXT_MAX 2048

static const char *const level_names[] = {"CRIT", "ERROR", "WARNING", "INFO", "DEBUG", "DEBUG2"};

static RTMPLogLevel log_threshold = RTMP_LOGERROR;
static RTMPLogHandler log_handler = RTMP_LogDefaultHandler;

void RTMP_LogDefaultHandler(int level, const char *format, va_list args)
{
	char text[LOG_TEXT_MAX];

	/* Formatted before any filtering because the session-name test searches the finished text;
	   anything past 2047 characters is cut. */
	vsnprintf(text, sizeof(text), format, args);

	/* Unnamed sessions are noise unless everything was asked for. */
	if (log_threshold < RTMP_LOGALL && strstr(text, "no-name"))
		return;
	if (level > (int)log_threshold)
		return;

	/* A negative level passes the threshold test, so the range check keeps it from indexing the
	   table. */
	const char *name = (level >= 0 && level <= RTMP_LOGDEBUG2) ? level_names[level] : "";
	fprintf(stderr, "%s: %s\n", name, text);
}

void RTMP_LogSetHandler(RTMPLogHandler handler)
{
	/* Null restores the default, so log_handler can be called unchecked. */
	log_handler = handler ? handler : RTMP_LogDefaultHandler;
}

void RTMP_LogSetThreshold(RTMPLogLevel level)
{
	log_threshold = level;
}

RTMPLogLevel RTMP_LogGetThreshold(void)
{
	return log_threshold;
}

void RTMP_LogMessage(int level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	log_handler(level, format, args);
	va_end(args);
}

void RTMP_LogHexBytes(int level, const uint8_t *data, unsigned long len)
{
	static const char hex[] = "0123456789abcdef";
	/* A full line needs 15 * 3 + 2 characters and the NUL, 48 bytes. */
	char line[16 * 3 + 1];
	size_t pos = 0;

	if (level > (int)log_threshold || !data)
		return;

	for (unsigned long i = 0; i < len; i++) {
		line[pos++] = hex[data[i] >> 4];
		line[pos++] = hex[data[i] & 0x0f];
		if (i % 16 == 15) {
			/* A full line drops the space after its 16th byte. */
			line[pos] = '\0';
			RTMP_LogMessage(level, "%s", line);
			pos = 0;
		} else {
			line[pos++] = ' ';
		}
	}
	if (pos) {
		line[pos] = '\0';
		RTMP_LogMessage(level, "%s", line);
	}
}

/* One dump line: offset in columns 2-5, ':' in column 6, byte n at column
 * 9 + 3n (one further from byte 8 on) and its character at column 60 + n. */
#define DUMP_LINE_WIDTH 78

void RTMP_LogHexDump(int level, const uint8_t *data, unsigned long len)
{
	static const char hex[] = "0123456789abcdef";
	char line[DUMP_LINE_WIDTH + 1];

	if (!data || level > (int)log_threshold)
		return;

	if (len == 0) {
		/* Empty data still yields one empty message. */
		RTMP_LogMessage(level, "%s", "");
		return;
	}

	for (unsigned long base = 0; base < len; base += 16) {
		/* Blanks keep the character column aligned when the last line is short. */
		memset(line, ' ', DUMP_LINE_WIDTH);
		line[DUMP_LINE_WIDTH] = '\0';

		unsigned long offset = base % 65535;
		line[2] = hex[(offset >> 12) & 0x0f];
		line[3] = hex[(offset >> 8) & 0x0f];
		line[4] = hex[(offset >> 4) & 0x0f];
		line[5] = hex[offset & 0x0f];
		line[6] = ':';

		for (unsigned long n = 0; n < 16 && base + n < len; n++) {
			uint8_t c = data[base + n];
			/* Byte 7 lands at column 30, byte 8 at 34, byte 15 at 55. */
			size_t col = 9 + 3 * n + (n >= 8 ? 1 : 0);
			line[col] = hex[c >> 4];
			line[col + 1] = hex[c & 0x0f];
			line[60 + n] = (c >= 0x20 && c < 0x7f) ? (char)c : '.';
		}
		RTMP_LogMessage(level, "%s", line);
	}
}
