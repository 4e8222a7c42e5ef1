/*
 * Plays a loaded FLV file to an RTMP server at the pace of its timestamps. publish_file fills in
 * an output record, connects its session, and hands each tag to RTMP_Write when it comes due, with
 * the chosen send path's begin, before_packet and end called around the writes. Failures before
 * the first tag return at once, while later ones leave the loop so that the send path is still
 * ended and the session closed. Each exit after the record is created destroys it, and the result
 * carries the stop code and reason.
 */
#include "publisher.h"

#include "rtmp_client.h"
#include "rtmp_stream_output.h"

#include <chrono>
#include <thread>

namespace quarn::publish {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kFlashVersion = "FMLE/3.0 (compatible; FMSc/1.0)";
constexpr int kConnectTimeoutSec = 30;
// How long waiting for a tag's time may go without looking for an
// interruption.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

AmfString view_of(const dstr &text)
{
	// Borrows the text without copying it, so the dstr must outlive the view and stay unchanged.
	// Empty text gives a null pointer and length 0.
	AmfString view = {nullptr, 0};
	if (text.array && text.len) {
		view.val = text.array;
		view.len = (int32_t)text.len;
	}
	return view;
}

std::string socket_failure(const RTMPSession &session, const char *what)
{
	// A negative code is reported as a TLS error, a positive one as a socket error, and zero adds
	// nothing: -5 with "could not connect" gives "could not connect: TLS error (-5)".
	int code = session.last_error_code;
	std::string text = what;
	if (code != 0)
		text += std::string(": ") + (code < 0 ? "TLS error" : SocketErrorText(code)) + " (" +
			std::to_string(code) + ")";
	return text;
}

// Ends the stream at once: sends that cannot move give up.
void stop_now(rtmp_stream_output *stream)
{
	// The stop times are set before the event, so that a thread woken by it finds them in place.
	set_stop_times(stream, 0, os_gettime_ns());
	os_event_signal(stream->stop_event);
}

} // namespace

const char *stop_code_name(int code)
{
	switch (code) {
	case OBS_OUTPUT_SUCCESS:
		return "success";
	case OBS_OUTPUT_BAD_PATH:
		return "bad path";
	case OBS_OUTPUT_CONNECT_FAILED:
		return "connect failed";
	case OBS_OUTPUT_INVALID_STREAM:
		return "invalid stream";
	case OBS_OUTPUT_ERROR:
		return "error";
	case OBS_OUTPUT_DISCONNECTED:
		return "disconnected";
	default:
		return "unknown";
	}
}

