/* Publisher authentication: a server that refuses connect with an "_error"
 * naming the adobe or llnw scheme gets a longer app and tcUrl carrying the
 * credentials, and the client connects again. A login spans up to three
 * connections: the plain one, one that names the user, and one that answers
 * the server's challenge.
 *
 * The password goes into MD5 inputs only; it never reaches a log line (the
 * lines that show a hash input show PASSWORD_MASK in its place), and the
 * buffers that held it are wiped. Challenges and client nonces come from the
 * session's CTR-DRBG. */
#include "rtmp_client.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mbedtls/md5.h>
#include <util/bmem.h>

#include "rtmp_handshake_crypto.h"
#include "rtmp_log.h"

#define PASSWORD_MASK "********"
#define MD5_SIZE 16
/* Base64 of an MD5: 24 characters and the terminator. */
#define MD5_B64_SIZE 25
#define MD5_HEX_SIZE 33

/* What the client takes from a server's challenge: a value longer than this
 * is refused rather than echoed back in the next connect. */
#define AUTH_VALUE_MAX 256

static const char adobe_scheme[] = "authmod=adobe";
static const char llnw_scheme[] = "authmod=llnw";

/* The llnw scheme's fixed texts. */
static const char llnw_realm[] = "live";
static const char llnw_method[] = "publish";
static const char llnw_qop[] = "auth";

static char *format_text(const char *format, ...)
#ifdef __GNUC__
	__attribute__((format(printf, 1, 2)))
#endif
	;

static char *format_text(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	int length = vsnprintf(NULL, 0, format, args);
	va_end(args);
	if (length < 0)
		return NULL;
	char *text = bmalloc((size_t)length + 1);
	if (!text)
		return NULL;
	va_start(args, format);
	vsnprintf(text, (size_t)length + 1, format, args);
	va_end(args);
	return text;
}

/* Frees a text that held the password, wiping it first. */
static void free_secret_text(char *text)
{
	if (!text)
		return;
	volatile char *p = text;
	while (*p)
		*p++ = '\0';
	bfree(text);
}

static char *c_copy(AmfString s)
{
	size_t length = s.len > 0 ? (size_t)s.len : 0;
	char *text = bmalloc(length + 1);
	if (!text)
		return NULL;
	if (length)
		memcpy(text, s.val, length);
	text[length] = '\0';
	return text;
}

static bool contains(AmfString haystack, const char *needle)
{
	size_t n = strlen(needle);
	if (haystack.len <= 0 || (size_t)haystack.len < n)
		return false;
	for (size_t i = 0; i + n <= (size_t)haystack.len; i++) {
		if (memcmp(haystack.val + i, needle, n) == 0)
			return true;
	}
	return false;
}

static bool md5_of(const char *text, uint8_t out[MD5_SIZE])
{
	return mbedtls_md5_ret((const unsigned char *)text, strlen(text), out) == 0;
}

static void hex_of(const uint8_t md5[MD5_SIZE], char out[MD5_HEX_SIZE])
{
	static const char digits[] = "0123456789abcdef";
	for (int i = 0; i < MD5_SIZE; i++) {
		out[2 * i] = digits[md5[i] >> 4];
		out[2 * i + 1] = digits[md5[i] & 15];
	}
	out[2 * MD5_SIZE] = '\0';
}

static void log_md5(const uint8_t md5[MD5_SIZE])
{
	RTMP_LogHexDump(RTMP_LOGDEBUG, md5, MD5_SIZE);
}

/* The name=value pairs of a challenge that the schemes use. */
typedef struct AuthValues {
	const char *user, *salt, *opaque, *challenge, *nonce;
} AuthValues;

/* Splits the text at '&' into pairs (in place) and keeps the scheme's
 * values; false when one of them is longer than AUTH_VALUE_MAX. */
