/* RTMP URLs and stream names: how a server URL and a stream key become the
 * link fields the client sends. */
#include "rtmp_session.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <util/bmem.h>
#include <util/dstr.h>

#include "rtmp_log.h"

/* Splits a server URL into protocol, host, port and application, and turns stream keys into the
   play paths stored in the link's stream slots. RTMP_ApplyURL runs the split and fills in what the
   URL left out, while RTMP_AppendStream normalizes one name per slot. Host, application and an
   unset tcUrl point into the caller's URL text, so that text must outlive the link's use of them.
   Play paths are allocated copies, which RTMP_ResetLink frees. */
#define RTMP_MAX_HOSTNAME 255

static const struct {
	const char *scheme;
	int32_t protocol;
} url_schemes[] = {
	{"rtmp", RTMP_PROTOCOL_RTMP},   {"rtmpt", RTMP_PROTOCOL_RTMPT},
	{"rtmpe", RTMP_PROTOCOL_RTMPE}, {"rtmpte", RTMP_PROTOCOL_RTMPTE},
	{"rtmps", RTMP_PROTOCOL_RTMPS}, {"rtmpts", RTMP_PROTOCOL_RTMPTS},
	{"rtmfp", RTMP_PROTOCOL_RTMFP},
};

static bool match_scheme(const char *text, size_t len, int32_t *protocol)
{
	if (len < 4 || len > 6)
		return false;
	for (size_t i = 0; i < sizeof(url_schemes) / sizeof(url_schemes[0]); i++) {
		if (strlen(url_schemes[i].scheme) == len &&
		    astrcmpi_n(text, url_schemes[i].scheme, len) == 0) {
			*protocol = url_schemes[i].protocol;
			return true;
		}
	}
	return false;
}

bool RTMP_SplitURL(const char *url, int32_t *protocol, AmfString *host, uint16_t *port,
		   AmfString *app)
{
	RTMP_Log(RTMP_LOGDEBUG, "Parsing...");
	*protocol = RTMP_PROTOCOL_RTMP;
	*port = 0;
	app->val = NULL;
	app->len = 0;

	const char *sep = strstr(url, "://");
	if (!sep) {
		RTMP_Log(RTMP_LOGERROR, "RTMP URL: No :// in url!");
		return false;
	}

	if (match_scheme(url, (size_t)(sep - url), protocol))
		RTMP_Log(RTMP_LOGDEBUG, "Parsed protocol: %d", *protocol);
	else
		RTMP_Log(RTMP_LOGWARNING, "Unknown protocol!\n");

	const char *start = sep + 3;
	if (*start == '\0') {
		RTMP_Log(RTMP_LOGWARNING, "No hostname in URL!");
		return false;
	}

	const char *slash = strchr(start, '/');
	const char *host_end = slash ? slash : start + strlen(start);

	/* An IPv6 literal keeps its colons: look for the port after ']'. */
	const char *bracket = memchr(start, ']', (size_t)(host_end - start));
	/* For "[::1]:1936" the search starts at ']', so the host is "[::1]" with its brackets and the
	   port is 1936. */
	const char *colon = memchr(bracket ? bracket : start, ':',
				   (size_t)(host_end - (bracket ? bracket : start)));
	if (colon)
		host_end = colon;

	size_t host_len = (size_t)(host_end - start);
	/* An overlong host is cleared but does not fail the split; port and application are still
	   parsed. */
	if (host_len > RTMP_MAX_HOSTNAME) {
		RTMP_Log(RTMP_LOGWARNING, "Hostname exceeds 255 characters!");
		host->val = NULL;
		host->len = 0;
	} else {
		host->val = host_len ? start : NULL;
		host->len = (int32_t)host_len;
		RTMP_Log(RTMP_LOGDEBUG, "Parsed host    : %.*s", (int)host_len, start);
	}

	if (*host_end == ':') {
		/* atol stops at the first non-digit, such as the '/' before the application. A rejected
		   port stays 0, which RTMP_ApplyURL replaces by the protocol's default. */
		long value = atol(host_end + 1);
		if (value < 0 || value >= 65536)
			RTMP_Log(RTMP_LOGWARNING, "Invalid port number!");
		else
			*port = (uint16_t)value;
	}

	if (!slash) {
		RTMP_Log(RTMP_LOGWARNING, "No application or playpath in URL!");
		return true;
	}

	/* The application is everything behind the first slash, less one trailing slash: "live/" gives
	   "live", "a/b" stays whole. */
	const char *app_start = slash + 1;
	size_t app_len = strlen(app_start);
	if (app_len && app_start[app_len - 1] == '/')
		app_len--;
	app->val = app_len ? app_start : NULL;
	app->len = (int32_t)app_len;
	RTMP_Log(RTMP_LOGDEBUG, "Parsed app     : %.*s", (int)app_len, app_start);
	return true;
}

