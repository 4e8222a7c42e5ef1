/*
 * The RTMP client's whole state: one blocking, single-connection publishing
 * session. The stream output embeds an RTMPSession by value and drives it from
 * its connect, send and socket threads; the client itself holds no locks.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "amf_string.h"
#include "rtmp_enhanced.h"
#include "rtmp_transport.h"
#include "socket_compat.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Protocol flags held in RTMPLink.protocol. */
#define RTMP_FEATURE_HTTP 0x01  /* tunnel through HTTP requests */
#define RTMP_FEATURE_ENC 0x02   /* digest handshake with DH, RC4 afterwards */
#define RTMP_FEATURE_SSL 0x04   /* TLS over the TCP connection */
#define RTMP_FEATURE_MFP 0x08   /* "rtmfp" scheme; plain TCP RTMP otherwise */
#define RTMP_FEATURE_WRITE 0x10 /* the session publishes */

#define RTMP_PROTOCOL_RTMP 0
#define RTMP_PROTOCOL_RTMPT RTMP_FEATURE_HTTP
#define RTMP_PROTOCOL_RTMPE RTMP_FEATURE_ENC
#define RTMP_PROTOCOL_RTMPTE (RTMP_FEATURE_HTTP | RTMP_FEATURE_ENC)
#define RTMP_PROTOCOL_RTMPS RTMP_FEATURE_SSL
#define RTMP_PROTOCOL_RTMPTS (RTMP_FEATURE_HTTP | RTMP_FEATURE_SSL)
#define RTMP_PROTOCOL_RTMFP RTMP_FEATURE_MFP

/* Publisher-authentication progress bits in RTMPLink.auth_state. */
#define RTMP_AUTH_USER_NAMED 0x01     /* the user-naming query was appended */
#define RTMP_AUTH_RESPONSE_SENT 0x02  /* the challenge response was appended */
#define RTMP_AUTH_OWNS_URL_TEXTS 0x04 /* app and tc_url are heap copies owned by the link */
#define RTMP_AUTH_FINAL_CLEANUP 0x08  /* closing frees the stream names (and owned texts) */
#define RTMP_AUTH_RESPONSE_ROUND 0x10 /* the reconnect after it adds FINAL_CLEANUP */

/* The link's stream table holds this many streams, no more. */
#define RTMP_MAX_STREAMS 8

/* Spare bytes in front of every message body: the largest chunk header (12)
 * plus 2 extra basic-header bytes and a 4-byte extended timestamp, so that
 * RTMP_SendPacket can build the header in place. */
#define RTMP_MAX_HEADER_SIZE 18

#define RTMP_SOCKBUF_SIZE 16384

/* Message type ids. */
#define RTMP_PACKET_TYPE_CHUNK_SIZE 0x01
#define RTMP_PACKET_TYPE_BYTES_READ_REPORT 0x03
#define RTMP_PACKET_TYPE_CONTROL 0x04
#define RTMP_PACKET_TYPE_SERVER_BW 0x05
#define RTMP_PACKET_TYPE_CLIENT_BW 0x06
#define RTMP_PACKET_TYPE_AUDIO 0x08
#define RTMP_PACKET_TYPE_VIDEO 0x09
#define RTMP_PACKET_TYPE_FLEX_STREAM_SEND 0x0F
#define RTMP_PACKET_TYPE_FLEX_SHARED_OBJECT 0x10
#define RTMP_PACKET_TYPE_FLEX_MESSAGE 0x11
#define RTMP_PACKET_TYPE_INFO 0x12
#define RTMP_PACKET_TYPE_SHARED_OBJECT 0x13
#define RTMP_PACKET_TYPE_INVOKE 0x14
#define RTMP_PACKET_TYPE_FLASH_VIDEO 0x16

/* Chunk header formats. */
#define RTMP_PACKET_SIZE_LARGE 0   /* 12 bytes */
#define RTMP_PACKET_SIZE_MEDIUM 1  /* 8 bytes */
#define RTMP_PACKET_SIZE_SMALL 2   /* 4 bytes */
#define RTMP_PACKET_SIZE_MINIMUM 3 /* 1 byte */

