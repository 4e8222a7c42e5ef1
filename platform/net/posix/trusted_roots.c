/* The trusted roots on POSIX systems: the CA bundle of Debian's
 * ca-certificates (the same path on Fedora through its compatibility link),
 * read whole and handed over as one PEM text. */
#include "net_trusted_roots.h"
#include "socket_compat.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#define SYSTEM_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt"
/* Far above any real bundle (Debian's is about 200 KiB). */
#define BUNDLE_MAX (64L * 1024 * 1024)

int net_each_trusted_root(net_trusted_root_fn add, void *context)
{
	FILE *f = fopen(SYSTEM_CA_BUNDLE, "rb");
	if (!f)
		return quarn_net_code_from_errno(errno);

	int result = 0;
	unsigned char *text = NULL;
	long size = -1;
	if (fseek(f, 0, SEEK_END) == 0)
		size = ftell(f);
	if (size < 0 || size > BUNDLE_MAX || fseek(f, 0, SEEK_SET) != 0) {
		result = quarn_net_code_from_errno(size > BUNDLE_MAX ? EFBIG : errno);
		goto done;
	}
	text = malloc((size_t)size + 1);
	if (!text) {
		result = quarn_net_code_from_errno(ENOMEM);
		goto done;
	}
	if (fread(text, 1, (size_t)size, f) != (size_t)size) {
		result = quarn_net_code_from_errno(EIO);
		goto done;
	}
	text[size] = '\0';
	add(context, text, (size_t)size + 1);

done:
	free(text);
	fclose(f);
	return result;
}