bool RTMP_ApplyURL(RTMPSession *r, const char *url)
{
	int32_t protocol;
	uint16_t port;

	if (!RTMP_SplitURL(url, &protocol, &r->link.hostname, &port, &r->link.app))
		return false;
	/* Only the write bit survives from the old value; the URL decides the rest. */
	r->link.protocol = (r->link.protocol & RTMP_FEATURE_WRITE) | protocol;
	r->link.port = port;

	if (r->link.tc_url.len == 0) {
		r->link.tc_url.val = url;
		if (r->link.app.len)
			r->link.tc_url.len = (int32_t)(r->link.app.val + r->link.app.len - url);
		else
			r->link.tc_url.len = (int32_t)strlen(url);
	}

	if (r->link.port == 0) {
		if (r->link.protocol & RTMP_FEATURE_SSL)
			r->link.port = 443;
		else if (r->link.protocol & RTMP_FEATURE_HTTP)
			r->link.port = 80;
		else
			r->link.port = 1935;
	}
	return true;
}

static int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* Returns an allocated, terminated copy, or a null string for empty input. "movie.mp4?x=1" becomes
   "mp4:movie?x=1": the extension before the query turns into a prefix. */
AmfString RTMP_NormalizePlaypath(AmfString in)
{
	AmfString out = {NULL, 0};
	if (!in.val || in.len <= 0)
		return out;

	const char *name = in.val;
	size_t len = (size_t)in.len;
	bool from_slist = false;

	if (name[0] == '?') {
		const char *slist = NULL;
		/* The bound keeps the six-byte compare inside the name, which is measured by length and
		   not by a terminator. */
		for (size_t i = 0; i + 6 <= len; i++) {
			if (memcmp(name + i, "slist=", 6) == 0) {
				slist = name + i + 6;
				break;
			}
		}
		if (slist) {
			const char *end = memchr(slist, '&', len - (size_t)(slist - name));
			len = end ? (size_t)(end - slist) : len - (size_t)(slist - name);
			name = slist;
			from_slist = true;
		}
	}

	const char *prefix = NULL;
	const char *ext = NULL; /* the four extension characters to skip */
	if (len >= 4) {
		const char *query = memchr(name, '?', len);
		const char *stem_end = query ? query : name + len;
		if (stem_end - name >= 4) {
			const char *candidate = stem_end - 4;
			if (memcmp(candidate, ".f4v", 4) == 0 ||
			    memcmp(candidate, ".mp4", 4) == 0) {
				prefix = "mp4:";
				/* The copy loop below meets this pointer exactly, because an escape it jumps over
				   holds only '%' and hex digits, never the '.'. */
				ext = candidate;
			} else if (memcmp(candidate, ".flv", 4) == 0 && !from_slist) {
				ext = candidate;
			} else if (memcmp(candidate, ".mp3", 4) == 0) {
				prefix = "mp3:";
				ext = candidate;
			}
		}
	}

	/* A name that already carries its prefix is sent as it is. */
	if (prefix && len >= 4 && memcmp(name, prefix, 4) == 0) {
		/* The extension is kept too, so "mp4:movie.mp4" does not lose its ending; percent escapes
		   are still decoded. */
		prefix = NULL;
		ext = NULL;
	}

	/* Room for a four-byte prefix and the terminator; decoding and skipping only shorten the rest. */
	char *copy = bmalloc(len + 5);
	if (!copy)
		return out;
	char *dst = copy;
	if (prefix) {
		memcpy(dst, prefix, 4);
		dst += 4;
	}
	for (const char *p = name; p < name + len;) {
		if (p == ext) {
			p += 4;
			continue;
		}
		if (*p == '%' && name + len - p >= 3 && hex_value(p[1]) >= 0 &&
		    hex_value(p[2]) >= 0) {
			*dst++ = (char)(hex_value(p[1]) * 16 + hex_value(p[2]));
			p += 3;
			continue;
		}
		/* A '%' without two hex digits after it stays as it is. */
		*dst++ = *p++;
	}
	*dst = '\0';

	out.val = copy;
	out.len = (int32_t)(dst - copy);
	return out;
}

void RTMP_AppendStream(RTMPSession *r, const char *name)
{
	if (r->link.stream_count >= RTMP_MAX_STREAMS) {
		RTMP_Log(RTMP_LOGERROR,
			 "RTMP_AppendStream: the stream table holds %d streams, "
			 "'%s' is not published",
			 RTMP_MAX_STREAMS, name ? name : "");
		return;
	}
	/* The slot is taken even if the name normalizes to a null string. */
	RTMPStreamSlot *slot = &r->link.streams[r->link.stream_count++];
	slot->name = RTMP_NormalizePlaypath(amf_string_of(name));
	slot->id = -1;
}

void RTMP_ResetLink(RTMPSession *r)
{
	for (int i = 0; i < r->link.stream_count && i < RTMP_MAX_STREAMS; i++)
		bfree((char *)r->link.streams[i].name.val);
	/* Without this flag both texts may point into the caller's URL and must not be freed here. */
	if (r->link.auth_state & RTMP_AUTH_OWNS_URL_TEXTS) {
		bfree((char *)r->link.app.val);
		bfree((char *)r->link.tc_url.val);
	}
	RTMP_ReleaseCrypto(r);
	/* Zeroing comes last because the frees above go by the count, flag and pointers; a second
	   reset then finds no streams and no owned texts. */
	memset(&r->link, 0, sizeof(r->link));
}
