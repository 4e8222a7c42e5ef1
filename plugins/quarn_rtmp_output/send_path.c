/* What the two send paths share: the choice between them, the bound on the
 * kernel's unsent bytes, reading away what the server sends, and the
 * stream's bitrate. */
#include "send_path.h"

#include "rtmp_stack.h"
#include "rtmp_stream_output.h"

#define MIN_SEND_BUFFER 65535
#define MIN_UNSENT_LIMIT (16u * 1024u)
/* The kernel may hold this much of the stream unsent. */
#define UNSENT_LIMIT_MS 100
#define DISCARD_CHUNK 512
#define ASSUMED_VIDEO_KBPS 10000
#define ASSUMED_AUDIO_KBPS 160

void choose_send_path(struct rtmp_stream_output *stream)
{
	/* The host reads the path for the congestion while a reconnect's
	 * connect thread chooses it. */
	__atomic_store_n(&stream->send_path.ops,
			 stream->new_socket_loop_enabled ? &socket_loop_send_path
							 : &plain_send_path,
			 __ATOMIC_RELEASE);
	os_atomic_set_bool(&stream->send_path.given_up, false);
}

/* About 100 ms of the stream, at least MIN_UNSENT_LIMIT bytes. */
static uint32_t unsent_limit(int total_kbps)
{
	uint64_t per_window = (uint64_t)total_kbps * 1000 / 8 * UNSENT_LIMIT_MS / 1000;
	return per_window > MIN_UNSENT_LIMIT ? (uint32_t)per_window : MIN_UNSENT_LIMIT;
}

bool bound_kernel_unsent(struct rtmp_stream_output *stream, int total_kbps)
{
	return RTMP_SocketBoundUnsent(&stream->session, unsent_limit(total_kbps)) == 0;
}

void size_send_buffer(struct rtmp_stream_output *stream, int total_kbps)
{
	RTMPSession *session = &stream->session;

	/* What is in flight is the link's business; the send buffer holds it
	 * and the unsent bytes. A failed read counts as the minimum. */
	uint32_t ideal = 0;
	if (RTMP_SocketIdealSendBacklog(session, &ideal) != 0)
		ideal = 0;
	int wanted = (int)(ideal + unsent_limit(total_kbps));
	if (wanted < MIN_SEND_BUFFER)
		wanted = MIN_SEND_BUFFER;
	int size = 0;
	if (RTMP_SocketSendBufferSize(session, &size) != 0)
		size = MIN_SEND_BUFFER;
	if (size < wanted || size > 2 * wanted)
		RTMP_SocketSetSendBufferSize(session, wanted);
}

void bound_kernel_backlog(struct rtmp_stream_output *stream, int total_kbps)
{
	bound_kernel_unsent(stream, total_kbps);
	size_send_buffer(stream, total_kbps);
}

void send_backlog_begin(struct rtmp_stream_output *stream, int total_kbps)
{
	__atomic_store_n(&stream->send_path.kernel_unsent, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&stream->send_path.stream_kbps, total_kbps, __ATOMIC_RELAXED);
}

void note_kernel_unsent(struct rtmp_stream_output *stream)
{
	/* Read only where send_backlog_usec uses it: one system call less per
	 * write under dynamic bitrate. */
	if (dynamic_bitrate_enabled(&stream->dbr))
		return;
	uint32_t unsent = 0;
	if (RTMP_SocketUnsentBytes(&stream->session, &unsent) != 0)
		unsent = 0;
	__atomic_store_n(&stream->send_path.kernel_unsent, unsent, __ATOMIC_RELAXED);
}

uint32_t kernel_unsent_bytes(struct rtmp_stream_output *stream)
{
	return __atomic_load_n(&stream->send_path.kernel_unsent, __ATOMIC_RELAXED);
}

int64_t send_backlog_usec(void *data)
{
	struct rtmp_stream_output *stream = data;
	const struct send_path_ops *ops = __atomic_load_n(&stream->send_path.ops, __ATOMIC_ACQUIRE);
	if (!ops)
		return 0;
	/* Dynamic bitrate answers the lag by a lower bitrate, judged from
	 * what the link acknowledged; the drop passes behind it are the last
	 * line of defence for the queue alone. Counting the backlog there
	 * would drop frames while a lowering is still taking hold. */
	if (dynamic_bitrate_enabled(&stream->dbr))
		return 0;
	int64_t kbps = __atomic_load_n(&stream->send_path.stream_kbps, __ATOMIC_RELAXED);
	if (kbps <= 0)
		return 0;
	/* bytes * 8 bits at kbps * 1000 bits a second, in microseconds. */
	return (int64_t)(ops->backlog_bytes(stream) * 8000 / (uint64_t)kbps);
}

bool discard_received(struct rtmp_stream_output *stream)
{
	RTMPLayer *below = RTMP_StackBelowSendPath(&stream->session);
	char scratch[DISCARD_CHUNK];
	for (;;) {
		RTMPIoResult got = RTMPLayer_Recv(below, scratch, sizeof(scratch), RTMP_IO_NOWAIT);
		if (got.status == RTMP_IO_DONE) {
			server_messages_note(&stream->server_messages, scratch, (size_t)got.n);
			continue;
		}
		if (got.status == RTMP_IO_WOULD_BLOCK)
			return true;
		if (got.status == RTMP_IO_ERROR) {
			stream_log(stream, LOG_ERROR, "recv error: %d (%d bytes)", got.code, 0);
			stream->session.last_error_code = got.code;
		}
		stream->session.link_lost = true;
		return false;
	}
}

int total_bitrate_kbps(struct rtmp_stream_output *stream, bool report_missing)
{
	int total = 0;

	obs_encoder_t *video = obs_output_get_video_encoder(stream->output);
	obs_data_t *settings = video ? obs_encoder_get_settings(video) : NULL;
	if (settings) {
		int bitrate = (int)obs_data_get_int(settings, "bitrate");
		if (bitrate == 0 && report_missing) {
			stream_warn(stream, "Video encoder didn't return a valid bitrate, new "
					    "network code may function poorly. Low latency mode "
					    "disabled.");
			stream->low_latency_mode_enabled = false;
		}
		if (bitrate == 0)
			bitrate = ASSUMED_VIDEO_KBPS;
		total += bitrate;
		obs_data_release(settings);
	}

	obs_encoder_t *audio = obs_output_get_audio_encoder(stream->output, 0);
	settings = audio ? obs_encoder_get_settings(audio) : NULL;
	if (settings) {
		int bitrate = (int)obs_data_get_int(settings, "bitrate");
		total += bitrate ? bitrate : ASSUMED_AUDIO_KBPS;
		obs_data_release(settings);
	}
	return total;
}
