"""The test server: one listener (plain TCP or TLS) that serves raw RTMP and
RTMP tunnelled through HTTP, told apart by the first byte a client sends."""

import socket
import socketserver
import ssl
import threading
from dataclasses import dataclass, field
from typing import Optional

from . import auth as auth_mod
from . import handshake, tunnel
from .recorder import Recorder
from .session import ServerSession
from .sigtransform import SignatureKeys
from .transport import SocketTransport

RTMP_FIRST_BYTES = (3, 6, 8, 9)
TRANSPORTS = ("auto", "rtmp", "rtmpt")


@dataclass
class ServerConfig:
    host: str = "127.0.0.1"
    port: int = 0
    tls_cert: Optional[str] = None
    tls_key: Optional[str] = None
    # "auto" tells raw RTMP from HTTP by the first byte; the others insist.
    transport: str = "auto"
    record_dir: Optional[str] = None
    handshake_fault: Optional[str] = None
    # 8 or 9: answer encrypted handshakes with that type and transformed
    # signatures, keys from signature_keys.
    signature_type: Optional[int] = None
    signature_keys: Optional[SignatureKeys] = None
    auth: Optional[str] = None
    users: dict = field(default_factory=dict)
    auth_fault: Optional[str] = None
    tunnel_fault: Optional[str] = None
    # Which response of a tunnel is faulty: 0 the open one, 1 the next...
    tunnel_fault_at: int = 1
    # A fixed id for the tunnels the server opens (else random).
    tunnel_client_id: Optional[str] = None
    # Set Chunk Size the server announces after connect (None: keep 128).
    chunk_size: Optional[int] = None
    window_ack_size: int = 2500000
    peer_bandwidth: int = 2500000
    # A Ping (user control 6) with this value after a successful connect.
    ping: Optional[int] = None
    publish_status: str = "NetStream.Publish.Start"
    # An onStatus with this code sent before the answer to publish.
    extra_status: Optional[str] = None
    # An audio message sent before the answer to publish.
    media_before_start: bool = False
    # Commands the server sends on its own: each [name, transaction, args...]
    # (JSON values; objects become AMF objects). After a successful connect
    # on message stream 0, after the answer to publish on the stream's id.
    after_connect: list = field(default_factory=list)
    after_publish: list = field(default_factory=list)
    continuation_extended_ts: bool = True
    # Seconds a connection may stay silent before it is dropped.
    idle_timeout: float = 60.0
    # Enhanced RTMP: to a connect that offers any of fourCcList, the info
    # maps or capsEx, answer with the server's own in the properties of
    # _result (False: answer as nginx and node-media-server do, without).
    enhanced_answer: bool = True
    # The capsEx answered: Reconnect 1 | Multitrack 2 by default.
    caps_ex: int = 3
    # A second port the server also listens on (0: a free one).
    second_port: Optional[int] = None
    # Seconds after a publish on the first port at which the server asks the
    # client to reconnect (onStatus NetConnection.Connect.ReconnectRequest),
    # with this tcUrl: "{host}", "{second_port}" and "{app}" are filled in;
    # "" sends no tcUrl (reconnect to the same URL).
    reconnect_request_after: Optional[float] = None
    reconnect_tcurl: str = "rtmp://{host}:{second_port}/{app}"

    def validate(self):
        if self.transport not in TRANSPORTS:
            raise ValueError(f"transport is one of {TRANSPORTS}")
        if self.handshake_fault is not None and self.handshake_fault not in handshake.FAULTS:
            raise ValueError(f"handshake fault is one of {handshake.FAULTS}")
        if self.signature_type not in (None, 8, 9):
            raise ValueError("signature type is 8 or 9")
        if self.signature_type and self.signature_keys is None:
            raise ValueError("a signature type needs signature keys")
        if self.auth is not None and self.auth not in auth_mod.SCHEMES:
            raise ValueError(f"auth is one of {auth_mod.SCHEMES}")
        if self.auth_fault is not None and self.auth_fault not in auth_mod.FAULTS:
            raise ValueError(f"auth fault is one of {auth_mod.FAULTS}")
        if self.tunnel_fault is not None and self.tunnel_fault not in tunnel.FAULTS:
            raise ValueError(f"tunnel fault is one of {tunnel.FAULTS}")
        if self.tunnel_fault_at < 0:
            raise ValueError("tunnel fault position is 0 or more")
        if self.tunnel_client_id is not None and (
                not self.tunnel_client_id or not all(
                    c.isascii() and (c.isalnum() or c in "-_.~") for c in self.tunnel_client_id)):
            raise ValueError("a tunnel client id is letters, digits and -_.~")
        if (self.tls_cert is None) != (self.tls_key is None):
            raise ValueError("TLS needs both a certificate and a key")
        if self.chunk_size is not None and not 1 <= self.chunk_size <= 0x7FFFFFFF:
            raise ValueError("chunk size is 1 to 2^31-1")
        for entry in list(self.after_connect) + list(self.after_publish):
            if (not isinstance(entry, (list, tuple)) or len(entry) < 2
                    or not isinstance(entry[0], str)
                    or not isinstance(entry[1], (int, float)) or isinstance(entry[1], bool)):
                raise ValueError("a scripted command is [name, transaction, args...]")


