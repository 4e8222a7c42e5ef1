"""The RTMP chunk stream: messages split into chunks with compressed headers.

ChunkReader rebuilds messages from chunks read with a blocking read(n);
ChunkWriter turns messages into chunks. Both keep the per-chunk-stream state
the header compression relies on.
"""

import struct

MAX_MESSAGE_SIZE = 0xFFFFFF
# A peer may announce any chunk size up to 2^31-1; larger reads than this
# are refused so a hostile size cannot make the reader allocate wildly.
MAX_CHUNK_SIZE = 16 * 1024 * 1024
EXTENDED = 0xFFFFFF

# Message types.
SET_CHUNK_SIZE = 1
ABORT = 2
ACKNOWLEDGEMENT = 3
USER_CONTROL = 4
WINDOW_ACK_SIZE = 5
SET_PEER_BANDWIDTH = 6
AUDIO = 8
VIDEO = 9
DATA_AMF3 = 15
SHARED_OBJECT_AMF3 = 16
COMMAND_AMF3 = 17
DATA = 18
SHARED_OBJECT = 19
COMMAND = 20
AGGREGATE = 22

MEDIA_TYPES = (AUDIO, VIDEO, DATA, DATA_AMF3)


class ChunkError(Exception):
    pass


class Message:
    __slots__ = ("chunk_stream", "timestamp", "type", "stream_id", "body", "header_format")

    def __init__(self, chunk_stream, timestamp, msg_type, stream_id, body, header_format=0):
        self.chunk_stream = chunk_stream
        self.timestamp = timestamp
        self.type = msg_type
        self.stream_id = stream_id
        self.body = body
        self.header_format = header_format

    def __repr__(self):
        return (f"Message(cs={self.chunk_stream}, ts={self.timestamp}, type={self.type}, "
                f"sid={self.stream_id}, len={len(self.body)}, fmt={self.header_format})")


class _InState:
    __slots__ = ("timestamp", "delta", "length", "type", "stream_id", "extended",
                 "body", "first_format", "started")

    def __init__(self):
        self.timestamp = 0
        self.delta = 0
        self.length = 0
        self.type = 0
        self.stream_id = 0
        self.extended = False
        self.body = None
        self.first_format = 0
        self.started = False


class ChunkReader:
    """Reads chunks until a message is complete.

    continuation_extended_ts: whether format-3 continuation chunks of a
    message whose header carried an extended timestamp repeat it (4 bytes).
    Peers differ; both forms are in use.
    """

    def __init__(self, read, continuation_extended_ts=True):
        self._read = read
        self.chunk_size = 128
        self.continuation_extended_ts = continuation_extended_ts
        self._streams = {}
        self.chunks_read = 0
        self.on_implied_delta = None

    def set_chunk_size(self, size):
        if not 1 <= size <= MAX_CHUNK_SIZE:
            raise ChunkError(f"refused chunk size {size}")
        self.chunk_size = size

    def _basic_header(self):
        first = self._read(1)[0]
        fmt = first >> 6
        csid = first & 0x3F
        if csid == 0:
            csid = 64 + self._read(1)[0]
        elif csid == 1:
            b = self._read(2)
            csid = 64 + b[0] + 256 * b[1]
        return fmt, csid

    def read_message(self):
        """The next complete message (chunks of other streams may interleave)."""
        while True:
            msg = self._read_chunk()
            if msg is not None:
                return msg

    def _read_chunk(self):
        fmt, csid = self._basic_header()
        self.chunks_read += 1
        st = self._streams.get(csid)
        if st is None:
            if fmt != 0:
                raise ChunkError(f"chunk stream {csid} starts with a format-{fmt} header")
            st = self._streams[csid] = _InState()
        starting = st.body is None
        if fmt == 3 and starting and not st.started:
            raise ChunkError(f"chunk stream {csid}: format 3 without a previous header")
        if fmt != 3 and not starting:
            raise ChunkError(f"chunk stream {csid}: new header format {fmt} inside a message")

        if fmt <= 2:
            ts_field = int.from_bytes(self._read(3), "big")
            if fmt <= 1:
                hdr = self._read(4)
                st.length = int.from_bytes(hdr[:3], "big")
                st.type = hdr[3]
                if fmt == 0:
                    st.stream_id = struct.unpack("<I", self._read(4))[0]
            st.extended = ts_field == EXTENDED
            if st.extended:
                ts_field = struct.unpack(">I", self._read(4))[0]
            if fmt == 0:
                st.timestamp = ts_field
                st.delta = 0
            else:
                st.delta = ts_field
                st.timestamp = (st.timestamp + ts_field) & 0xFFFFFFFF
        else:
            if st.extended and (starting or self.continuation_extended_ts):
                self._read(4)
            if starting:
                # A new message with all fields repeated, timestamp advanced by
                # the last delta. Peers that mean "same timestamp" here while
                # the last delta was not zero are reported through
                # on_implied_delta.
                st.timestamp = (st.timestamp + st.delta) & 0xFFFFFFFF
                if st.delta and self.on_implied_delta is not None:
                    self.on_implied_delta(csid, st.delta)

        if starting:
            st.body = bytearray()
            st.first_format = fmt
            st.started = True
        take = min(self.chunk_size, st.length - len(st.body))
        if take:
            st.body += self._read(take)
        if len(st.body) < st.length:
            return None
        msg = Message(csid, st.timestamp, st.type, st.stream_id, bytes(st.body), st.first_format)
        st.body = None
        return msg


