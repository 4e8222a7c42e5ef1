"""A small RTMP publishing client that drives the test server's branches.

It connects over TCP, TLS or the HTTP tunnel, runs the simple, digest or
encrypted handshake as a client (checking the server the way a strict
client does), sends commands and media, and reads the server's messages.
"""

import socket
import ssl
import struct
import time

from . import amf0, chunks, crypto
from .chunks import ChunkReader, ChunkWriter
from .transport import ConnectionClosed, SocketTransport

FLASH_PLAYER_VERSION = bytes([128, 0, 3, 2])
DIGEST_CLIENT_VERSION = bytes([9, 0, 124, 2])


class HandshakeFailed(Exception):
    pass


class ServerClosed(Exception):
    pass


# ---------------------------------------------------------------- tunnel

class TunnelClientTransport:
    """recv_exact/send over RTMPT requests on one kept-alive connection."""

    def __init__(self, sock, host_header, poll_pause=0.005, timeout=10.0):
        self._sock = sock
        self._host = host_header
        self._buf = bytearray()
        self._raw = bytearray()
        self._pause = poll_pause
        self._timeout = timeout
        self.client_id = None
        self.seq = 1
        self.requests = []
        self.polling = None
        self.closed = False

    def _read_raw(self):
        chunk = self._sock.recv(65536)
        if not chunk:
            raise ConnectionClosed("tunnel connection closed")
        self._raw += chunk

    def _response(self):
        while b"\r\n\r\n" not in self._raw:
            self._read_raw()
        end = self._raw.index(b"\r\n\r\n")
        head = bytes(self._raw[:end]).decode("latin-1").split("\r\n")
        del self._raw[:end + 4]
        status = head[0]
        length = 0
        for line in head[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        while len(self._raw) < length:
            self._read_raw()
        body = bytes(self._raw[:length])
        del self._raw[:length]
        if not status.startswith("HTTP/1.1 200 "):
            raise ConnectionClosed(f"tunnel answered {status!r}")
        return body

    def post(self, command, body):
        path = f"/{command}" + (f"/{self.client_id}" if self.client_id else "") + f"/{self.seq}"
        request = (f"POST {path} HTTP/1.1\r\nHost: {self._host}\r\nAccept: */*\r\n"
                   f"User-Agent: Shockwave Flash\r\nConnection: Keep-Alive\r\n"
                   f"Cache-Control: no-cache\r\nContent-type: application/x-fcs\r\n"
                   f"Content-length: {len(body)}\r\n\r\n").encode("latin-1")
        self.requests.append(f"POST {path} HTTP/1.1")
        self._sock.sendall(request + body)
        self.seq += 1
        return self._response()

    def open(self):
        body = self.post("open", b"\x00")
        self.client_id = body.rstrip(b"\n").decode("ascii")
        self.seq = 0
        return self.client_id

    def _take(self, body):
        if body:
            self.polling = body[0]
            self._buf += body[1:]

    def send(self, data):
        self._take(self.post("send", data))

    def recv_exact(self, n):
        deadline = time.monotonic() + self._timeout
        while len(self._buf) < n:
            if time.monotonic() > deadline:
                raise ConnectionClosed("no data through the tunnel in time")
            before = len(self._buf)
            self._take(self.post("idle", b"\x00"))
            if len(self._buf) == before:
                time.sleep(self._pause)
        data = bytes(self._buf[:n])
        del self._buf[:n]
        return data

    def close(self):
        if self.closed:
            return
        self.closed = True
        try:
            if self.client_id:
                self.post("close", b"\x00")
        except (OSError, ConnectionClosed):
            pass
        self._sock.close()


# ---------------------------------------------------------------- client

class HandshakeInfo:
    def __init__(self):
        self.s0 = None
        self.server_version = None
        self.server_scheme = None
        self.switched_scheme = False
        self.fell_back_to_simple = False
        self.s2_echoes_c1 = None
        self.rc4 = False


class PublishClient:
    def __init__(self, port, host="127.0.0.1", transport="tcp", timeout=10.0):
        """transport: "tcp", "tls", "rtmpt" or "rtmpts"."""
        self.host = host
        self.port = port
        sock = socket.create_connection((host, port), timeout=timeout)
        if transport in ("tls", "rtmpts"):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            sock = ctx.wrap_socket(sock, server_hostname=host)
        if transport in ("rtmpt", "rtmpts"):
            self.io = TunnelClientTransport(sock, f"{host}:{port}", timeout=timeout)
            self.io.open()
        else:
            self.io = SocketTransport(sock)
        self.rc4_send = None
        self.rc4_recv = None
        self.reader = ChunkReader(self._read)
        self.writer = ChunkWriter(self._write)
        self.txn = 0
        self.received = []
        self.handshake_info = None

    # ------------------------------------------------------------ bytes
    def _read(self, n):
        data = self.io.recv_exact(n)
        return self.rc4_recv.process(data) if self.rc4_recv else data

    def _write(self, data):
        self.io.send(self.rc4_send.process(data) if self.rc4_send else data)

    def send_raw(self, data):
        self._write(data)

    def close(self):
        self.io.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ------------------------------------------------------------ handshake
    def handshake(self, variant="simple", scheme=2, signature_keys=None):
        """variant: "simple" (C0 3, zero version), "digest" (C0 3, signed C1)
        or "encrypted" (C0 6, signed C1 with a DH public key). signature_keys
        serve a server that answers with type 8 or 9."""
        info = HandshakeInfo()
        c1 = crypto.random_block()
        c1[0:4] = struct.pack(">I", int(time.monotonic() * 1000) & 0xFFFFFFFF)
        c0 = 6 if variant == "encrypted" else 3
        keys = None
        if variant == "simple":
            c1[4:8] = bytes(4)
        else:
            c1[4:8] = FLASH_PLAYER_VERSION if variant == "encrypted" else DIGEST_CLIENT_VERSION
            if variant == "encrypted":
                keys = crypto.DHKeyPair()
                pos = crypto.dh_offset(c1, scheme)
                c1[pos:pos + crypto.DH_KEY_SIZE] = keys.public_bytes()
            crypto.sign_block(c1, scheme, crypto.CLIENT_KEY_TEXT)
        self._write(bytes([c0]) + bytes(c1))
        s0 = self._read(1)[0]
        s1 = bytearray(self._read(crypto.BLOCK_SIZE))
        info.s0 = s0
        info.server_version = tuple(s1[4:8])
        self.handshake_info = info

        if variant == "simple" or (s0 == 3 and s1[4] == 0):
            info.fell_back_to_simple = variant != "simple"
            self._write(bytes(s1))
            s2 = self._read(crypto.BLOCK_SIZE)
            info.s2_echoes_c1 = s2 == bytes(c1)
            return info

        server_scheme = scheme
        pos = crypto.digest_offset(s1, server_scheme)
        if not crypto.digest_is_valid(s1, pos, crypto.SERVER_KEY_TEXT):
            server_scheme = crypto.other_scheme(scheme)
            info.switched_scheme = True
            pos = crypto.digest_offset(s1, server_scheme)
            if not crypto.digest_is_valid(s1, pos, crypto.SERVER_KEY_TEXT):
                raise HandshakeFailed("could not verify the server digest")
        info.server_scheme = server_scheme
        server_digest = bytes(s1[pos:pos + crypto.DIGEST_SIZE])

        if keys is not None:
            dpos = crypto.dh_offset(s1, server_scheme)
            server_public = bytes(s1[dpos:dpos + crypto.DH_KEY_SIZE])
            secret = keys.shared_secret(int.from_bytes(server_public, "big"))
            send_key, recv_key = crypto.rc4_keys(secret, keys.public_bytes(), server_public)

        c2 = crypto.random_block()
        c2[-crypto.DIGEST_SIZE:] = crypto.response_signature(crypto.CLIENT_KEY, server_digest, c2,
                                                             s0, signature_keys)
        self._write(bytes(c2))
        s2 = self._read(crypto.BLOCK_SIZE)
        client_digest_pos = crypto.digest_offset(c1, scheme)
        client_digest = bytes(c1[client_digest_pos:client_digest_pos + crypto.DIGEST_SIZE])
        expected = crypto.response_signature(crypto.SERVER_KEY, client_digest, s2, s0,
                                              signature_keys)
        if expected != s2[-crypto.DIGEST_SIZE:]:
            raise HandshakeFailed("server signature in S2 is wrong")
        if keys is not None:
            self.rc4_send = crypto.RC4(send_key)
            self.rc4_recv = crypto.RC4(recv_key)
            self.rc4_send.skip(crypto.BLOCK_SIZE)
            self.rc4_recv.skip(crypto.BLOCK_SIZE)
            info.rc4 = True
        return info

    # ------------------------------------------------------------ messages
    def set_chunk_size(self, size):
        self.writer.write_message(2, chunks.SET_CHUNK_SIZE, struct.pack(">I", size))
        self.writer.chunk_size = size

    def command(self, name, *args, csid=3, stream_id=0, transaction=None, max_format=None):
        """Send a command with the next transaction id (or the one given)."""
        if transaction is None:
            self.txn += 1
            transaction = self.txn
        body = amf0.encode_all(name, float(transaction), *args)
        self.writer.write_message(csid, chunks.COMMAND, body, stream_id=stream_id,
                                  max_format=max_format)
        return transaction

    def read_message(self):
        try:
            msg = self.reader.read_message()
        except ConnectionClosed as exc:
            raise ServerClosed(str(exc)) from exc
        if msg.type == chunks.SET_CHUNK_SIZE:
            self.reader.set_chunk_size(struct.unpack(">I", msg.body[:4])[0])
        self.received.append(msg)
        return msg

    def read_command(self, names=None):
        """The next command message (name, values) whose name is in names."""
        while True:
            msg = self.read_message()
            if msg.type != chunks.COMMAND:
                continue
            values = amf0.decode_all(msg.body)
            if names is None or values[0] in names:
                return values[0], values[1:]

    def connect(self, app, tc_url=None, flash_ver="FMLE/3.0 (compatible; FMSc/1.0)",
                extra=None):
        """extra: more properties of the command object (e.g. enhanced
        RTMP's fourCcList and capsEx), after the usual ones."""
        obj = {"app": app, "type": "nonprivate", "flashVer": flash_ver}
        if tc_url:
            obj["swfUrl"] = tc_url
            obj["tcUrl"] = tc_url
        obj.update(extra or {})
        self.command("connect", obj, max_format=0)
        name, values = self.read_command(("_result", "_error"))
        return name, values

    def publish(self, stream_name):
        """releaseStream, FCPublish, createStream and publish; answers the
        message stream id and the onStatus info of the publish."""
        self.command("releaseStream", None, stream_name)
        self.command("FCPublish", None, stream_name)
        txn = self.command("createStream", None)
        while True:
            name, values = self.read_command(("_result", "_error"))
            if values[0] == txn:
                break
        stream_id = int(values[2])
        self.command("publish", None, stream_name, "live", csid=4, stream_id=stream_id,
                     max_format=0)
        while True:
            _, values = self.read_command(("onStatus",))
            if str(values[2].get("code", "")).startswith("NetStream.Publish."):
                return stream_id, values[2]

    def media(self, msg_type, timestamp, body, stream_id, csid=4, max_format=None):
        self.writer.write_message(csid, msg_type, body, timestamp=timestamp,
                                  stream_id=stream_id, max_format=max_format)

    def unpublish(self, stream_name, stream_id):
        self.command("FCUnpublish", None, stream_name)
        self.command("deleteStream", None, float(stream_id))
