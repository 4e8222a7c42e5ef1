/* Commands from the server: results of our own calls drive the publishing
 * sequence (connect, createStream, publish), status messages start or end
 * it, and the bandwidth-check and ping calls are answered. */
#include "rtmp_client.h"

#include <stdio.h>
#include <string.h>

#include <util/bmem.h>

#include "amf.h"
#include "rtmp_chunk.h"
#include "rtmp_enhanced.h"
#include "rtmp_log.h"
#include "rtmp_status.h"

/* Texts from the server are logged through bounded NUL-terminated copies. */
#define LOG_TEXT_MAX 1024

static bool is(AmfString s, const char *text)
{
	return amf_string_equal(s, amf_string_of(text));
}

static int find_call_by_transaction(const RTMPSession *r, double transaction)
{
	for (int i = 0; i < r->num_calls; i++) {
		if ((double)r->method_calls[i].transaction == transaction)
			return i;
	}
	return -1;
}

static int find_call_by_name(const RTMPSession *r, const char *name)
{
	for (int i = 0; i < r->num_calls; i++) {
		if (strcmp(r->method_calls[i].name, name) == 0)
			return i;
	}
	return -1;
}

/* Removes a pending call and hands its name to the caller. */
static char *take_call(RTMPSession *r, int index)
{
	char *name = r->method_calls[index].name;
	memmove(&r->method_calls[index], &r->method_calls[index + 1],
		sizeof(*r->method_calls) * (size_t)(r->num_calls - index - 1));
	r->num_calls--;
	return name;
}

static void drop_call_by_name(RTMPSession *r, const char *name)
{
	int index = find_call_by_name(r, name);
	if (index >= 0)
		bfree(take_call(r, index));
}

/* The server accepted connect: the streams that did not go with it (added
 * once its answer decided how the tracks go) are prepared and created. */
static void on_connected(RTMPSession *r)
{
	RTMP_PrepareStreams(r);
}

/* A stream was created: it is published on the id the server gave it. */
static void on_stream_created(RTMPSession *r, const AmfObject *obj)
{
	int index = r->link.cur_stream_index;
	if (index < 0 || index >= r->link.stream_count || index >= RTMP_MAX_STREAMS) {
		RTMP_Log(RTMP_LOGWARNING, "%s, createStream result without a stream to publish",
			 "HandleInvoke");
		return;
	}
	r->link.streams[index].id =
		rtmp_number_to_int32(AMFProp_AsNumber(AMF_FindProp(obj, NULL, 3)));
	r->link.cur_stream_index++;
	SendCmd_publish(r, index);
}

static void on_result(RTMPSession *r, const AmfObject *obj, double transaction)
{
	int index = find_call_by_transaction(r, transaction);
	if (index < 0) {
		RTMP_Log(RTMP_LOGDEBUG, "%s, received result id %f without matching request",
			 "HandleInvoke", transaction);
		return;
	}
	char *method = take_call(r, index);
	RTMP_Log(RTMP_LOGDEBUG, "%s, received result for method call <%s>", "HandleInvoke", method);

	if (strcmp(method, "connect") == 0) {
		/* What the server takes decides the streams before any is
		 * created. */
		RTMP_ReadServerCaps(&r->server_caps, obj);
		if (r->link.on_connect_result)
			r->link.on_connect_result(r, r->link.on_connect_result_param);
		on_connected(r);
	} else if (strcmp(method, "createStream") == 0) {
		on_stream_created(r, obj);
	} else if (strcmp(method, "publish") == 0 || strcmp(method, "play") == 0) {
		r->link.playing_streams++;
		r->playing = true;
	}
	bfree(method);
}

/* Returns 1 when the error ended the session. */
static int on_error(RTMPSession *r, const AmfObject *obj, double transaction)
{
	int index = find_call_by_transaction(r, transaction);
	if (index < 0) {
		RTMP_Log(RTMP_LOGDEBUG, "%s, received result id %f without matching request",
			 "HandleInvoke", transaction);
		return 0;
	}
	char *method = take_call(r, index);
	RTMP_Log(RTMP_LOGDEBUG, "%s, received error for method call <%s>", "HandleInvoke", method);

	bool connect_refused = strcmp(method, "connect") == 0;
	bfree(method);
	if (!connect_refused)
		return 0;

	AmfObject info;
	AmfString description;
	char text[LOG_TEXT_MAX];
	AMFProp_AsObject(AMF_FindProp(obj, NULL, 3), &info);
	AMFProp_AsString(AMF_FindProp(&info, &(AmfString)AMF_LITERAL("description"), -1),
			 &description);
	amf_string_copy_text(description, text, sizeof(text));
	RTMP_Log(RTMP_LOGDEBUG, "%s, error description: %s", "HandleInvoke", text);
	RTMP_NoteStatus(r, &info);

	/* A server that asks for publisher credentials is answered on a new
	 * connection; the stream starts (or not) inside it. */
	if (PublisherAuth(r, description) == 1)
		return RTMP_AuthReconnect(r) ? 0 : 1;

	/* Refused for good: a connection whose connect failed can do nothing
	 * more, so the attempt ends here rather than wait for the server to
	 * close it. */
	RTMP_Log(RTMP_LOGERROR, "%s, connect refused: %s", "HandleInvoke", text);
	RTMP_CloseSession(r);
	return 1;
}

