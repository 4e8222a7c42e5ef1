/* The stream output's side of enhanced RTMP's negotiation in connect. */
#include "connect_negotiation.h"

#include "audio_tracks.h"
#include "output_report.h"
#include "rtmp_client.h"
#include "rtmp_stream_output.h"
#include "video_packaging.h"

/* Capabilities the output has beyond the first enhanced RTMP revision: it
 * carries audio tracks as multitrack and follows the server's reconnect
 * request. */
#define OFFERED_CAPS_EX (RTMP_CAPS_EX_RECONNECT | RTMP_CAPS_EX_MULTITRACK)

static void on_connect_result(RTMPSession *session, void *param)
{
	struct rtmp_stream_output *stream = param;
	(void)session;
	resolve_video_packaging(stream);
	resolve_audio_tracks(stream);
	output_report_note_negotiation(stream);
}

void offer_enhanced_rtmp(struct rtmp_stream_output *stream, RTMPSession *session)
{
	RTMPEnhancedOffer *offer = &session->link.enhanced_offer;
	if (stream->video_packaging.requested == VIDEO_PACKAGING_CODEC_ID_12)
		return;
	offer->video_fourcc = (AmfString)AMF_LITERAL("hvc1");
	offer->audio_fourcc = (AmfString)AMF_LITERAL("mp4a");
	offer->caps_ex = OFFERED_CAPS_EX;
}

void prepare_connect_negotiation(struct rtmp_stream_output *stream)
{
	RTMPLink *link = &stream->session.link;
	offer_enhanced_rtmp(stream, &stream->session);
	link->on_connect_result = on_connect_result;
	link->on_connect_result_param = stream;
	memset(&stream->session.server_caps, 0, sizeof(stream->session.server_caps));
	/* Until (unless) the server answers, the report says what was asked
	 * for as far as it is certain. */
	output_report_note_negotiation(stream);
}
