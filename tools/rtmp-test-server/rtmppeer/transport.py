"""Byte streams under an RTMP connection: a socket (plain or TLS) or the
inside of an HTTP tunnel, both read with blocking exact reads."""

import socket
import threading


class ConnectionClosed(Exception):
    """The peer closed the stream (or it was shut down) before a read completed."""


class SocketTransport:
    def __init__(self, sock, initial=b""):
        self._sock = sock
        self._buf = bytearray(initial)
        self._lock = threading.Lock()
        self.closed = False

    def recv_exact(self, n):
        while len(self._buf) < n:
            try:
                chunk = self._sock.recv(max(65536, n - len(self._buf)))
            except socket.timeout as exc:
                raise ConnectionClosed("idle timeout") from exc
            except (OSError, ValueError) as exc:
                raise ConnectionClosed(str(exc)) from exc
            if not chunk:
                raise ConnectionClosed("peer closed the connection")
            self._buf += chunk
        data = bytes(self._buf[:n])
        del self._buf[:n]
        return data

    def send(self, data):
        if not data:
            return
        with self._lock:
            try:
                self._sock.sendall(data)
            except (OSError, ValueError) as exc:
                raise ConnectionClosed(str(exc)) from exc

    def finish(self, linger=2.0):
        """Close after the peer has read everything: send FIN, then read and
        discard until the peer closes too (or linger seconds pass), so that
        unread input does not turn the close into a reset that could destroy
        the last bytes sent."""
        if self.closed:
            return
        try:
            self._sock.shutdown(socket.SHUT_WR)
            self._sock.settimeout(linger)
            while self._sock.recv(65536):
                pass
        except (OSError, ValueError):
            pass
        self.close()

    def close(self):
        if self.closed:
            return
        self.closed = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()


class TunnelTransport:
    """The RTMP stream carried by HTTP requests.

    The HTTP side feeds request bodies in and takes what the connection wrote
    out; the connection's own thread reads with `recv_exact`. `wait_settled`
    lets the HTTP side answer a request only once the connection has dealt
    with everything fed so far, so replies go back in the same response.
    """

    def __init__(self):
        self._cond = threading.Condition()
        self._in = bytearray()
        self._out = bytearray()
        self._reader_waiting = False
        self._fresh = False
        self.closed = False

    # -- connection side
    def recv_exact(self, n):
        with self._cond:
            while len(self._in) < n:
                if self.closed:
                    raise ConnectionClosed("tunnel closed")
                self._reader_waiting = True
                self._fresh = False
                self._cond.notify_all()
                self._cond.wait()
            self._reader_waiting = False
            data = bytes(self._in[:n])
            del self._in[:n]
            return data

    def send(self, data):
        with self._cond:
            if self.closed:
                raise ConnectionClosed("tunnel closed")
            self._out += data

    def close(self):
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    # -- HTTP side
    def feed(self, data):
        with self._cond:
            if self.closed:
                return
            self._in += data
            self._fresh = True
            self._cond.notify_all()

    def wait_settled(self, timeout):
        """Wait until the connection waits for more input or has ended."""
        with self._cond:
            self._cond.wait_for(
                lambda: self.closed or (self._reader_waiting and not self._fresh),
                timeout)

    def take_output(self):
        with self._cond:
            data = bytes(self._out)
            self._out.clear()
            return data
