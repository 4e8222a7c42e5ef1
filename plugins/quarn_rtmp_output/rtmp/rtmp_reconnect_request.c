/* Reading the server's reconnect request and the URL it names. */
#include "rtmp_reconnect_request.h"

#include <stdio.h>
#include <string.h>

#include "amf.h"

/* Recognises a reconnect request in a command body and works out the URL to connect to next. The
   reader decodes the body, matches method and code, and copies the texts into the caller's record;
   the resolver can then join that URL text with the current one. Neither keeps state between
   calls, and a resolver that returns false has left its output buffer unwritten. */
static bool is(AmfString s, const char *text)
{
	return amf_string_equal(s, amf_string_of(text));
}

bool RTMP_ReadReconnectRequest(const char *body, uint32_t size, RTMPReconnectRequest *out)
{
	memset(out, 0, sizeof(*out));
	if (size < 1 || size > INT32_MAX || (uint8_t)body[0] != AMF_STRING)
		return false;
	AmfObject obj = {0};
	bool found = false;
	/* A failed decode also reaches the reset below, so a partly decoded object is cleared too. */
	if (AMF_DecodeObject(&obj, body, (int)size, false) >= 0) {
		AmfString method, code, tc_url, description;
		AMFProp_AsString(AMF_FindProp(&obj, NULL, 0), &method);
		AmfObject info;
		AMFProp_AsObject(AMF_FindProp(&obj, NULL, 3), &info);
		AMFProp_AsString(AMF_FindProp(&info, &(AmfString)AMF_LITERAL("code"), -1), &code);
		if (is(method, "onStatus") && is(code, RTMP_RECONNECT_REQUEST_CODE)) {
			found = true;
			AMFProp_AsString(AMF_FindProp(&info, &(AmfString)AMF_LITERAL("tcUrl"), -1),
					 &tc_url);
			AMFProp_AsString(
				AMF_FindProp(&info, &(AmfString)AMF_LITERAL("description"), -1),
				&description);
			amf_string_copy_text(tc_url, out->tc_url, sizeof(out->tc_url));
			amf_string_copy_text(description, out->description,
					     sizeof(out->description));
		}
	}
	AMF_ResetObject(&obj);
	return found;
}

/* The length of `a` is explicit because callers pass prefixes of a longer URL; the NUL comes from
   `b`. `out` must not overlap either input. */
static bool copy_joined(char *out, size_t size, const char *a, size_t a_len, const char *b)
{
	size_t b_len = strlen(b);
	if (a_len + b_len + 1 > size)
		return false;
	memcpy(out, a, a_len);
	memcpy(out + a_len, b, b_len + 1);
	return true;
}

bool RTMP_ResolveTcUrl(const char *current, const char *reference, char *out, size_t size)
{
	const char *scheme_end = strstr(current, "://");
	if (!scheme_end || !size)
		return false;
	if (!reference || !*reference)
		return copy_joined(out, size, current, strlen(current), "");
	if (strstr(reference, "://")) {
		/* A scheme: letters, digits, + - . before "://". */
		const char *p = reference;
		while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
		       (*p >= '0' && *p <= '9') || *p == '+' || *p == '-' || *p == '.')
			p++;
		if (p > reference && strncmp(p, "://", 3) == 0)
			return copy_joined(out, size, reference, strlen(reference), "");
	}
	size_t scheme_len = (size_t)(scheme_end - current) + 1; /* with the colon */
	if (reference[0] == '/' && reference[1] == '/')
		return copy_joined(out, size, current, scheme_len, reference);
	const char *authority = scheme_end + 3;
	const char *path = strchr(authority, '/');
	if (reference[0] == '/') {
		size_t prefix = path ? (size_t)(path - current) : strlen(current);
		return copy_joined(out, size, current, prefix, reference);
	}
	/* Relative to the current URL's folder: its last segment goes. */
	const char *last = strrchr(authority, '/');
	if (!last) {
		size_t prefix = strlen(current);
		if (prefix + 1 + strlen(reference) + 1 > size)
			return false;
		snprintf(out, size, "%s/%s", current, reference);
		return true;
	}
	return copy_joined(out, size, current, (size_t)(last - current) + 1, reference);
}