struct RTMPSession;

typedef struct RTMPStreamSlot {
	int32_t id;     /* createStream result; -1 = not created; 0 after delete */
	AmfString name; /* heap copy owned by the link */
} RTMPStreamSlot;

typedef struct RTMPLink {
	RTMPStreamSlot streams[RTMP_MAX_STREAMS];
	int32_t stream_count;
	int32_t cur_stream_index;
	int32_t playing_streams;

	AmfString hostname; /* points into the URL text, brackets included */
	AmfString tc_url;
	AmfString swf_url;
	AmfString app;
	AmfString flash_ver;
	AmfString pub_user;
	AmfString pub_passwd;
	/* Enhanced RTMP: what connect offers (nothing while its video FourCC
	 * is empty). */
	RTMPEnhancedOffer enhanced_offer;
	/* Called when connect's _result arrived and the server's answer is in
	 * the session's server_caps, before any stream is created: the owner
	 * may still change the stream table. */
	void (*on_connect_result)(struct RTMPSession *r, void *param);
	void *on_connect_result_param;

	int32_t protocol;
	int32_t timeout; /* receive time-out in seconds; 0 = none */
	int32_t auth_state;
	uint16_t port;

	void *dh;      /* Diffie-Hellman state of an encrypted handshake, owned */
	void *rc4_in;  /* decrypts received bytes, owned */
	void *rc4_out; /* encrypts sent bytes, owned */
} RTMPLink;

typedef struct RTMPMessage {
	uint8_t header_type;
	uint8_t packet_type;
	uint8_t has_abs_timestamp;
	int32_t channel;
	uint32_t timestamp;
	int32_t info; /* message stream id */
	uint32_t body_size;
	uint32_t bytes_read;
	char *body; /* RTMP_MAX_HEADER_SIZE spare bytes precede it */
	/* The last full header on the chunk stream carried an extended
	 * timestamp, so 1-byte headers after it repeat the 4-byte field. */
	uint8_t extended_timestamp;
} RTMPMessage;

typedef struct RTMPPendingCall {
	char *name; /* NUL-terminated copy, owned */
	int32_t length;
	int32_t transaction;
} RTMPPendingCall;

typedef struct RTMPSockBuf {
	SOCKET socket;
	int32_t size; /* bytes buffered and not yet consumed */
	char *start;  /* first unconsumed byte inside buf */
	char buf[RTMP_SOCKBUF_SIZE];
	int32_t timed_out;
	mbedtls_ssl_context *tls; /* owned; null without TLS */
	/* The connection published: closing ends our side first and waits for
	 * the server's (see the socket layer). */
	bool linger_on_close;
	/* Connecting: every read acknowledges at once, so that a server that
	 * writes its answers in pieces under Nagle's rule never waits for a
	 * delayed acknowledgement (about 40 ms each). */
	bool acknowledge_now;
	/* The writer knows that another message follows at once: sends tell
	 * the system so (see RTMP_SocketHintMoreFollows). */
	bool more_follows;
} RTMPSockBuf;

typedef struct RTMPTlsContext {
	mbedtls_entropy_context entropy;
	mbedtls_ctr_drbg_context ctr_drbg;
	mbedtls_ssl_config conf;
	mbedtls_x509_crt *chain; /* trusted roots, owned; null when none loaded */
	mbedtls_net_context net;
} RTMPTlsContext;

/* Messages on their way out: a whole message (every chunk with its header)
 * is gathered here and sent in one write; while held, several messages
 * gather and go out together. Reused across messages. */
typedef struct RTMPOutBuffer {
	char *data;
	size_t used;
	size_t capacity;
	int held;
	/* The pieces of the message being sent (chunk headers and slices of
	 * its body), reused across messages. */
	RTMPIoVec *pieces;
	int piece_capacity;
} RTMPOutBuffer;

/* The last status the server sent: an onStatus, or the error answer to
 * connect. Bounded NUL-terminated copies, kept after the session closed so
 * that its owner can say what the server answered. */
