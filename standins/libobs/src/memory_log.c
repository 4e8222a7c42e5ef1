/* The host's allocator and log, as libobs has them: allocation never fails
 * quietly (out of memory ends the process with a message, as libobs does),
 * and log lines go to the installed handler, by default to the standard
 * error stream with their level. */
#include <util/base.h>
#include <util/bmem.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void out_of_memory(size_t size)
{
	fprintf(stderr, "Out of memory while trying to allocate %zu bytes\n", size);
	abort();
}

void *bmalloc(size_t size)
{
	if (!size) {
		blog(LOG_ERROR, "bmalloc: Allocating 0 bytes is broken behavior, please fix your code!");
		size = 1;
	}
	void *p = malloc(size);
	if (!p)
		out_of_memory(size);
	return p;
}

void *brealloc(void *ptr, size_t size)
{
	if (!size) {
		blog(LOG_ERROR,
		     "brealloc: Allocating 0 bytes is broken behavior, please fix your code!");
		size = 1;
	}
	void *p = realloc(ptr, size);
	if (!p)
		out_of_memory(size);
	return p;
}

void bfree(void *ptr)
{
	free(ptr);
}

void *bmemdup(const void *ptr, size_t size)
{
	void *out = bmalloc(size);
	if (size)
		memcpy(out, ptr, size);
	return out;
}

static const char *level_name(int level)
{
	switch (level) {
	case LOG_ERROR:
		return "error";
	case LOG_WARNING:
		return "warning";
	case LOG_INFO:
		return "info";
	default:
		return "debug";
	}
}

static void default_handler(int level, const char *format, va_list args, void *param)
{
	(void)param;
	char text[8192];
	vsnprintf(text, sizeof(text), format, args);
	fprintf(stderr, "%s: %s\n", level_name(level), text);
}

static log_handler_t log_handler = default_handler;
static void *log_param;

void base_get_log_handler(log_handler_t *handler, void **param)
{
	if (handler)
		*handler = log_handler;
	if (param)
		*param = log_param;
}

void base_set_log_handler(log_handler_t handler, void *param)
{
	log_handler = handler ? handler : default_handler;
	log_param = param;
}

void blogva(int log_level, const char *format, va_list args)
{
	log_handler(log_level, format, args, log_param);
}

void blog(int log_level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	blogva(log_level, format, args);
	va_end(args);
}