static bool parse_challenge(char *text, bool adobe, AuthValues *values)
{
	memset(values, 0, sizeof(*values));
	char *piece = text;
	while (piece) {
		char *next = strchr(piece, '&');
		if (next)
			*next++ = '\0';
		char *value = strchr(piece, '=');
		if (value)
			*value++ = '\0';
		else
			value = piece + strlen(piece);
		RTMP_Log(RTMP_LOGDEBUG, "%s, par:\"%s\" = val:\"%s\"", "PublisherAuth", piece,
			 value);

		const char **slot = NULL;
		if (strcmp(piece, "user") == 0)
			slot = &values->user;
		else if (adobe && strcmp(piece, "salt") == 0)
			slot = &values->salt;
		else if (adobe && strcmp(piece, "opaque") == 0)
			slot = &values->opaque;
		else if (adobe && strcmp(piece, "challenge") == 0)
			slot = &values->challenge;
		else if (!adobe && strcmp(piece, "nonce") == 0)
			slot = &values->nonce;
		if (slot) {
			if (strlen(value) > AUTH_VALUE_MAX)
				return false;
			*slot = value;
		}
		piece = next;
	}
	return true;
}

static const char *or_empty(const char *text)
{
	return text ? text : "";
}

static char *adobe_token(RTMPSession *r, const AuthValues *v, const char *password)
{
	uint8_t md5[MD5_SIZE];
	char hash1[MD5_B64_SIZE], response[MD5_B64_SIZE], challenge2[16];

	char *input = format_text("%s%s%s", or_empty(v->user), or_empty(v->salt), password);
	bool ok = input && md5_of(input, md5);
	free_secret_text(input);
	if (!ok)
		return NULL;
	RTMP_Log(RTMP_LOGDEBUG, "%s, md5(%s%s%s) =>", "PublisherAuth", or_empty(v->user),
		 or_empty(v->salt), PASSWORD_MASK);
	log_md5(md5);
	if (!b64enc(md5, MD5_SIZE, hash1, sizeof(hash1)))
		return NULL;
	RTMP_Log(RTMP_LOGDEBUG, "%s, b64(md5_1) = %s", "PublisherAuth", hash1);

	uint8_t random[4];
	if (!RTMP_RandomBytes(r, random, sizeof(random)) ||
	    !b64enc(random, sizeof(random), challenge2, sizeof(challenge2)))
		return NULL;
	int32_t random_value = (int32_t)((uint32_t)random[0] | (uint32_t)random[1] << 8 |
					 (uint32_t)random[2] << 16 | (uint32_t)random[3] << 24);
	RTMP_Log(RTMP_LOGDEBUG, "%s, b64(%d) = %s", "PublisherAuth", (int)random_value, challenge2);

	const char *server_part = v->opaque ? v->opaque : or_empty(v->challenge);
	input = format_text("%s%s%s", hash1, server_part, challenge2);
	ok = input && md5_of(input, md5);
	bfree(input);
	if (!ok)
		return NULL;
	RTMP_Log(RTMP_LOGDEBUG, "%s, md5(%s%s%s) =>", "PublisherAuth", hash1, server_part,
		 challenge2);
	log_md5(md5);
	if (!b64enc(md5, MD5_SIZE, response, sizeof(response)))
		return NULL;
	RTMP_Log(RTMP_LOGDEBUG, "%s, b64(md5_2) = %s", "PublisherAuth", response);

	return format_text("&challenge=%s&response=%s&opaque=%s", challenge2, response,
			   or_empty(v->opaque));
}

