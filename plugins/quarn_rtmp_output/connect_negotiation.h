/*
 * What the stream output negotiates in connect (enhanced RTMP): it offers
 * the codecs it sends and its capabilities when the video packaging is
 * enhanced or automatic, and on the server's answer, before any stream is
 * created, decides this connection's video packaging and audio tracks mode
 * and notes them for the report.
 */
#pragma once

#include "rtmp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtmp_stream_output;

/* The codecs and capabilities a connection of the stream offers in
 * connect (nothing with codec id 12 packaging). */
void offer_enhanced_rtmp(struct rtmp_stream_output *stream, RTMPSession *session);

/* After the link was set up for a connection: the offer and the answer's
 * handler. */
void prepare_connect_negotiation(struct rtmp_stream_output *stream);

#ifdef __cplusplus
}
#endif