class _Listener(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = False
    block_on_close = True

    def __init__(self, address, owner):
        self.owner = owner
        super().__init__(address, _Handler)


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.server.owner._serve_socket(self.request, self.client_address,
                                        self.server.server_address[1])


class RTMPTestServer:
    """Start with start() (or use as a context manager); port is then the
    bound port; recorder holds what happened."""

    def __init__(self, config=None, **overrides):
        config = config or ServerConfig()
        for key, value in overrides.items():
            if not hasattr(config, key):
                raise TypeError(f"unknown server option {key!r}")
            setattr(config, key, value)
        config.validate()
        self.config = config
        self.recorder = Recorder(config.record_dir)
        self._auth = (auth_mod.PublisherAuth(config.auth, config.users, config.auth_fault)
                      if config.auth else None)
        self._tls = None
        if config.tls_cert:
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(config.tls_cert, config.tls_key)
        self._tunnels = tunnel.TunnelManager(self.recorder, self._start_tunnel_session,
                                             config.tunnel_fault, config.tunnel_fault_at,
                                             config.tunnel_client_id)
        self._ids = 0
        self._lock = threading.Lock()
        self._sockets = set()
        self._stop = threading.Event()
        self._listener = None
        self._thread = None
        self._second = None
        self._second_thread = None
        self.port = None
        self.second_port = None

    # ------------------------------------------------------------ life cycle
    def start(self):
        self._listener = _Listener((self.config.host, self.config.port), self)
        self.port = self._listener.server_address[1]
        self._thread = threading.Thread(target=self._listener.serve_forever,
                                        kwargs={"poll_interval": 0.1},
                                        name="rtmp-test-server", daemon=True)
        self._thread.start()
        if self.config.second_port is not None:
            self._second = _Listener((self.config.host, self.config.second_port), self)
            self.second_port = self._second.server_address[1]
            self._second_thread = threading.Thread(target=self._second.serve_forever,
                                                   kwargs={"poll_interval": 0.1},
                                                   name="rtmp-test-server-2", daemon=True)
            self._second_thread.start()
        self.recorder.event("listening", host=self.config.host, port=self.port,
                            second_port=self.second_port, tls=self._tls is not None)
        return self

    def stop(self):
        if self._listener is None:
            return
        self._stop.set()
        self._listener.shutdown()
        if self._second is not None:
            self._second.shutdown()
        with self._lock:
            live = list(self._sockets)
        for sock in live:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._tunnels.close_all()
        self._listener.server_close()
        self._thread.join(5)
        if self._second is not None:
            self._second.server_close()
            self._second_thread.join(5)
            self._second = None
        self._listener = None
        self.recorder.event("stopped")
        self.recorder.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url_host(self):
        return f"{self.config.host}:{self.port}"

    # ------------------------------------------------------------ connections
    def _new_id(self):
        with self._lock:
            self._ids += 1
            return self._ids

    def _serve_socket(self, sock, address, port=None):
        sock_id = self._new_id()
        sock.settimeout(self.config.idle_timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._lock:
            self._sockets.add(sock)
        try:
            if self._tls is not None:
                raw = sock
                try:
                    sock = self._tls.wrap_socket(raw, server_side=True)
                except (OSError, ssl.SSLError) as exc:
                    self.recorder.event("tls_error", socket=sock_id, message=str(exc))
                    return
                with self._lock:
                    self._sockets.discard(raw)
                    self._sockets.add(sock)
            try:
                first = sock.recv(1)
            except OSError:
                first = b""
            if not first:
                self.recorder.event("accept", socket=sock_id, peer=list(address),
                                    tls=self._tls is not None, kind="empty")
                return
            kind = self._classify(first[0])
            self.recorder.event("accept", socket=sock_id, peer=list(address),
                                tls=self._tls is not None, kind=kind)
            if kind == "rtmp":
                self._serve_rtmp(sock, first, sock_id, port)
            else:
                self._serve_http(sock, first, sock_id)
        finally:
            with self._lock:
                self._sockets.discard(sock)
            try:
                sock.close()
            except OSError:
                pass

    def _classify(self, first):
        if self.config.transport == "rtmp":
            return "rtmp"
        if self.config.transport == "rtmpt":
            return "http"
        return "rtmp" if first in RTMP_FIRST_BYTES else "http"

    def _transport_name(self, tunnelled):
        name = "rtmpt" if tunnelled else "rtmp"
        return name + ("s" if self._tls is not None else "")

    def _serve_rtmp(self, sock, first, sock_id, port=None):
        transport = SocketTransport(sock, first)
        session = ServerSession(transport, self.config, self.recorder, sock_id,
                                self._transport_name(False), self._auth)
        session.local_port = port
        # Only connections to the first port are asked to move.
        session.second_port = self.second_port
        session.may_ask_reconnect = port == self.port
        try:
            session.run()
        finally:
            transport.finish()

    def _serve_http(self, sock, first, sock_id):
        def read_some():
            try:
                return sock.recv(65536)
            except OSError:
                return b""

        def send(data):
            sock.sendall(data)

        reader = tunnel.HttpReader(read_some, first)
        try:
            self._tunnels.serve(reader, send, sock_id, self._stop)
        except tunnel.HttpError as exc:
            self.recorder.event("http_error", socket=sock_id, message=str(exc))
        except OSError:
            pass

    def _start_tunnel_session(self, transport, client_id):
        conn_id = self._new_id()
        self.recorder.event("tunnel_open", connection=conn_id, client_id=client_id)

        def run():
            try:
                ServerSession(transport, self.config, self.recorder, conn_id,
                              self._transport_name(True), self._auth).run()
            finally:
                transport.close()

        thread = threading.Thread(target=run, name=f"rtmpt-{client_id}", daemon=True)
        thread.start()
        return thread