static char *llnw_token(RTMPSession *r, const AuthValues *v, const char *password)
{
	uint8_t md5[MD5_SIZE];
	char hash1[MD5_HEX_SIZE], hash2[MD5_HEX_SIZE], response[MD5_HEX_SIZE];
	char nc[9], cnonce[9];

	uint8_t random[4];
	if (!RTMP_RandomBytes(r, random, sizeof(random)))
		return NULL;
	snprintf(nc, sizeof(nc), "%08x", 1u);
	snprintf(cnonce, sizeof(cnonce), "%08x",
		 (unsigned int)((uint32_t)random[0] | (uint32_t)random[1] << 8 |
				(uint32_t)random[2] << 16 | (uint32_t)random[3] << 24));

	char *input = format_text("%s:%s:%s", or_empty(v->user), llnw_realm, password);
	bool ok = input && md5_of(input, md5);
	free_secret_text(input);
	if (!ok)
		return NULL;
	RTMP_Log(RTMP_LOGDEBUG, "%s, md5(%s:%s:%s) =>", "PublisherAuth", or_empty(v->user),
		 llnw_realm, PASSWORD_MASK);
	log_md5(md5);
	hex_of(md5, hash1);

	/* The path hashed is the application without its query, in the
	 * server's application/instance form. */
	AmfString app = r->link.app;
	int app_len = 0;
	while (app_len < app.len && app.val[app_len] != '?')
		app_len++;
	bool has_instance = app_len > 0 && memchr(app.val, '/', (size_t)app_len) != NULL;
	char *path = format_text("%.*s%s", app_len, app_len ? app.val : "",
				 has_instance ? "" : "/_definst_");
	input = path ? format_text("%s:/%s", llnw_method, path) : NULL;
	ok = input && md5_of(input, md5);
	if (ok)
		RTMP_Log(RTMP_LOGDEBUG, "%s, md5(%s:/%.*s) =>", "PublisherAuth", llnw_method,
			 (int)strlen(path), path);
	bfree(path);
	bfree(input);
	if (!ok)
		return NULL;
	log_md5(md5);
	hex_of(md5, hash2);

	input = format_text("%s:%s:%s:%s:%s:%s", hash1, or_empty(v->nonce), nc, cnonce, llnw_qop,
			    hash2);
	ok = input && md5_of(input, md5);
	bfree(input);
	if (!ok)
		return NULL;
	RTMP_Log(RTMP_LOGDEBUG, "%s, md5(%s:%s:%s:%s:%s:%s) =>", "PublisherAuth", hash1,
		 or_empty(v->nonce), nc, cnonce, llnw_qop, hash2);
	log_md5(md5);
	hex_of(md5, response);

	return format_text("&nonce=%s&cnonce=%s&nc=%s&response=%s", or_empty(v->nonce), cnonce, nc,
			   response);
}

/* A counted heap copy of a view followed by the token. */
static AmfString joined(AmfString head, const char *token, size_t token_len)
{
	size_t head_len = head.len > 0 ? (size_t)head.len : 0;
	AmfString out = {NULL, 0};
	if (head_len + token_len > INT32_MAX)
		return out;
	char *text = bmalloc(head_len + token_len + 1);
	if (!text)
		return out;
	if (head_len)
		memcpy(text, head.val, head_len);
	memcpy(text + head_len, token, token_len);
	text[head_len + token_len] = '\0';
	out.val = text;
	out.len = (int32_t)(head_len + token_len);
	return out;
}

static bool append_token(RTMPSession *r, const char *token)
{
	RTMPLink *link = &r->link;
	size_t token_len = strlen(token);
	AmfString app = joined(link->app, token, token_len);
	AmfString tc_url = joined(link->tc_url, token, token_len);
	if (!app.val || !tc_url.val) {
		bfree((char *)app.val);
		bfree((char *)tc_url.val);
		return false;
	}
	if (link->auth_state & RTMP_AUTH_OWNS_URL_TEXTS) {
		bfree((char *)link->app.val);
		bfree((char *)link->tc_url.val);
	}
	link->app = app;
	link->tc_url = tc_url;
	link->auth_state |= RTMP_AUTH_OWNS_URL_TEXTS;

	const char *playpath = "";
	int index = link->cur_stream_index;
	if (index >= 0 && index < link->stream_count && index < RTMP_MAX_STREAMS &&
	    link->streams[index].name.val)
		playpath = link->streams[index].name.val;
	RTMP_Log(RTMP_LOGDEBUG, "%s, new app: %.*s tcUrl: %.*s playpath: %s", "PublisherAuth",
		 link->app.len, link->app.val, link->tc_url.len, link->tc_url.val, playpath);
	return true;
}

static int refuse(RTMPSession *r)
{
	r->link.auth_state |= RTMP_AUTH_FINAL_CLEANUP;
	return 0;
}

