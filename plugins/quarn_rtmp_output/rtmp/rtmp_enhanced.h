/*
 * What enhanced RTMP negotiates in connect. The client offers, in connect's
 * command object, the codecs it sends and the extended capabilities it has:
 *
 *   fourCcList          strict array of the video FourCCs ("hvc1")
 *   videoFourCcInfoMap  object: FourCC -> flags (CanDecode 1, CanEncode 2,
 *   audioFourCcInfoMap  CanForward 4); a publisher encodes what it sends
 *   capsEx              number: Reconnect 1, Multitrack 2, ModEx 4,
 *                       TimestampNanoOffset 8
 *
 * A server that knows enhanced RTMP answers with its own in the properties
 * of connect's _result (the first object after the transaction id; some put
 * them in the information object after it, which is read too). "*" in the
 * list, or as a map key, stands for every codec.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "amf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTMP_FOURCC_CAN_DECODE 1
#define RTMP_FOURCC_CAN_ENCODE 2
#define RTMP_FOURCC_CAN_FORWARD 4

#define RTMP_CAPS_EX_RECONNECT 1
#define RTMP_CAPS_EX_MULTITRACK 2
#define RTMP_CAPS_EX_MODEX 4
#define RTMP_CAPS_EX_TIMESTAMP_NANO_OFFSET 8

/* What connect offers; nothing of it is sent while video_fourcc is empty.
 * The texts are not owned. */
typedef struct RTMPEnhancedOffer {
	AmfString video_fourcc;
	AmfString audio_fourcc; /* may be empty: no audio map then */
	int32_t caps_ex;
} RTMPEnhancedOffer;

/* One codec of an info map: a FourCC or "*", NUL-terminated, and its
 * flags. */
typedef struct RTMPServerCodec {
	char fourcc[5];
	int32_t flags;
} RTMPServerCodec;

#define RTMP_SERVER_CODECS_MAX 16

/* What the server answered connect with. Kept (as copies) after the
 * answer's message is gone; cleared at each connection attempt. */
typedef struct RTMPServerCaps {
	bool answered; /* connect's _result arrived */
	/* It carried at least one of fourCcList, the info maps, capsEx. */
	bool enhanced;
	bool has_caps_ex;
	int32_t caps_ex;
	int list_count; /* fourCcList, in its order */
	char list[RTMP_SERVER_CODECS_MAX][5];
	int video_count;
	RTMPServerCodec video[RTMP_SERVER_CODECS_MAX];
	int audio_count;
	RTMPServerCodec audio[RTMP_SERVER_CODECS_MAX];
} RTMPServerCaps;

/* Writes the offer's members of connect's command object at pos (nothing
 * when it offers no video FourCC); null when they do not fit. */
char *RTMP_PutEnhancedOffer(const RTMPEnhancedOffer *offer, char *pos, const char *end);

/* Reads the server's answer out of the values of connect's _result. */
void RTMP_ReadServerCaps(RTMPServerCaps *caps, const AmfObject *result);

/* The server can take this video (or audio) FourCC: fourCcList names it or
 * "*", or an info map key for it (or "*") has CanDecode or CanForward. */
bool RTMP_ServerTakesVideo(const RTMPServerCaps *caps, const char *fourcc);
bool RTMP_ServerTakesAudio(const RTMPServerCaps *caps, const char *fourcc);

/* Room for RTMP_DescribeServerCaps's line with every codec named. */
#define RTMP_SERVER_CAPS_TEXT_MAX 640

/* A line for the log and the report: "fourCcList [hvc1], videoFourCcInfoMap
 * {hvc1: 5}, audioFourCcInfoMap {mp4a: 5}, capsEx 3", or "no enhanced RTMP
 * answer". Always NUL-terminated; answers out. */
const char *RTMP_DescribeServerCaps(const RTMPServerCaps *caps, char *out, size_t size);

#ifdef __cplusplus
}
#endif
