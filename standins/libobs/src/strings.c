/* The host's string helpers the send path uses, as libobs defines them:
 * dstr copies, formats and trims into its own growing buffer, an empty
 * result leaves it freed; astrcmpi and astrcmpi_n compare ASCII without
 * case, a null text counting as empty. */
#include <util/dstr.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>

/* Gives dstr its growing storage and offers case-blind comparison. Copying and formatting reserve
   room for the text plus its terminator here, then set len without the terminator. Capacity
   doubles from 16, or jumps to the request if larger: from 16, asking for 20 gives 32 and asking
   for 100 gives 100. */
static void ensure_capacity(struct dstr *dst, size_t capacity)
{
	if (capacity <= dst->capacity)
		return;
	size_t grown = dst->capacity ? dst->capacity * 2 : 16;
	if (grown < capacity)
		grown = capacity;
	dst->array = brealloc(dst->array, grown);
	dst->capacity = grown;
}

/* The old buffer is freed before array is read, so array must not point into dst. */
void dstr_copy(struct dstr *dst, const char *array)
{
	if (dst->array)
		dstr_free(dst);
	if (!array || !*array)
		return;
	size_t len = strlen(array);
	ensure_capacity(dst, len + 1);
	memcpy(dst->array, array, len + 1);
	dst->len = len;
}

void dstr_vprintf(struct dstr *dst, const char *format, va_list args)
{
	/* Measuring consumes a va_list, so it runs on a copy and args stays fresh for the real write. */
	va_list copy;
	va_copy(copy, args);
	int len = vsnprintf(NULL, 0, format, copy);
	va_end(copy);
	/* If measuring fails, formatting is still tried in 4096 bytes. */
	if (len < 0)
		len = 4095;
	ensure_capacity(dst, (size_t)len + 1);
	len = vsnprintf(dst->array, (size_t)len + 1, format, args);
	if (!*dst->array) {
		dstr_free(dst);
		return;
	}
	dst->len = len < 0 ? strlen(dst->array) : (size_t)len;
}

void dstr_printf(struct dstr *dst, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	dstr_vprintf(dst, format, args);
	va_end(args);
}

void dstr_depad(struct dstr *dst)
{
	if (!dst->array)
		return;
	char *start = dst->array;
	while (*start && isspace((unsigned char)*start))
		start++;
	size_t len = strlen(start);
	while (len > 0 && isspace((unsigned char)start[len - 1]))
		len--;
	if (len == 0) {
		dstr_free(dst);
		return;
	}
	/* Source and target overlap when leading space is dropped, hence memmove. */
	memmove(dst->array, start, len);
	dst->array[len] = '\0';
	dst->len = len;
}

int astrcmpi_n(const char *str1, const char *str2, size_t n)
{
	if (!str1)
		str1 = "";
	if (!str2)
		str2 = "";
	for (; n > 0; n--, str1++, str2++) {
		int a = tolower((unsigned char)*str1);
		int b = tolower((unsigned char)*str2);
		if (a != b)
			return a < b ? -1 : 1;
		if (!a)
			return 0;
	}
	return 0;
}

int astrcmpi(const char *str1, const char *str2)
{
	if (!str1)
		str1 = "";
	if (!str2)
		str2 = "";
	for (;; str1++, str2++) {
		int a = tolower((unsigned char)*str1);
		int b = tolower((unsigned char)*str2);
		if (a != b)
			return a < b ? -1 : 1;
		if (!a)
			return 0;
	}
}