/* The first refusal: name the user. */
static int name_user(RTMPSession *r, const char *scheme)
{
	RTMPLink *link = &r->link;
	if (contains(link->app, scheme)) {
		RTMP_Log(RTMP_LOGERROR, "%s, wrong pubUser & pubPasswd for publisher auth",
			 "PublisherAuth");
		return refuse(r);
	}
	if (link->pub_user.len <= 0 || link->pub_passwd.len <= 0) {
		RTMP_Log(RTMP_LOGERROR, "%s, need to set pubUser & pubPasswd for publisher auth",
			 "PublisherAuth");
		return refuse(r);
	}
	char *token = format_text("?%s&user=%.*s", scheme, link->pub_user.len, link->pub_user.val);
	if (!token)
		return refuse(r);
	RTMP_Log(RTMP_LOGDEBUG, "%s, pubToken1: %s", "PublisherAuth", token);
	link->auth_state |= RTMP_AUTH_USER_NAMED;
	bool ok = append_token(r, token);
	bfree(token);
	return ok ? 1 : refuse(r);
}

/* The challenge: answer it. */
static int answer_challenge(RTMPSession *r, char *challenge, bool adobe)
{
	RTMPLink *link = &r->link;
	/* One response per login: a server that challenges again after it
	 * was answered would otherwise keep the client reconnecting. */
	if (link->auth_state & RTMP_AUTH_RESPONSE_SENT) {
		RTMP_Log(RTMP_LOGERROR,
			 "%s, Authentication failed: challenged again after a response",
			 "PublisherAuth");
		return refuse(r);
	}
	AuthValues values;
	if (!parse_challenge(challenge, adobe, &values)) {
		RTMP_Log(RTMP_LOGERROR,
			 "%s, Authentication failed: challenge values longer than %d characters",
			 "PublisherAuth", AUTH_VALUE_MAX);
		return refuse(r);
	}

	char *password = c_copy(link->pub_passwd);
	if (!password)
		return refuse(r);
	char *token = adobe ? adobe_token(r, &values, password) : llnw_token(r, &values, password);
	free_secret_text(password);
	if (!token)
		return refuse(r);

	RTMP_Log(RTMP_LOGDEBUG, "%s, pubToken2: %s", "PublisherAuth", token);
	link->auth_state |= RTMP_AUTH_RESPONSE_SENT | RTMP_AUTH_RESPONSE_ROUND;
	bool ok = append_token(r, token);
	bfree(token);
	return ok ? 1 : refuse(r);
}

int PublisherAuth(RTMPSession *r, AmfString description)
{
	bool adobe;
	if (contains(description, adobe_scheme))
		adobe = true;
	else if (contains(description, llnw_scheme))
		adobe = false;
	else
		return 0;
	const char *scheme = adobe ? adobe_scheme : llnw_scheme;

	char *text = c_copy(description);
	if (!text)
		return refuse(r);

	int result;
	char *challenge = strstr(text, "?reason=needauth");
	if (strstr(text, "code=403 need auth")) {
		result = name_user(r, scheme);
	} else if (challenge) {
		result = answer_challenge(r, challenge, adobe);
	} else {
		if (adobe && strstr(text, "?reason=authfailed"))
			RTMP_Log(RTMP_LOGERROR, "%s, Authentication failed: wrong password",
				 "PublisherAuth");
		else if (!adobe && strstr(text, "?reason=authfail"))
			RTMP_Log(RTMP_LOGERROR, "%s, Authentication failed", "PublisherAuth");
		else if (strstr(text, "?reason=nosuchuser"))
			RTMP_Log(RTMP_LOGERROR, "%s, Authentication failed: no such user",
				 "PublisherAuth");
		else
			RTMP_Log(RTMP_LOGERROR, "%s, Authentication failed: unknown auth mode: %s",
				 "PublisherAuth", text);
		result = refuse(r);
	}
	bfree(text);
	return result;
}

bool RTMP_AuthReconnect(RTMPSession *r)
{
	/* Closing forgets the bind address; the new connection leaves from
	 * the same local address as the refused one. */
	struct sockaddr_storage bind_addr = r->bind_addr;
	int32_t bind_addr_len = r->bind_addr_len;

	RTMP_CloseSession(r);
	if (r->link.auth_state & RTMP_AUTH_RESPONSE_ROUND)
		r->link.auth_state |= RTMP_AUTH_FINAL_CLEANUP;

	r->bind_addr = bind_addr;
	r->bind_addr_len = bind_addr_len;
	if (!RTMP_Connect(r))
		return false;
	return RTMP_AwaitStreamStart(r);
}
