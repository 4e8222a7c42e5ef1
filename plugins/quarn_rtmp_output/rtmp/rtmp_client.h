/*
 * The RTMP client's operations on a session: the connection and its byte
 * primitives, the handshake, the chunk stream, the command exchange and the
 * writing of FLV tags. Every operation takes the session first and answers
 * true/false or a count; connection failures leave their code in the
 * session's last_error_code.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "rtmp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Limits on what a server may make the client hold. A message body larger
 * than RTMP_MAX_IN_BODY_SIZE, or one that would lift the bytes held in
 * partly received messages above RTMP_MAX_IN_PENDING_BYTES, is refused and
 * ends the connection; so is a chunk size below 1. */
#define RTMP_MAX_IN_BODY_SIZE (2u * 1024u * 1024u)
#define RTMP_MAX_IN_PENDING_BYTES (8u * 1024u * 1024u)

/* Connection (socket, TLS, name resolution). */
bool RTMP_Connect(RTMPSession *r);
bool RTMP_Connect0(RTMPSession *r, const struct sockaddr *address, int length);
bool RTMP_Connect1(RTMPSession *r);
bool ResolveHostAddress(struct sockaddr_storage *address, int *length, AmfString host,
			uint16_t port, int required_length, int *error);
bool RTMP_SocketOpen(const RTMPSession *r);
/* The system's one-line text for a socket error code, "unknown error" when it
 * has none; the text stays valid until the calling thread's next call. */
const char *SocketErrorText(int code);

/* Byte primitives: the only paths between the layers above and the network. */
int RTMPSockBuf_Fill(RTMPSockBuf *sb);
int RTMPSockBuf_Put(RTMPSockBuf *sb, const char *data, int length);
int ReadN(RTMPSession *r, char *dest, int n);
bool WriteN(RTMPSession *r, const char *data, int n);

/* TLS over the connected socket: one blocking handshake on the session's
 * shared configuration, verification required. */
bool RTMP_TLS_Connect(RTMPSession *r);
void RTMP_TLS_Close(RTMPSockBuf *sb);
int RTMP_TLS_Read(RTMPSockBuf *sb, char *dest, int length);
int RTMP_TLS_Write(RTMPSockBuf *sb, const char *data, int length);

/* Handshake: the simple form, or the signed one with the key exchange for
 * encrypted sessions. */
bool HandShake(RTMPSession *r);

/* Publisher authentication. PublisherAuth answers 1 when app and tc_url
 * were extended and a reconnect is due, 0 otherwise (not an authentication
 * request, or a refusal that it logged and marked for the final cleanup).
 * RTMP_AuthReconnect closes the session, connects again with the extended
 * names and waits for the stream to start. */
int PublisherAuth(RTMPSession *r, AmfString description);
bool RTMP_AuthReconnect(RTMPSession *r);
/* Base64 with padding into output, NUL-terminated. */
bool b64enc(const unsigned char *input, int length, char *output, int size);

/* HTTP tunnelling: the tunnel commands, one POST request each. */
typedef enum RTMPTunnelCommand {
	RTMPT_OPEN = 0,
	RTMPT_SEND,
	RTMPT_IDLE,
	RTMPT_CLOSE
} RTMPTunnelCommand;
/* Limits on what a tunnel server may send: a response body longer than
 * RTMPT_MAX_RESPONSE_BODY (or of 0 bytes, or without a valid length) fails
 * the read; so does a client id longer than RTMPT_MAX_CLIENT_ID or with a
 * character that is not visible ASCII, and response headers that do not fit
 * the receive buffer. */
#define RTMPT_MAX_RESPONSE_BODY (16 * 1024 * 1024)
#define RTMPT_MAX_CLIENT_ID 256
/* Sends the request header and all count bytes of the body: count, or the
 * failing send's result (0 or negative). */
int HTTPTunnel_Post(RTMPSession *r, RTMPTunnelCommand command, const char *data, int count);
/* 0 parsed, -1 invalid, -2 incomplete (only without fill). */
int HTTPTunnel_ReadResponse(RTMPSession *r, bool fill);
/* Makes RTMP bytes of the tunnel's responses available in the receive
 * buffer, polling with "idle" when nothing is pending: the count ReadN may
 * take now (at most resp_len), or 0 after a failure (the session is then
 * closed unless the receive timed out). */
int HTTPTunnel_Fill(RTMPSession *r);

/* Messages and the chunk stream. */
bool RTMPMessage_Alloc(RTMPMessage *m, uint32_t size);
void RTMPMessage_Free(RTMPMessage *m);
bool RTMP_SendPacket(RTMPSession *r, RTMPMessage *m, bool queue);
bool RTMP_ReadPacket(RTMPSession *r, RTMPMessage *m);
/* A complete message: bytes_read reached a non-zero body_size. */
static inline bool RTMPMessage_IsComplete(const RTMPMessage *m)
{
	return m->body_size != 0 && m->bytes_read == m->body_size;
}

/* Commands. */
bool SendCmd_connect(RTMPSession *r);
bool SendCmd_createStream(RTMPSession *r);
bool SendCmd_deleteStream(RTMPSession *r, int32_t stream_id);
bool SendCmd_FCUnpublish(RTMPSession *r, int32_t stream_index);
bool SendCmd_releaseStream(RTMPSession *r, int32_t stream_index);
bool SendCmd_FCPublish(RTMPSession *r, int32_t stream_index);
/* publish on the message stream the slot's createStream returned. */
bool SendCmd_publish(RTMPSession *r, int32_t stream_index);
bool SendCmd_checkBW(RTMPSession *r);
/* Replies carry the server's own transaction id. */
bool SendCmd_checkBWResult(RTMPSession *r, double transaction);
bool SendCmd_pong(RTMPSession *r, double transaction);
bool SendUserControl(RTMPSession *r, int16_t type, uint32_t value);
/* Acknowledgement of bytes_in, as ReadN sends it. */
bool SendBytesReceived(RTMPSession *r);

/* Received messages: 0 consumed, 1 media or data, 2 a command that ended the
 * session. */
int RTMP_ClientPacket(RTMPSession *r, RTMPMessage *m);
int HandleInvoke(RTMPSession *r, const char *body, uint32_t length);
int HandleMetadata(RTMPSession *r, const char *body, uint32_t length);
void HandleCtrl(RTMPSession *r, const RTMPMessage *m);
void HandleChangeChunkSize(RTMPSession *r, const RTMPMessage *m);
void HandleServerBW(RTMPSession *r, const RTMPMessage *m);
void HandleClientBW(RTMPSession *r, const RTMPMessage *m);

/* The publishing session around the media. */
bool RTMP_AwaitStreamStart(RTMPSession *r);
void RTMP_CloseSession(RTMPSession *r);

/* One FLV tag (with its 4-byte trailer) as a message on the stream of slot
 * stream_index: input bytes consumed, 0 when too short or out of memory, -1
 * when sending failed. */
int RTMP_Write(RTMPSession *r, const char *data, int size, int stream_index);

#ifdef __cplusplus
}
#endif
