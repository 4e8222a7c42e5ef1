"""RTMP tunnelled through HTTP (RTMPT), server side.

The client opens a tunnel with POST /open/1 and gets its id as the response
body ("ID\\n"). Then POST /send/ID/SEQ carries RTMP bytes in, POST
/idle/ID/SEQ asks for what the server has to say, and POST /close/ID/SEQ
ends the tunnel. Every response after the open one starts with the polling
byte (a hint how long the client may wait before its next idle request)
followed by the server's pending RTMP bytes.

Fault switches for one response of each tunnel (fault_at: 0 is the answer
to the open request, 1 the first one after it, and so on): "bad-status"
(HTTP/1.1 500), "no-length", "zero-length", "negative-length",
"huge-length" (each then closes the HTTP connection); and "split", which
writes every response in pieces with pauses between them.

client_id fixes the id the open request is given (made unique with a
suffix while a tunnel with that id is still open).
"""

import secrets
import threading
import time

from .transport import TunnelTransport

MAX_HEADER_BYTES = 16 * 1024
MAX_BODY_BYTES = 16 * 1024 * 1024
POLL_DELAYS = (0x01, 0x03, 0x05, 0x09, 0x11, 0x21)
FAULTS = ("bad-status", "no-length", "zero-length", "negative-length", "huge-length", "split")
# How long a request may wait for the RTMP side to digest what it carried.
SETTLE_TIMEOUT = 10.0


class HttpError(Exception):
    pass


class HttpRequest:
    def __init__(self, method, path, version, headers, body, line):
        self.method = method
        self.path = path
        self.version = version
        self.headers = headers
        self.body = body
        self.line = line


class HttpReader:
    """Reads HTTP/1.x requests from a transport that has recv_exact and a
    way to read what is available (read_some)."""

    def __init__(self, read_some, initial=b""):
        self._read_some = read_some
        self._buf = bytearray(initial)

    def _fill(self):
        data = self._read_some()
        if not data:
            return False
        self._buf += data
        return True

    def _exact(self, n):
        while len(self._buf) < n:
            if not self._fill():
                raise HttpError("connection closed inside a request body")
        data = bytes(self._buf[:n])
        del self._buf[:n]
        return data

    def _line(self):
        while True:
            end = self._buf.find(b"\r\n")
            if end >= 0:
                line = bytes(self._buf[:end])
                del self._buf[:end + 2]
                return line
            if len(self._buf) > MAX_HEADER_BYTES:
                raise HttpError("header line too long")
            if not self._fill():
                raise HttpError("connection closed inside a request header")

    def read_request(self):
        """The next request, or None when the connection closed between requests."""
        while not self._buf:
            if not self._fill():
                return None
        line = self._line().decode("latin-1")
        parts = line.split(" ")
        if len(parts) != 3 or not parts[2].startswith("HTTP/"):
            raise HttpError(f"bad request line {line!r}")
        headers = {}
        total = len(line)
        while True:
            raw = self._line()
            total += len(raw) + 2
            if total > MAX_HEADER_BYTES:
                raise HttpError("request headers too large")
            if not raw:
                break
            name, sep, value = raw.decode("latin-1").partition(":")
            if not sep:
                raise HttpError(f"bad header line {raw!r}")
            headers[name.strip()] = value.strip()
        lower = {k.lower(): v for k, v in headers.items()}
        if "chunked" in lower.get("transfer-encoding", "").lower():
            body = self._chunked_body()
        else:
            try:
                length = int(lower.get("content-length", "0"))
            except ValueError as exc:
                raise HttpError("bad Content-Length") from exc
            if not 0 <= length <= MAX_BODY_BYTES:
                raise HttpError(f"refused body length {length}")
            body = self._exact(length)
        return HttpRequest(parts[0], parts[1], parts[2], headers, body, line)

    def _chunked_body(self):
        body = bytearray()
        while True:
            size_text = self._line().split(b";", 1)[0].strip()
            try:
                size = int(size_text, 16)
            except ValueError as exc:
                raise HttpError("bad chunk size") from exc
            if size < 0 or len(body) + size > MAX_BODY_BYTES:
                raise HttpError("chunked body too large")
            if size == 0:
                while self._line():
                    pass
                return bytes(body)
            body += self._exact(size)
            if self._exact(2) != b"\r\n":
                raise HttpError("chunk not followed by CRLF")


def http_response(body, status="200 OK", length=None, content_type="application/x-fcs"):
    """Response bytes. length overrides the Content-Length text ("" leaves
    the header out)."""
    if length is None:
        length = str(len(body))
    head = [f"HTTP/1.1 {status}", "Cache-Control: no-cache", "Connection: Keep-Alive",
            f"Content-Type: {content_type}"]
    if length != "":
        head.append(f"Content-Length: {length}")
    head.append("Server: FlashCom/3.5.7")
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


class TunnelSession:
    def __init__(self, client_id, transport):
        self.client_id = client_id
        self.transport = transport
        self.thread = None
        self.poll_index = 0
        self.last_seq = None
        self.ended = False
        self.responses = 0


