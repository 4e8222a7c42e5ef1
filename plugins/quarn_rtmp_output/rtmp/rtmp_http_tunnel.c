/* RTMP through HTTP: every write is the body of a POST "send" request on
 * one kept-alive connection, and what the client reads comes from the
 * bodies of the server's responses, which it asks for with "idle" polls
 * when it has nothing to send. The first byte of each response body (after
 * the one that opens the tunnel) is the server's polling byte.
 *
 * Responses are server input: the status line, the header block, the body
 * length and the client id are checked against fixed bounds, and the parser
 * never looks past the bytes received. */
#include "rtmp_stack.h"

#include <stdio.h>
#include <string.h>

#include <util/bmem.h>
#include <util/dstr.h>

#include "rtmp_log.h"

static const char *const tunnel_commands[] = {"open", "send", "idle", "close"};

/* Room for the request header: the fixed text, a command, a client id of
 * RTMPT_MAX_CLIENT_ID, a host of 255 characters and three numbers. */
#define REQUEST_HEADER_MAX 1024

static const char status_ok[] = "HTTP/1.1 200 ";
#define STATUS_OK_LEN (sizeof(status_ok) - 1)

/* The receive buffer's capacity for a response (Fill keeps the last byte
 * free). */
#define RESPONSE_ROOM (RTMP_SOCKBUF_SIZE - 1)

int HTTPTunnel_Post(RTMPSession *r, RTMPTunnelCommand command, const char *data, int count)
{
	if (command < RTMPT_OPEN || command > RTMPT_CLOSE || count < 0)
		return -1;

	/* Header and body go out in one write: one request, one send. */
	RTMPOutBuffer *request = &r->tunnel_out;
	request->used = 0;
	size_t room = REQUEST_HEADER_MAX + (size_t)count;
	if (request->capacity < room) {
		char *grown = brealloc(request->data, room);
		if (!grown)
			return -1;
		request->data = grown;
		request->capacity = room;
	}

	int host_len = r->link.hostname.len > 0 ? r->link.hostname.len : 0;
	int header = snprintf(request->data, REQUEST_HEADER_MAX,
			      "POST /%s%.*s/%d HTTP/1.1\r\n"
			      "Host: %.*s:%d\r\n"
			      "Accept: */*\r\n"
			      "User-Agent: Shockwave Flash\r\n"
			      "Connection: Keep-Alive\r\n"
			      "Cache-Control: no-cache\r\n"
			      "Content-type: application/x-fcs\r\n"
			      "Content-length: %d\r\n\r\n",
			      tunnel_commands[command], r->client_id.len > 0 ? r->client_id.len : 0,
			      r->client_id.len > 0 ? r->client_id.val : "", r->msg_counter,
			      host_len, host_len ? r->link.hostname.val : "", r->link.port, count);
	if (header < 0 || header >= REQUEST_HEADER_MAX) {
		RTMP_Log(RTMP_LOGERROR, "%s, request header does not fit", "HTTPTunnel_Post");
		return -1;
	}
	if (count)
		memcpy(request->data + header, data, (size_t)count);

	/* Through everything under the tunnel: the stream output's send path
	 * serves the tunnel's requests as it serves plain RTMP. */
	RTMPIoResult sent =
		RTMPLayer_SendAll(RTMP_StackReceiveFrom(r), request->data, header + count);
	r->msg_counter++;
	r->unacked++;
	if (sent.status == RTMP_IO_DONE)
		return count;
	if (sent.status == RTMP_IO_CLOSED)
		return 0;
	r->last_error_code = sent.code;
	WSASetLastError(sent.code);
	return -1;
}

/* The tunnel as a layer: every send is one "send" request. Received bytes
 * are taken out of their responses where they are read (ReadN). */
static RTMPIoResult tunnel_send(RTMPLayer *layer, const char *data, int n)
{
	RTMPSession *r = layer->state;
	int result = HTTPTunnel_Post(r, RTMPT_SEND, data, n);
	if (result > 0)
		return rtmp_io_done(result);
	if (result == 0)
		return rtmp_io_closed();
	return rtmp_io_error(r->last_error_code);
}

static void tunnel_close(RTMPLayer *layer)
{
	RTMPSession *r = layer->state;
	if (r->client_id.len > 0 && !r->link_lost) {
		static const char zero = 0;
		HTTPTunnel_Post(r, RTMPT_CLOSE, &zero, 1);
	}
	bfree((char *)r->client_id.val);
	r->client_id = (AmfString){0};
	RTMPLayer_Close(layer->below);
}

const RTMPLayerOps RTMP_TunnelLayerOps = {
	.name = "tunnel",
	.send = tunnel_send,
	.recv = RTMPLayer_PassRecv,
	.wait = RTMPLayer_PassWait,
	.close = tunnel_close,
};

static const char *find_bytes(const char *start, const char *end, const char *needle)
{
	size_t n = strlen(needle);
	for (const char *p = start; p + n <= end; p++) {
		if (memcmp(p, needle, n) == 0)
			return p;
	}
	return NULL;
}

/* The body length of a response from its header block (status line
 * excluded): -1 when there is no Content-Length line or its value is not a
 * decimal number from 1 to RTMPT_MAX_RESPONSE_BODY. */
