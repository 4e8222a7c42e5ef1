/* Moving a publishing stream to the connection the server asks for. */
#include "connection_switch.h"

#include <stdio.h>
#include <string.h>

#include <util/bmem.h>
#include <util/platform.h>

#include "audio_tracks.h"
#include "connect_negotiation.h"
#include "link_settings.h"
#include "flv_mux.h"
#include "output_report.h"
#include "rtmp_client.h"
#include "rtmp_stack.h"
#include "rtmp_stream_output.h"
#include "send_path.h"
#include "stream_metadata.h"
#include "video_packaging.h"

/* The old connection's closing commands get this long to leave. */
#define OLD_CLOSE_SEND_TIMEOUT_MS 2000
#define DEFAULT_CONNECT_TIMEOUT_SEC 30

static void close_session(RTMPSession *session)
{
	if (!session)
		return;
	if (RTMP_SocketOpen(session)) {
		/* Its closing commands go straight out, waiting a little at most. */
		RTMP_SocketSetNonBlocking(session, false);
		RTMP_SocketSetSendTimeout(session, OLD_CLOSE_SEND_TIMEOUT_MS);
	}
	RTMP_CloseSession(session);
	/* A publishing session's close keeps its stream names for another
	 * attempt: this one has none. */
	RTMP_ResetLink(session);
	RTMP_TLS_Release(session);
	bfree(session);
}

/* --- the new connection ------------------------------------------------- */

static void fail(struct connection_switch *sw, const char *format, const char *detail)
{
	snprintf(sw->why, sizeof(sw->why), format, detail);
}

/* The new connection must take the stream as it goes out now: its
 * packaging and its audio tracks do not change in mid-stream. */
static bool takes_the_stream(struct rtmp_stream_output *stream, const RTMPSession *next,
			     struct connection_switch *sw)
{
	const RTMPServerCaps *caps = &next->server_caps;
	if (audio_in_multitrack(stream) &&
	    !(caps->has_caps_ex && (caps->caps_ex & RTMP_CAPS_EX_MULTITRACK))) {
		fail(sw, "%s", "the new server does not say it takes multitrack audio");
		return false;
	}
	if (stream->video_packaging.requested == VIDEO_PACKAGING_AUTOMATIC &&
	    stream->video_packaging.packaging == VIDEO_PACKAGING_ENHANCED_RTMP &&
	    !RTMP_ServerTakesVideo(caps, "hvc1")) {
		fail(sw, "%s", "the new server does not say it takes hvc1");
		return false;
	}
	return true;
}

static void *reconnect_thread(void *data)
{
	struct rtmp_stream_output *stream = data;
	struct connection_switch *sw = &stream->conn_switch;
	RTMPSession *next = sw->next;
	bool ok = false;

	os_set_thread_name("rtmp-stream: reconnect_thread");

	next->link.timeout = stream->connect_timeout_sec > 0 ? stream->connect_timeout_sec
							      : DEFAULT_CONNECT_TIMEOUT_SEC;
	if (!apply_link_settings(stream, next, sw->next_url.array)) {
		fail(sw, "%s", "the URL is not accepted");
	} else {
		offer_enhanced_rtmp(stream, next);
		RTMP_AppendStream(next, stream->stream_key.array);
		if (!audio_in_multitrack(stream))
			append_further_audio_streams(stream, next);
		if (!RTMP_Connect(next)) {
			int code = next->last_error_code;
			fail(sw, "cannot connect: %s", code ? SocketErrorText(code) : "no answer");
		} else if (!RTMP_AwaitStreamStart(next)) {
			fail(sw, "publishing was refused: %s",
			     next->last_status.code[0] ? next->last_status.code : "no answer");
		} else {
			ok = takes_the_stream(stream, next, sw);
		}
	}

	os_atomic_set_bool(&sw->next_ok, ok);
	os_atomic_set_bool(&sw->done, true);
	return NULL;
}

static void start_new_connection(struct rtmp_stream_output *stream,
				 const RTMPReconnectRequest *request)
{
	struct connection_switch *sw = &stream->conn_switch;
	char url[RTMP_URL_TEXT_MAX];
	if (!RTMP_ResolveTcUrl(stream->url.array, request->tc_url, url, sizeof(url))) {
		stream_warn(stream,
			    "Reconnect request to '%s' not followed: it makes no URL from %s; "
			    "streaming on",
			    request->tc_url, stream->url.array);
		return;
	}
	dstr_copy(&sw->next_url, url);
	sw->next = bmalloc(sizeof(*sw->next));
	RTMP_SessionInit(sw->next);
	sw->why[0] = '\0';
	os_atomic_set_bool(&sw->done, false);
	os_atomic_set_bool(&sw->next_ok, false);
	stream_info(stream, "Connecting to %s while streaming on to %s...", url, stream->url.array);
	if (!start_output_thread(stream, &sw->thread, &sw->thread_joinable, reconnect_thread)) {
		stream_warn(stream, "Reconnect to %s not made: no thread for it; streaming on",
			    url);
		close_session(sw->next);
		sw->next = NULL;
		return;
	}
	sw->connecting = true;
}