class TunnelManager:
    """The tunnels of one server; requests arrive on any HTTP connection."""

    def __init__(self, recorder, start_session, fault=None, fault_at=1, client_id=None):
        if fault is not None and fault not in FAULTS:
            raise ValueError(f"unknown tunnel fault {fault!r}")
        self._recorder = recorder
        self._start_session = start_session
        self._fault = fault
        self._fault_at = fault_at
        self._fixed_id = client_id
        self._sessions = {}
        self._lock = threading.Lock()

    def close_all(self):
        with self._lock:
            sessions = list(self._sessions.values())
            self._sessions.clear()
        for s in sessions:
            s.transport.close()
        for s in sessions:
            if s.thread is not None:
                s.thread.join(5)

    def serve(self, reader, send, socket_id, stop_event, port=None):
        """Answer requests on one HTTP connection (to the server's port
        `port`) until it closes."""
        while not stop_event.is_set():
            request = reader.read_request()
            if request is None:
                return
            keep_open = self._answer(request, send, socket_id, port)
            if not keep_open:
                return

    def _answer(self, request, send, socket_id, port=None):
        segments = [s for s in request.path.split("/") if s]
        command = segments[0] if segments else ""
        client_id = segments[1] if len(segments) > 2 else None
        seq = segments[-1] if len(segments) >= 2 else None
        self._recorder.event("tunnel", socket=socket_id, line=request.line,
                             command=command, client_id=client_id, seq=seq,
                             headers=request.headers, body_size=len(request.body))
        if request.method != "POST" or command not in ("open", "send", "idle", "close"):
            send(http_response(b"", "404 Not Found", content_type="text/plain"))
            return True
        if command == "open":
            return self._open(send, port)
        with self._lock:
            session = self._sessions.get(client_id)
        if session is None:
            send(http_response(b"", "404 Not Found", content_type="text/plain"))
            return True
        self._check_sequence(session, seq)
        if command == "close":
            with self._lock:
                self._sessions.pop(client_id, None)
            session.transport.close()
            send(http_response(b"\x00"))
            return True
        if command == "send":
            session.transport.feed(request.body)
        session.transport.wait_settled(SETTLE_TIMEOUT)
        data = session.transport.take_output()
        if not data and session.transport.closed:
            # The RTMP side has ended and everything it said was delivered.
            with self._lock:
                self._sessions.pop(client_id, None)
            send(http_response(b"", "404 Not Found", content_type="text/plain"))
            return False
        if not data and command == "idle" and not session.transport.closed:
            time.sleep(0.01)  # an empty poll: keep an eager client from spinning
        if data:
            session.poll_index = 0
        else:
            session.poll_index = min(session.poll_index + 1, len(POLL_DELAYS) - 1)
        body = bytes([POLL_DELAYS[session.poll_index]]) + data
        return self._respond(session, send, body)

    def _respond(self, session, send, body):
        """Send one response of a tunnel, faulty where asked; answers whether
        the HTTP connection stays open."""
        index = session.responses
        session.responses += 1
        if index == self._fault_at and self._fault and self._fault != "split":
            send(self._faulty_response(body))
            return False
        self._send_response(send, http_response(body))
        return True

    def _faulty_response(self, body):
        return {
            "bad-status": lambda: http_response(body, "500 Internal Server Error"),
            "no-length": lambda: http_response(body, length=""),
            "zero-length": lambda: http_response(body, length="0"),
            "negative-length": lambda: http_response(body, length="-5"),
            "huge-length": lambda: http_response(body, length="4294967296"),
        }[self._fault]()

    def _send_response(self, send, data):
        if self._fault != "split":
            send(data)
            return
        head_end = data.find(b"\r\n\r\n") + 4
        for piece in (data[:head_end // 2], data[head_end // 2:head_end + 1], data[head_end + 1:]):
            if piece:
                send(piece)
                time.sleep(0.05)

    def _check_sequence(self, session, seq):
        try:
            value = int(seq)
        except (TypeError, ValueError):
            self._recorder.event("anomaly", what="tunnel request without a sequence number",
                                 client_id=session.client_id)
            return
        if session.last_seq is not None and value != session.last_seq + 1:
            self._recorder.event("anomaly", what="tunnel sequence gap",
                                 client_id=session.client_id,
                                 expected=session.last_seq + 1, got=value)
        session.last_seq = value

    def _open(self, send, port=None):
        transport = TunnelTransport()
        with self._lock:
            client_id = self._fixed_id or secrets.token_hex(5)
            suffix = 1
            while client_id in self._sessions:
                suffix += 1
                client_id = f"{self._fixed_id or 'id'}{suffix}"
            session = TunnelSession(client_id, transport)
            self._sessions[client_id] = session
        session.thread = self._start_session(transport, client_id, port)
        return self._respond(session, send, f"{client_id}\n".encode("ascii"))
