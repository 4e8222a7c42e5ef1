"""One RTMP connection on the server side: handshake, chunk stream, the
commands of a publishing client and the recording of what it publishes."""

import struct
import time

from . import amf0, chunks, handshake
from .auth import split_app
from .chunks import ChunkReader, ChunkWriter, Message
from .transport import ConnectionClosed

# Chunk streams the server answers on.
CS_CONTROL = 2
CS_COMMAND = 3
CS_STREAM = 5

# User control events.
UC_STREAM_BEGIN = 0
UC_STREAM_EOF = 1
UC_PING_REQUEST = 6
UC_PING_RESPONSE = 7

STATUS_ERROR_CODES = (
    "NetStream.Failed", "NetStream.Play.Failed", "NetStream.Play.StreamNotFound",
    "NetConnection.Connect.InvalidApp", "NetStream.Publish.Rejected",
    "NetStream.Publish.Denied", "NetStream.Publish.BadName",
)


# What an enhanced RTMP client may offer in connect.
ENHANCED_CONNECT_KEYS = ("fourCcList", "videoFourCcInfoMap", "audioFourCcInfoMap", "capsEx")
# Info map flags.
CAN_DECODE = 1
CAN_ENCODE = 2
CAN_FORWARD = 4


def enhanced_answer(caps_ex):
    """The server's own codecs and capabilities for connect's _result: it
    records (forwards) what it is sent."""
    return {
        "fourCcList": ["hvc1", "avc1", "av01"],
        "videoFourCcInfoMap": {"hvc1": float(CAN_FORWARD), "avc1": float(CAN_FORWARD),
                               "av01": float(CAN_FORWARD)},
        "audioFourCcInfoMap": {"mp4a": float(CAN_FORWARD), ".mp3": float(CAN_FORWARD)},
        "capsEx": float(caps_ex),
    }


class ProtocolError(Exception):
    pass