#define RTMP_STATUS_CODE_MAX 96
#define RTMP_STATUS_LEVEL_MAX 16
#define RTMP_STATUS_DESCRIPTION_MAX 256
typedef struct RTMPStatusNote {
	char code[RTMP_STATUS_CODE_MAX];
	char level[RTMP_STATUS_LEVEL_MAX];
	char description[RTMP_STATUS_DESCRIPTION_MAX];
} RTMPStatusNote;

typedef struct RTMPSession {
	int32_t in_chunk_size;
	int32_t out_chunk_size;
	int32_t bw_check_counter;
	int32_t bytes_in;
	int32_t bytes_in_acked;
	int32_t server_bw;
	int32_t client_bw;
	uint8_t client_bw_limit;
	uint8_t playing;
	uint8_t send_counter;
	uint8_t use_nagle;

	struct sockaddr_storage bind_addr;
	int32_t bind_addr_len; /* 0 = do not bind */

	uint8_t send_chunk_size_info;
	int32_t num_invokes;
	int32_t num_calls;
	RTMPPendingCall *method_calls;

	int32_t channels_allocated_in;
	int32_t channels_allocated_out;
	RTMPMessage **channels_in;
	RTMPMessage **channels_out;
	int32_t *channel_timestamp;

	int32_t msg_counter;
	int32_t polling;
	int32_t resp_len;
	int32_t unacked;
	AmfString client_id; /* owned */

	RTMPMessage write_packet;
	RTMPOutBuffer out;
	RTMPOutBuffer tunnel_out; /* the tunnel's request under way */
	RTMPSockBuf sock_buf;
	RTMPStack stack;
	RTMPLink link;

	/* A read or write failed for good: the connection is lost, and its
	 * owner closes it. Cleared when the session closes. */
	bool link_lost;
	/* The streams of the table (from the first) for which releaseStream,
	 * FCPublish and createStream went out on this connection: those known
	 * at connect went with it, and connect's answer prepares the rest
	 * (streams added once the server's answer decided how the tracks
	 * go). Cleared when the session closes. */
	int32_t streams_prepared;

	int32_t connect_time_ms;
	int32_t last_error_code;
	RTMPTlsContext *tls;

	/* Body bytes allocated for messages still being received, bounded so
	 * that a server cannot make the client hold more than it allows. */
	uint32_t in_pending_bytes;

	/* Cleared by whoever starts a connection attempt. */
	RTMPStatusNote last_status;
	/* What the server answered connect with (enhanced RTMP); cleared by
	 * whoever starts a connection attempt. */
	RTMPServerCaps server_caps;
} RTMPSession;

/* Session set-up and TLS context. */
void RTMP_SessionInit(RTMPSession *r);
void RTMP_TLS_LoadCerts(RTMPSession *r);
void RTMP_TLS_Release(RTMPSession *r);
void RTMP_SetPublishMode(RTMPSession *r);

/* URLs and stream names. */
bool RTMP_SplitURL(const char *url, int32_t *protocol, AmfString *host, uint16_t *port,
		   AmfString *app);
bool RTMP_ApplyURL(RTMPSession *r, const char *url);
void RTMP_AppendStream(RTMPSession *r, const char *name);
AmfString RTMP_NormalizePlaypath(AmfString in);

/* Moves a whole session, its connection with it, from one record into
 * another: `to` must be closed and own nothing (as after RTMP_SessionInit
 * without its TLS context, or a session moved away); `from` is left so,
 * with no TLS context of its own. The send path stays out of the moved
 * stack; the owner puts one in again. */
void RTMP_MoveSession(RTMPSession *to, RTMPSession *from);

/* Frees what the link owns (stream names, the app and tcUrl texts that
 * publisher authentication made, the key-exchange and cipher states) and
 * clears the whole link record. */
void RTMP_ResetLink(RTMPSession *r);
/* Frees the link's Diffie-Hellman and RC4 states. */
void RTMP_ReleaseCrypto(RTMPSession *r);

#ifdef __cplusplus
}
#endif
