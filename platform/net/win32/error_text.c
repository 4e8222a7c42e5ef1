/* The system's texts of Winsock and Win32 error codes, from its message
 * table (FormatMessageA, neutral language), without the line break the
 * table ends them with. */
#include "net_config.h"

#include <string.h>

const char *net_error_text(int code, char *buffer, size_t size)
{
	if (!buffer || size == 0)
		return NULL;
	DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
				 (DWORD)code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer,
				 size > 0xFFFF ? 0xFFFF : (DWORD)size, NULL);
	if (n == 0)
		return NULL;
	while (n > 0 && (buffer[n - 1] == '\r' || buffer[n - 1] == '\n' || buffer[n - 1] == ' '))
		buffer[--n] = '\0';
	return n > 0 ? buffer : NULL;
}