class ChunkWriter:
    """Writes messages as chunks. Headers are compressed against the previous
    message on the same chunk stream unless full headers are asked for."""

    def __init__(self, write, compress=True, continuation_extended_ts=True):
        self._write = write
        self.chunk_size = 128
        self.compress = compress
        self.continuation_extended_ts = continuation_extended_ts
        self._last = {}

    @staticmethod
    def _basic(fmt, csid):
        if 2 <= csid <= 63:
            return bytes([(fmt << 6) | csid])
        if 64 <= csid <= 319:
            return bytes([fmt << 6, csid - 64])
        if 320 <= csid <= 65599:
            v = csid - 64
            return bytes([(fmt << 6) | 1, v & 0xFF, v >> 8])
        raise ChunkError(f"invalid chunk stream id {csid}")

    def write_message(self, csid, msg_type, body, timestamp=0, stream_id=0, max_format=None):
        """Send one message; max_format limits the header compression (0 = full).
        Answers the header format used."""
        if len(body) > MAX_MESSAGE_SIZE:
            raise ChunkError("message too large")
        prev = self._last.get(csid)
        fmt = 0
        ts_field = timestamp
        if self.compress and prev is not None and stream_id == prev[3]:
            p_ts, p_len, p_type, _, p_delta = prev
            ts_field = (timestamp - p_ts) & 0xFFFFFFFF
            fmt = 1
            if p_len == len(body) and p_type == msg_type:
                fmt = 2
                if ts_field == p_delta:
                    fmt = 3
        if max_format is not None and fmt > max_format:
            fmt = max_format
        if fmt == 0:
            ts_field = timestamp
        extended = ts_field >= EXTENDED

        header = bytearray(self._basic(fmt, csid))
        if fmt <= 2:
            header += (EXTENDED if extended else ts_field).to_bytes(3, "big")
        if fmt <= 1:
            header += len(body).to_bytes(3, "big") + bytes([msg_type])
        if fmt == 0:
            header += struct.pack("<I", stream_id)
        if extended:
            header += struct.pack(">I", ts_field)
        continuation = bytearray(self._basic(3, csid))
        if extended and self.continuation_extended_ts:
            continuation += struct.pack(">I", ts_field)

        out = bytearray(header)
        pos = 0
        while True:
            piece = body[pos:pos + self.chunk_size]
            out += piece
            pos += len(piece)
            if pos >= len(body):
                break
            out += continuation
        self._write(bytes(out))
        self._last[csid] = (timestamp, len(body), msg_type, stream_id, 0 if fmt == 0 else ts_field)
        return fmt