static bool is_failure_status(AmfString code)
{
	static const char *const codes[] = {
		"NetStream.Failed",
		"NetStream.Play.Failed",
		"NetStream.Play.StreamNotFound",
		"NetConnection.Connect.InvalidApp",
		"NetStream.Publish.Rejected",
		"NetStream.Publish.Denied",
	};
	for (size_t i = 0; i < sizeof(codes) / sizeof(codes[0]); i++) {
		if (is(code, codes[i]))
			return true;
	}
	return false;
}

/* A status that refuses the attempt: the session ends here, and the log
 * line names the server's code and description. */
static int end_refused(RTMPSession *r, const char *code_text, AmfString description)
{
	/* Closing may free the URL texts: copy first. */
	char url[LOG_TEXT_MAX], description_text[LOG_TEXT_MAX];
	amf_string_copy_text(r->link.tc_url, url, sizeof(url));
	amf_string_copy_text(description, description_text, sizeof(description_text));
	RTMP_CloseSession(r);
	if (description.len > 0)
		RTMP_Log(RTMP_LOGERROR, "%s:\n%s (%s)", url, code_text, description_text);
	else
		RTMP_Log(RTMP_LOGERROR, "%s:\n%s", url, code_text);
	return 0;
}

static int on_status(RTMPSession *r, const AmfObject *obj)
{
	AmfObject info;
	AmfString code, description;
	AMFProp_AsObject(AMF_FindProp(obj, NULL, 3), &info);
	AMFProp_AsString(AMF_FindProp(&info, &(AmfString)AMF_LITERAL("code"), -1), &code);
	AMFProp_AsString(AMF_FindProp(&info, &(AmfString)AMF_LITERAL("description"), -1),
			 &description);

	char code_text[LOG_TEXT_MAX];
	amf_string_copy_text(code, code_text, sizeof(code_text));
	RTMP_Log(RTMP_LOGDEBUG, "%s, onStatus: %s", "HandleInvoke", code_text);

	RTMP_NoteStatus(r, &info);

	if (is_failure_status(code))
		return end_refused(r, code_text, description);
	if (is(code, "NetStream.Publish.Start")) {
		r->playing = true;
		/* Connected: acknowledgements may be delayed again. */
		r->sock_buf.acknowledge_now = false;
		drop_call_by_name(r, "publish");
		return 0;
	}
	if (is(code, "NetStream.Play.Start") || is(code, "NetStream.Play.PublishNotify")) {
		r->playing = true;
		drop_call_by_name(r, "play");
		return 0;
	}
	if (is(code, "NetStream.Play.Complete") || is(code, "NetStream.Play.Stop") ||
	    is(code, "NetStream.Play.UnpublishNotify")) {
		RTMP_CloseSession(r);
		return 1;
	}
	/* A refusal under a code of the server's own (nginx's
	 * NetStream.Publish.BadName, say) ends the attempt as the listed ones
	 * do; otherwise the attempt would wait for a start that never comes. */
	if (RTMP_IsUnlistedRefusal(&info))
		return end_refused(r, code_text, description);
	return 0;
}

static int dispatch(RTMPSession *r, const AmfObject *obj)
{
	AmfString method;
	AMFProp_AsString(AMF_FindProp(obj, NULL, 0), &method);
	double transaction = AMFProp_AsNumber(AMF_FindProp(obj, NULL, 1));

	char method_text[LOG_TEXT_MAX];
	RTMP_Log(RTMP_LOGDEBUG, "%s, server invoking <%s>", "HandleInvoke",
		 amf_string_copy_text(method, method_text, sizeof(method_text)));

	if (is(method, "_result")) {
		on_result(r, obj, transaction);
	} else if (is(method, "_error")) {
		return on_error(r, obj, transaction);
	} else if (is(method, "close")) {
		RTMP_Log(RTMP_LOGERROR, "rtmp server requested close");
		RTMP_CloseSession(r);
	} else if (is(method, "onBWDone")) {
		if (r->bw_check_counter == 0)
			SendCmd_checkBW(r);
	} else if (is(method, "_onbwcheck")) {
		SendCmd_checkBWResult(r, transaction);
	} else if (is(method, "_onbwdone")) {
		drop_call_by_name(r, "_checkbw");
	} else if (is(method, "ping")) {
		SendCmd_pong(r, transaction);
	} else if (is(method, "onStatus")) {
		return on_status(r, obj);
	} else if (is(method, "onFCUnsubscribe")) {
		RTMP_CloseSession(r);
		return 1;
	}
	return 0;
}

int HandleInvoke(RTMPSession *r, const char *body, uint32_t length)
{
	if (length < 1 || (uint8_t)body[0] != AMF_STRING) {
		RTMP_Log(RTMP_LOGWARNING, "%s, Sanity failed. no string method in invoke packet",
			 "HandleInvoke");
		return 0;
	}

	AmfObject obj = {0};
	if (length > INT32_MAX || AMF_DecodeObject(&obj, body, (int)length, false) < 0) {
		RTMP_Log(RTMP_LOGERROR, "%s, error decoding invoke packet", "HandleInvoke");
		AMF_ResetObject(&obj);
		return 0;
	}
	AMF_LogObject(&obj);

	int result = dispatch(r, &obj);
	AMF_ResetObject(&obj);
	return result;
}
