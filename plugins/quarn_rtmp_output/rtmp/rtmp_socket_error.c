/* One-line texts for socket error codes, for the client's log lines. */
#include "rtmp_client.h"

#include "net_config.h"

#define ERROR_TEXT_SIZE 1024

const char *SocketErrorText(int code)
{
	/* One buffer per thread: the connect and socket threads may both be
	 * logging a failure at the same moment. */
	static _Thread_local char text[ERROR_TEXT_SIZE];

	if (!net_error_text(code, text, sizeof(text)) || !text[0])
		return "unknown error";

	/* The system's texts may span lines; a log line must not. */
	char *out = text;
	for (const char *in = text; *in; in++) {
		if (*in != '\r' && *in != '\n')
			*out++ = *in;
	}
	*out = '\0';
	return text;
}