PublishResult publish_file(const PublishOptions &options, const FlvFile &file,
			   const std::atomic<bool> &interrupted)
{
	PublishResult result;
	// A record of the output's own, made as the host would make it, with
	// no host behind it: only its session and send paths are used.
	auto *stream = static_cast<rtmp_stream_output *>(rtmp_stream_create(nullptr, nullptr));
	if (!stream) {
		result.stop_code = OBS_OUTPUT_ERROR;
		result.error = "could not set up the output's record";
		return result;
	}
	dstr_copy(&stream->url, options.url.c_str());
	dstr_copy(&stream->stream_key, options.key.c_str());
	dstr_copy(&stream->flash_version, kFlashVersion);
	stream->new_socket_loop_enabled = options.socket_loop;

	RTMPSession *session = &stream->session;
	RTMP_ResetLink(session);
	session->link.timeout = kConnectTimeoutSec;
	session->last_error_code = 0;
	if (!RTMP_ApplyURL(session, stream->url.array)) {
		result.stop_code = OBS_OUTPUT_BAD_PATH;
		result.error = "not an RTMP URL: " + options.url;
		rtmp_stream_destroy(stream);
		return result;
	}
	RTMP_SetPublishMode(session);
	session->link.flash_ver = view_of(stream->flash_version);
	session->link.swf_url = session->link.tc_url;
	// Enhanced video is offered in connect as the output offers it.
	if (file.enhanced_video)
		session->link.enhanced_offer.video_fourcc = AMF_LITERAL("hvc1");
	RTMP_AppendStream(session, stream->stream_key.array);
	session->out_chunk_size = 4096;
	session->send_chunk_size_info = true;
	session->use_nagle = false;
	choose_send_path(stream);

	// Taken before connecting, so result.seconds includes the connection time; the pacing of tags
	// uses `start` instead.
	const Clock::time_point begun = Clock::now();
	if (!RTMP_Connect(session)) {
		// A timeout may leave no error code, and socket_failure would then give no detail.
		if (session->sock_buf.timed_out && session->last_error_code == 0)
			session->last_error_code = WSAETIMEDOUT;
		result.stop_code = OBS_OUTPUT_CONNECT_FAILED;
		result.error = socket_failure(*session, "could not connect");
		rtmp_stream_destroy(stream);
		return result;
	}
	if (!RTMP_AwaitStreamStart(session)) {
		RTMP_CloseSession(session);
		result.stop_code = OBS_OUTPUT_INVALID_STREAM;
		result.error = "the server did not start the stream";
		rtmp_stream_destroy(stream);
		return result;
	}

	const send_path_ops *ops = stream->send_path.ops;
	int code = ops->begin(stream);
	// The session is already up here, but the socket may have closed meanwhile, hence the check
	// before closing.
	if (code != OBS_OUTPUT_SUCCESS) {
		if (RTMP_SocketOpen(session))
			RTMP_CloseSession(session);
		result.stop_code = code;
		result.error = std::string("the ") + ops->name + " did not start";
		rtmp_stream_destroy(stream);
		return result;
	}

	const Clock::time_point start = Clock::now();
	// Needs at least one tag, which read_flv_file ensures by refusing a file without any.
	const uint32_t first = file.tags.front().timestamp;
	for (const FlvFileTag &tag : file.tags) {
		// Times count from the first tag: with a first timestamp of 1000, a tag at 1040 is due 40
		// ms after the start. One at 960 is due at once, as the unsigned difference would wrap to
		// a huge wait.
		const Clock::time_point due =
			start + std::chrono::milliseconds(tag.timestamp >= first ? tag.timestamp - first : 0);
		// A wait of 250 ms is slept as about 100, 100 and 50 ms, with `interrupted` looked at
		// between them.
		while (!interrupted && Clock::now() < due)
			std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), kWaitSlice));
		if (interrupted)
			break;
		if (!ops->before_packet(stream)) {
			result.stop_code = OBS_OUTPUT_DISCONNECTED;
			result.error = socket_failure(*session, "the connection was lost");
			break;
		}
		if (RTMP_Write(session, reinterpret_cast<const char *>(tag.bytes.data()),
			       (int)tag.bytes.size(), 0) < 0) {
			result.stop_code = OBS_OUTPUT_DISCONNECTED;
			result.error = socket_failure(*session, "the connection was lost");
			break;
		}
		result.tags_sent++;
		// The 11-byte header and 4-byte trailer are not counted: a tag of 115 bytes adds 100.
		result.bytes_sent += tag.bytes.size() - 15;
		// Measured once the write has returned and overwritten each time, so the last tag written
		// decides it.
		result.late_seconds = std::chrono::duration<double>(Clock::now() - due).count();
	}
	if (interrupted)
		stop_now(stream);

	// What the send path still holds goes out (the socket loop drains its
	// buffer), then the stream is closed as the output closes it.
	ops->end(stream);
	// Only a run without an earlier failure gets this code, so the first reason is kept.
	if (result.stop_code == OBS_OUTPUT_SUCCESS && !RTMP_SocketOpen(session)) {
		result.stop_code = OBS_OUTPUT_DISCONNECTED;
		result.error = socket_failure(*session, "the connection was lost while draining");
	}
	if (RTMP_SocketOpen(session))
		RTMP_CloseSession(session);
	result.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
	rtmp_stream_destroy(stream);
	return result;
}

} // namespace quarn::publish