static void drop_failed_connection(struct rtmp_stream_output *stream)
{
	struct connection_switch *sw = &stream->conn_switch;
	join_output_thread(stream, &sw->thread, &sw->thread_joinable);
	stream_warn(stream, "Reconnect to %s failed (%s); streaming on to %s", sw->next_url.array,
		    sw->why, stream->url.array);
	close_session(sw->next);
	sw->next = NULL;
	sw->connecting = false;
}

/* --- the switch ----------------------------------------------------------- */

static bool switch_now(struct rtmp_stream_output *stream, const struct encoder_packet *keyframe)
{
	struct connection_switch *sw = &stream->conn_switch;
	join_output_thread(stream, &sw->thread, &sw->thread_joinable);
	sw->connecting = false;

	/* Everything written to the old connection leaves first. */
	stream->send_path.ops->push_pending(stream);
	stream->send_path.ops->end(stream);

	sw->old = bmalloc(sizeof(*sw->old));
	RTMP_MoveSession(sw->old, &stream->session);
	RTMP_MoveSession(&stream->session, sw->next);
	bfree(sw->next);
	sw->next = NULL;
	/* The old session's texts point into the old URL: it keeps it until
	 * it is closed. */
	struct dstr old_url = stream->url;
	stream->url = sw->next_url;
	sw->next_url = old_url;
	sw->switches++;

	server_messages_watch(&stream->server_messages, &stream->session);
	int code = stream->send_path.ops->begin(stream);
	if (code != OBS_OUTPUT_SUCCESS) {
		stream_warn(stream, "Reconnect to %s failed at the switch (%d)", stream->url.array,
			    code);
		return false;
	}
	output_report_note_answer(stream);
	if (!send_stream_metadata(stream)) {
		stream_warn(stream, "Reconnect to %s failed: the metadata could not be sent",
			    stream->url.array);
		return false;
	}
	/* The sequence headers go first on the new connection. */
	stream->headers_sent = false;
	stream_info(stream,
		    "Reconnected to %s as the server asked: from the keyframe at %d ms on, the "
		    "stream goes there",
		    stream->url.array,
		    (int)(flv_time_ms(keyframe->dts, keyframe->timebase_den) -
			  (int32_t)stream->dts_offset_ms));
	return true;
}

bool connection_switch_before_packet(struct rtmp_stream_output *stream,
				     const struct encoder_packet *packet)
{
	struct connection_switch *sw = &stream->conn_switch;
	bool done = sw->connecting && os_atomic_load_bool(&sw->done);
	if (done && !os_atomic_load_bool(&sw->next_ok)) {
		drop_failed_connection(stream);
		done = false;
	}

	RTMPReconnectRequest request;
	if (!sw->connecting && !sw->old &&
	    server_messages_take_request(&stream->server_messages, &request)) {
		stream_info(stream, "The server asks to reconnect%s%s%s%s",
			    request.tc_url[0] ? " to " : "", request.tc_url,
			    request.description[0] ? ": " : "", request.description);
		start_new_connection(stream, &request);
	}

	if (done && packet->type == OBS_ENCODER_VIDEO && packet->keyframe)
		return switch_now(stream, packet);
	return true;
}

void connection_switch_after_packet(struct rtmp_stream_output *stream)
{
	struct connection_switch *sw = &stream->conn_switch;
	if (!sw->old)
		return;
	close_session(sw->old);
	sw->old = NULL;
	stream_info(stream, "Closed the connection to %s", sw->next_url.array);
}

void connection_switch_end(struct rtmp_stream_output *stream)
{
	struct connection_switch *sw = &stream->conn_switch;
	if (sw->connecting) {
		join_output_thread(stream, &sw->thread, &sw->thread_joinable);
		close_session(sw->next);
		sw->next = NULL;
		sw->connecting = false;
	}
	close_session(sw->old);
	sw->old = NULL;
	dstr_free(&sw->next_url);
	server_messages_stop(&stream->server_messages);
}