static int32_t content_length(const char *headers, const char *end)
{
	static const char name[] = "content-length:";
	const size_t name_len = sizeof(name) - 1;

	for (const char *line = headers; line < end;) {
		const char *line_end = find_bytes(line, end, "\r\n");
		if (!line_end)
			line_end = end;
		if ((size_t)(line_end - line) >= name_len &&
		    astrcmpi_n(line, name, name_len) == 0) {
			const char *p = line + name_len;
			while (p < line_end && (*p == ' ' || *p == '\t'))
				p++;
			int64_t value = 0;
			const char *digits = p;
			while (p < line_end && *p >= '0' && *p <= '9') {
				value = value * 10 + (*p - '0');
				if (value > RTMPT_MAX_RESPONSE_BODY)
					return -1;
				p++;
			}
			while (p < line_end && (*p == ' ' || *p == '\t'))
				p++;
			if (p == digits || p != line_end || value < 1)
				return -1;
			return (int32_t)value;
		}
		line = line_end + 2;
	}
	return -1;
}

static void consume(RTMPSockBuf *sb, int count)
{
	sb->start += count;
	sb->size -= count;
	if (sb->size == 0)
		sb->start = sb->buf;
}

/* The open response's body is the client id and a line feed (its last
 * byte, whatever it is, is not part of the id). */
static bool take_client_id(RTMPSession *r, const char *body, int32_t length)
{
	int32_t id_len = length - 1;
	if (id_len < 1 || id_len > RTMPT_MAX_CLIENT_ID) {
		RTMP_Log(RTMP_LOGERROR, "%s, refused a client id of %d bytes",
			 "HTTPTunnel_ReadResponse", (int)id_len);
		return false;
	}
	for (int32_t i = 0; i < id_len; i++) {
		unsigned char c = (unsigned char)body[i];
		if (c <= ' ' || c >= 0x7f || c == '/') {
			RTMP_Log(RTMP_LOGERROR, "%s, refused a client id with byte 0x%02x",
				 "HTTPTunnel_ReadResponse", c);
			return false;
		}
	}
	char *id = bmalloc((size_t)id_len + 2);
	if (!id)
		return false;
	id[0] = '/';
	memcpy(id + 1, body, (size_t)id_len);
	id[id_len + 1] = '\0';
	bfree((char *)r->client_id.val);
	r->client_id.val = id;
	r->client_id.len = id_len + 1;
	return true;
}

/* One response from the buffered bytes: 0 parsed, -1 invalid, -2 not all
 * there yet. */
static int parse_response(RTMPSession *r)
{
	RTMPSockBuf *sb = &r->sock_buf;
	if (sb->size < (int)STATUS_OK_LEN)
		return -2;
	const char *start = sb->start;
	const char *end = start + sb->size;
	if (memcmp(start, status_ok, STATUS_OK_LEN) != 0) {
		RTMP_Log(RTMP_LOGERROR, "%s, the response is not \"%.*s\"",
			 "HTTPTunnel_ReadResponse", (int)STATUS_OK_LEN - 1, status_ok);
		return -1;
	}

	const char *blank = find_bytes(start, end, "\r\n\r\n");
	if (!blank) {
		if (sb->size < RESPONSE_ROOM)
			return -2;
		RTMP_Log(RTMP_LOGERROR, "%s, response headers longer than %d bytes",
			 "HTTPTunnel_ReadResponse", RESPONSE_ROOM);
		return -1;
	}
	const char *status_end = find_bytes(start, blank + 2, "\r\n");
	int32_t length = content_length(status_end + 2, blank + 2);
	if (length < 0) {
		RTMP_Log(RTMP_LOGERROR, "%s, response without a Content-Length from 1 to %d bytes",
			 "HTTPTunnel_ReadResponse", RTMPT_MAX_RESPONSE_BODY);
		return -1;
	}
	const char *body = blank + 4;
	int header_len = (int)(body - start);
	int available = (int)(end - body);

	if (r->client_id.len <= 0) {
		/* Opening: the whole body must be there, and must fit. */
		if ((int64_t)header_len + length > RESPONSE_ROOM) {
			RTMP_Log(RTMP_LOGERROR, "%s, open response of %d bytes is too long",
				 "HTTPTunnel_ReadResponse", (int)length);
			return -1;
		}
		if (available < length)
			return -2;
		if (!take_client_id(r, body, length))
			return -1;
		consume(sb, header_len + length);
	} else {
		if (available < 1)
			return -2;
		r->polling = (uint8_t)body[0];
		r->resp_len = length - 1;
		consume(sb, header_len + 1);
	}
	if (r->unacked > 0)
		r->unacked--;
	return 0;
}

int HTTPTunnel_ReadResponse(RTMPSession *r, bool fill)
{
	RTMPSockBuf *sb = &r->sock_buf;
	(void)sb;
	if (fill && RTMPSockBuf_Fill(r) <= 0)
		return -1;
	for (;;) {
		int result = parse_response(r);
		if (result != -2 || !fill)
			return result;
		if (RTMPSockBuf_Fill(r) <= 0)
			return -1;
	}
}

int HTTPTunnel_Fill(RTMPSession *r)
{
	RTMPSockBuf *sb = &r->sock_buf;
	bool incomplete = false;

	while (r->resp_len == 0) {
		if (sb->size < (int)STATUS_OK_LEN || incomplete) {
			if (r->unacked == 0) {
				static const char zero = 0;
				if (HTTPTunnel_Post(r, RTMPT_IDLE, &zero, 1) <= 0) {
					r->link_lost = true;
					return 0;
				}
			}
			if (RTMPSockBuf_Fill(r) <= 0)
				return 0;
		}
		int result = HTTPTunnel_ReadResponse(r, false);
		if (result == -1) {
			RTMP_Log(RTMP_LOGDEBUG, "%s, No valid HTTP response found", "ReadN");
			r->link_lost = true;
			return 0;
		}
		incomplete = result == -2;
	}

	if (sb->size == 0 && RTMPSockBuf_Fill(r) <= 0)
		return 0;
	return sb->size < r->resp_len ? sb->size : r->resp_len;
}