class ServerSession:
    def __init__(self, transport, config, recorder, conn_id, transport_name, auth=None):
        self.transport = transport
        self.config = config
        self.recorder = recorder
        self.conn_id = conn_id
        self.transport_name = transport_name
        self.auth = auth
        self.rc4_send = None
        self.rc4_recv = None
        self.bytes_in = 0
        self._acked = 0
        self._client_window = None
        self._connected = False
        self._next_stream_id = 1
        self._created = set()
        self._published = {}  # message stream id -> stream name
        self._end = False
        self.reader = None
        self.writer = None
        self.local_port = None
        self.second_port = None
        self.may_ask_reconnect = False
        self._app = ""
        self._reconnect_due = None  # monotonic time of the reconnect request

    # ------------------------------------------------------------ bytes
    def _read(self, n):
        data = self.transport.recv_exact(n)
        self.bytes_in += n
        if self.rc4_recv is not None:
            data = self.rc4_recv.process(data)
        return data

    def _write(self, data):
        if self.rc4_send is not None:
            data = self.rc4_send.process(data)
        self.transport.send(data)

    def _event(self, kind, **fields):
        return self.recorder.event(kind, connection=self.conn_id, **fields)

    # ------------------------------------------------------------ main loop
    def run(self):
        """Serve the connection until the peer leaves or the server ends it."""
        reason = "closed"
        try:
            self._handshake()
            self.reader = ChunkReader(self._read, self.config.continuation_extended_ts)
            self.reader.on_implied_delta = lambda csid, delta: self._event(
                "anomaly", what="format-3 header implies a timestamp delta",
                chunk_stream=csid, delta=delta)
            self.writer = ChunkWriter(self._write, compress=False)
            while not self._end:
                msg = self.reader.read_message()
                self._dispatch(msg)
                self._maybe_ack()
                self._maybe_ask_reconnect()
            reason = "closed by server"
        except ConnectionClosed as exc:
            reason = f"closed: {exc}"
        except (handshake.HandshakeError, chunks.ChunkError, amf0.AMFError, ProtocolError) as exc:
            reason = f"protocol error: {exc}"
            self._event("error", message=str(exc))
        finally:
            for sid, name in sorted(self._published.items()):
                self._event("unpublish", stream_id=sid, name=name, reason="connection ended")
            self._published.clear()
            self._event("disconnect", reason=reason, bytes_in=self.bytes_in)

    def _handshake(self):
        result = handshake.server_handshake(
            self._read, self._write, fault=self.config.handshake_fault,
            signature_type=self.config.signature_type,
            signature_keys=self.config.signature_keys)
        self._event("handshake", transport=self.transport_name, **result.as_event())
        self.rc4_send = result.rc4_send
        self.rc4_recv = result.rc4_recv

    def _maybe_ack(self):
        window = self._client_window or self.config.window_ack_size
        if window and self.bytes_in - self._acked >= window:
            self._acked = self.bytes_in
            self._send_control(chunks.ACKNOWLEDGEMENT, struct.pack(">I", self.bytes_in & 0xFFFFFFFF))

    def _maybe_ask_reconnect(self):
        """Once due, the request to reconnect: onStatus on the connection's
        stream 0, with the tcUrl the configuration names."""
        if self._reconnect_due is None or time.monotonic() < self._reconnect_due:
            return
        self._reconnect_due = None
        cfg = self.config
        info = {"level": "status", "code": "NetConnection.Connect.ReconnectRequest",
                "description": "The server asks the client to reconnect."}
        tc_url = cfg.reconnect_tcurl.format(host=cfg.host, second_port=self.second_port,
                                            app=self._app)
        if tc_url:
            info["tcUrl"] = tc_url
        self._event("reconnect_request", tcUrl=tc_url or None)
        self.send_command("onStatus", 0, None, info)

    # ------------------------------------------------------------ sending
    def _send_control(self, msg_type, body):
        self.writer.write_message(CS_CONTROL, msg_type, body)

    def _send_user_control(self, event_type, value):
        self._send_control(chunks.USER_CONTROL, struct.pack(">HI", event_type, value))

    def send_command(self, name, transaction, *args, stream_id=0, chunk_stream=CS_COMMAND):
        body = amf0.encode_all(name, transaction, *args)
        self.writer.write_message(chunk_stream, chunks.COMMAND, body, stream_id=stream_id)

    def _send_status(self, stream_id, code, description, level=None, **extra):
        info = {"level": level or ("error" if code in STATUS_ERROR_CODES else "status"),
                "code": code, "description": description}
        info.update(extra)
        self.send_command("onStatus", 0, None, info, stream_id=stream_id, chunk_stream=CS_STREAM)

    # ------------------------------------------------------------ dispatch
    def _dispatch(self, msg):
        t = msg.type
        if t == chunks.SET_CHUNK_SIZE:
            size = struct.unpack(">I", msg.body[:4])[0] & 0x7FFFFFFF if len(msg.body) >= 4 else 0
            self._event("control", what="set chunk size", value=size)
            self.reader.set_chunk_size(size)
        elif t == chunks.ACKNOWLEDGEMENT:
            self._event("control", what="acknowledgement", value=_u32(msg.body))
        elif t == chunks.WINDOW_ACK_SIZE:
            self._client_window = _u32(msg.body)
            self._event("control", what="window acknowledgement size", value=self._client_window)
        elif t == chunks.SET_PEER_BANDWIDTH:
            self._event("control", what="set peer bandwidth", value=_u32(msg.body),
                        limit_type=msg.body[4] if len(msg.body) > 4 else None)
        elif t == chunks.ABORT:
            self._event("control", what="abort", value=_u32(msg.body))
        elif t == chunks.USER_CONTROL:
            event_type = struct.unpack(">H", msg.body[:2])[0] if len(msg.body) >= 2 else None
            self._event("user_control", type=event_type,
                        value=_u32(msg.body[2:]) if len(msg.body) >= 6 else None,
                        size=len(msg.body))
        elif t in chunks.MEDIA_TYPES:
            self._media(msg)
        elif t == chunks.AGGREGATE:
            self._aggregate(msg)
        elif t == chunks.COMMAND:
            self._command(msg, msg.body)
        elif t == chunks.COMMAND_AMF3:
            self._command(msg, msg.body[1:])
        else:
            self._event("message", type=t, size=len(msg.body), chunk_stream=msg.chunk_stream)

    def _media(self, msg):
        name = self._published.get(msg.stream_id)
        if name is None:
            self._event("stray_media", type=msg.type, stream_id=msg.stream_id,
                        timestamp=msg.timestamp, size=len(msg.body))
            return
        self.recorder.media(name, self.conn_id, msg)

    def _aggregate(self, msg):
        body = msg.body
        pos = 0
        base = None
        count = 0
        while pos + 11 <= len(body):
            tag_type = body[pos]
            size = int.from_bytes(body[pos + 1:pos + 4], "big")
            ts = int.from_bytes(body[pos + 4:pos + 7], "big") | (body[pos + 7] << 24)
            if pos + 11 + size + 4 > len(body):
                self._event("anomaly", what="aggregate tag overruns the message")
                break
            if base is None:
                base = ts
            sub = Message(msg.chunk_stream, (msg.timestamp + ts - base) & 0xFFFFFFFF, tag_type,
                          msg.stream_id, body[pos + 11:pos + 11 + size])
            if tag_type in chunks.MEDIA_TYPES:
                self._media(sub)
            count += 1
            pos += 11 + size + 4
        self._event("aggregate", stream_id=msg.stream_id, tags=count)

    # ------------------------------------------------------------ commands
    def _command(self, msg, body):
        values = amf0.decode_all(body)
        if not values or not isinstance(values[0], str):
            raise ProtocolError("command without a name")
        name = values[0]
        transaction = values[1] if len(values) > 1 and isinstance(values[1], float) else None
        args = values[2:]
        entry = {"name": name, "transaction": amf0.to_json(transaction),
                 "args": [amf0.to_json(a) for a in args],
                 "stream_id": msg.stream_id, "chunk_stream": msg.chunk_stream,
                 "timestamp": msg.timestamp, "header_format": msg.header_format,
                 "amf3": msg.type == chunks.COMMAND_AMF3}
        if name == "connect":
            obj = args[0] if args and isinstance(args[0], dict) else {}
            app = obj.get("app") if isinstance(obj.get("app"), str) else ""
            entry["connect"] = {k: amf0.to_json(v) for k, v in obj.items()}
            entry["app"] = app
            entry["app_query"] = split_app(app)[1]
            tc_url = obj.get("tcUrl") if isinstance(obj.get("tcUrl"), str) else ""
            entry["tcUrl"] = tc_url
            entry["tcUrl_query"] = split_app(tc_url)[1]
            entry["flashVer"] = obj.get("flashVer")
        elif len(args) > 1 and isinstance(args[1], str):
            entry["stream_name"] = args[1]
        self._event("command", **entry)

        handler = getattr(self, "_cmd_" + name, None)
        if handler is not None:
            handler(transaction, args, msg)
        elif transaction:
            self.send_command("_error", transaction, None, {
                "level": "error", "code": "NetConnection.Call.Failed",
                "description": f"Method not found ({name})."})

    def _cmd_connect(self, txn, args, msg):
        if self._connected:
            self._event("anomaly", what="second connect on one connection")
        obj = args[0] if args and isinstance(args[0], dict) else {}
        app = obj.get("app") if isinstance(obj.get("app"), str) else ""
        if self.auth is not None:
            decision = self.auth.check(app)
            self._event("auth", scheme=self.auth.scheme, step=decision.step,
                        user=decision.user, app=app, description=decision.description,
                        **decision.detail)
            if not decision.accepted:
                self.send_command("_error", txn, None, {
                    "level": "error", "code": "NetConnection.Connect.Rejected",
                    "description": decision.description})
                self._end = True
                return
        self._connected = True
        self._app = app
        cfg = self.config
        self._send_control(chunks.WINDOW_ACK_SIZE, struct.pack(">I", cfg.window_ack_size))
        self._send_control(chunks.SET_PEER_BANDWIDTH, struct.pack(">IB", cfg.peer_bandwidth, 2))
        if cfg.chunk_size:
            self._send_control(chunks.SET_CHUNK_SIZE, struct.pack(">I", cfg.chunk_size))
            self.writer.chunk_size = cfg.chunk_size
        properties = {"fmsVer": "FMS/3,5,7,7009", "capabilities": 31.0, "mode": 1.0}
        if cfg.enhanced_answer and any(k in obj for k in ENHANCED_CONNECT_KEYS):
            properties.update(enhanced_answer(cfg.caps_ex))
        self.send_command("_result", txn, properties,
                          {"level": "status", "code": "NetConnection.Connect.Success",
                           "description": "Connection succeeded.", "objectEncoding": 0.0})
        if cfg.ping is not None:
            self._send_user_control(UC_PING_REQUEST, cfg.ping)
        self._send_scripted(cfg.after_connect, 0, CS_COMMAND)

    def _send_scripted(self, entries, stream_id, chunk_stream):
        for name, transaction, *args in entries:
            self._event("scripted", name=name, transaction=transaction, stream_id=stream_id)
            self.send_command(name, float(transaction), *args, stream_id=stream_id,
                              chunk_stream=chunk_stream)

    def _cmd_releaseStream(self, txn, args, msg):
        if txn:
            self.send_command("_result", txn, None, amf0.UNDEFINED)

    def _cmd_FCPublish(self, txn, args, msg):
        name = args[1] if len(args) > 1 and isinstance(args[1], str) else ""
        self.send_command("onFCPublish", 0, None,
                          {"code": "NetStream.Publish.Start", "description": name})

    def _cmd_createStream(self, txn, args, msg):
        sid = self._next_stream_id
        self._next_stream_id += 1
        self._created.add(sid)
        self.send_command("_result", txn, None, float(sid))

    def _cmd_publish(self, txn, args, msg):
        sid = msg.stream_id
        name = args[1] if len(args) > 1 and isinstance(args[1], str) else ""
        kind = args[2] if len(args) > 2 and isinstance(args[2], str) else None
        base, query = split_app(name)
        if sid not in self._created:
            self._event("anomaly", what="publish on a stream id that was not created",
                        stream_id=sid)
        cfg = self.config
        code = cfg.publish_status
        accepted = code == "NetStream.Publish.Start"
        if accepted:
            self._published[sid] = name
            if (cfg.reconnect_request_after is not None and self.may_ask_reconnect
                    and self._reconnect_due is None):
                self._reconnect_due = time.monotonic() + cfg.reconnect_request_after
        self._event("publish", name=name, base_name=base, query=query, type=kind,
                    stream_id=sid, transaction=amf0.to_json(txn), status=code)
        self._send_user_control(UC_STREAM_BEGIN, sid)
        if cfg.media_before_start:
            self.writer.write_message(CS_STREAM, chunks.AUDIO, b"\xaf\x01\x00\x00", stream_id=sid)
        if cfg.extra_status:
            self._send_status(sid, cfg.extra_status, "Extra status sent before the answer.")
        if accepted:
            self._send_status(sid, code, f"{name} is now published.", details=name)
        else:
            self._send_status(sid, code, f"Publishing {name} refused.")
        self._send_scripted(cfg.after_publish, sid, CS_STREAM)

    def _unpublish(self, sid, why):
        name = self._published.pop(sid, None)
        if name is not None:
            self._event("unpublish", stream_id=sid, name=name, reason=why)

    def _cmd_FCUnpublish(self, txn, args, msg):
        name = args[1] if len(args) > 1 and isinstance(args[1], str) else ""
        self.send_command("onFCUnpublish", 0, None,
                          {"code": "NetStream.Unpublish.Success", "description": name})

    def _cmd_deleteStream(self, txn, args, msg):
        sid = int(args[1]) if len(args) > 1 and isinstance(args[1], float) else None
        if sid is not None:
            self._unpublish(sid, "deleteStream")
            self._created.discard(sid)

    def _cmd_closeStream(self, txn, args, msg):
        self._unpublish(msg.stream_id, "closeStream")


def _u32(body):
    return struct.unpack(">I", body[:4])[0] if len(body) >= 4 else None
