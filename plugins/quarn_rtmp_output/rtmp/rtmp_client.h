/*
 * The RTMP client's operations on a session: the connection and its byte
 * primitives, the handshake, the chunk stream, the command exchange and the
 * writing of FLV tags. Every operation takes the session first and answers
 * true/false or a count; connection failures leave their code in the
 * session's last_error_code.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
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

/* Byte primitives between the RTMP layers and the transport stack (see
 * rtmp_stack.h). A failure marks the link lost (link_lost) and is left for
 * the owner of the session to act on: nothing here closes the session. */
int RTMPSockBuf_Fill(RTMPSession *r);
int ReadN(RTMPSession *r, char *dest, int n);
bool WriteN(RTMPSession *r, const char *data, int n);

/* The outgoing messages: RTMP_SendPacket lists a message's chunk headers and
 * the slices of its body as pieces (RTMP_OutPieces: room for count, kept by
 * the session) and writes them in one gathered send through the stack
 * (RTMP_OutWritePieces, which advances the pieces past what it sent).
 * Between RTMP_HoldOutput and RTMP_FlushOutput, messages gather in the out
 * buffer instead and leave together in one write: the commands that wait
 * for no answer go out back to back. */
RTMPIoVec *RTMP_OutPieces(RTMPSession *r, int count);
bool RTMP_OutWritePieces(RTMPSession *r, RTMPIoVec *pieces, int count);
bool RTMP_OutReserve(RTMPSession *r, size_t extra);
bool RTMP_OutAppend(RTMPSession *r, const char *data, size_t n);
bool RTMP_OutCommit(RTMPSession *r);
void RTMP_HoldOutput(RTMPSession *r);
bool RTMP_FlushOutput(RTMPSession *r);
/* Sends what is held now; the hold goes on for what follows. */
bool RTMP_OutSendHeld(RTMPSession *r);
void RTMP_OutRelease(RTMPSession *r);

/* TLS over the connected socket: one blocking handshake on the session's
 * shared configuration, verification required. */
bool RTMP_TLS_Connect(RTMPSession *r);
void RTMP_TLS_Close(RTMPSockBuf *sb);

/* Handshake: the simple form, or the signed one with the key exchange for
 * encrypted sessions, run whole (a connection runs it in steps around its
 * first commands: rtmp_handshake.h). */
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
/* Sends the request header and all count bytes of the body, in one write,
 * through the layers under the tunnel: count, or the failing send's result
 * (0 or negative; the failure's code is then in last_error_code). */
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
/* As RTMP_SendPacket, with the body given as count pieces (body_size bytes
 * in all) that are read in place, not copied; m->body is not read. */
bool RTMP_SendMessagePieces(RTMPSession *r, RTMPMessage *m, const RTMPIoVec *body, int count,
			    bool queue);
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
/* releaseStream for every stream not prepared yet on this connection,
 * FCPublish for each, then one createStream per stream, in one write: none
 * waits for an answer. */
bool RTMP_PrepareStreams(RTMPSession *r);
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
/* One FLV tag as a message on the stream of slot stream_index, given as its
 * type, time and the count pieces of its body (at most RTMP_TAG_PIECES_MAX,
 * read in place): the bytes on the wire are those RTMP_Write sends for the
 * whole tag. Not to be called while RTMP_Write holds part of a tag. 0, or -1
 * when the tag is refused or sending failed. */
#define RTMP_TAG_PIECES_MAX 8
int RTMP_WriteTagPieces(RTMPSession *r, uint8_t type, uint32_t timestamp, const RTMPIoVec *body,
			int count, int stream_index);

#ifdef __cplusplus
}
#endif
