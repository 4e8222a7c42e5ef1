"""What the server saw: an event log and the published media per stream name.

In memory for tests that import the server, and, with a record directory,
in files for tests that run it as a process:

  DIR/events.jsonl          one JSON object per line, in order: connections,
                            handshakes, commands, authentication steps,
                            tunnel requests, publishes, anomalies
  DIR/streams/STEM.jsonl    per stream name, one line per audio, video or data
                            message: type, timestamp, message stream id,
                            size and the exact body (base64)
  DIR/streams/STEM.flv      the same messages as an FLV file (data messages
                            without their leading "@setDataFrame" string,
                            which is how an FLV recording carries them)

STEM is the stream name percent-encoded (see stream_file_stem).
"""

import base64
import hashlib
import json
import os
import struct
import threading
import time
import urllib.parse

from . import amf0
from .chunks import AUDIO, VIDEO, DATA

SET_DATA_FRAME = amf0.encode("@setDataFrame")


def stream_file_stem(name):
    """A file name for a stream name: percent-encoded, never empty, bounded."""
    stem = urllib.parse.quote(name, safe="-_~") or "%"
    if len(stem) > 180:
        stem = stem[:160] + "~" + hashlib.sha1(name.encode()).hexdigest()[:16]
    return stem


# Enhanced RTMP: audio sound format 9 (extended header), video bit 7; packet
# type Multitrack is 5 for audio, 6 for video.
AUDIO_EX_HEADER = 9
AUDIO_MULTITRACK = 5
VIDEO_MULTITRACK = 6
ONE_TRACK, MANY_TRACKS, MANY_TRACKS_MANY_CODECS = 0, 1, 2


def multitrack_tracks(msg_type, body):
    """The tracks a multitrack audio or video message carries, as a list of
    {"track", "fourcc", "packet_type", "size"}; None for any other message,
    or for a multitrack message that does not parse (then "error" says why
    in a one-item list)."""
    if msg_type == AUDIO and body and body[0] >> 4 == AUDIO_EX_HEADER \
            and body[0] & 0x0F == AUDIO_MULTITRACK:
        pass
    elif msg_type == VIDEO and body and body[0] & 0x80 and body[0] & 0x0F == VIDEO_MULTITRACK:
        pass
    else:
        return None
    if len(body) < 2:
        return [{"error": "no multitrack type"}]
    kind, packet_type = body[1] >> 4, body[1] & 0x0F
    pos = 2
    fourcc = None
    if kind != MANY_TRACKS_MANY_CODECS:
        if len(body) < pos + 4:
            return [{"error": "no FourCC"}]
        fourcc = body[pos:pos + 4].decode("latin-1")
        pos += 4
    tracks = []
    while pos < len(body):
        if kind == MANY_TRACKS_MANY_CODECS:
            if len(body) < pos + 4:
                return [{"error": "a track without its FourCC"}]
            fourcc = body[pos:pos + 4].decode("latin-1")
            pos += 4
        if pos >= len(body):
            return [{"error": "a track without its id"}]
        track = body[pos]
        pos += 1
        if kind == ONE_TRACK:
            size = len(body) - pos
        else:
            if len(body) < pos + 3:
                return [{"error": "a track without its size"}]
            size = int.from_bytes(body[pos:pos + 3], "big")
            pos += 3
            if pos + size > len(body):
                return [{"error": "a track runs past the message"}]
        tracks.append({"track": track, "fourcc": fourcc, "packet_type": packet_type,
                       "size": size})
        pos += size
        if kind == ONE_TRACK:
            break
    return tracks


class MediaRecord:
    __slots__ = ("name", "connection", "type", "timestamp", "stream_id", "body")

    def __init__(self, name, connection, msg_type, timestamp, stream_id, body):
        self.name = name
        self.connection = connection
        self.type = msg_type
        self.timestamp = timestamp
        self.stream_id = stream_id
        self.body = body

    def tracks(self):
        return multitrack_tracks(self.type, self.body)

    def as_json(self):
        entry = {
            "connection": self.connection,
            "type": self.type,
            "timestamp": self.timestamp,
            "stream_id": self.stream_id,
            "size": len(self.body),
            "body": base64.b64encode(self.body).decode(),
        }
        tracks = self.tracks()
        if tracks is not None:
            entry["tracks"] = tracks
        return entry

    def __repr__(self):
        return f"MediaRecord({self.name!r}, type={self.type}, ts={self.timestamp}, len={len(self.body)})"


def flv_tag(msg_type, timestamp, body):
    ts = timestamp & 0xFFFFFFFF
    header = (bytes([msg_type]) + len(body).to_bytes(3, "big")
              + (ts & 0xFFFFFF).to_bytes(3, "big") + bytes([ts >> 24]) + b"\x00\x00\x00")
    return header + body + struct.pack(">I", 11 + len(body))


FLV_FILE_HEADER = b"FLV\x01\x05\x00\x00\x00\x09" + b"\x00\x00\x00\x00"


class Recorder:
    def __init__(self, directory=None):
        self._cond = threading.Condition()
        self._events = []
        self._media = {}
        self._files = {}
        self._start = time.monotonic()
        self._closed = False
        self.directory = directory
        self._event_file = None
        if directory:
            os.makedirs(os.path.join(directory, "streams"), exist_ok=True)
            self._event_file = open(os.path.join(directory, "events.jsonl"), "a", encoding="utf-8")

    # ------------------------------------------------------------ events
    def event(self, kind, /, **fields):
        entry = {"event": kind, "time": round(time.monotonic() - self._start, 6)}
        entry.update(fields)
        with self._cond:
            self._events.append(entry)
            if self._event_file:
                self._event_file.write(json.dumps(entry) + "\n")
                self._event_file.flush()
            self._cond.notify_all()
        return entry

    def events(self, kind=None, /, **match):
        with self._cond:
            return [e for e in self._events
                    if (kind is None or e["event"] == kind)
                    and all(e.get(k) == v for k, v in match.items())]

    def wait_for_event(self, kind, /, timeout=10.0, **match):
        """The first event of that kind (and fields), waiting up to timeout."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for e in self._events:
                    if e["event"] == kind and all(e.get(k) == v for k, v in match.items()):
                        return e
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {kind} event {match} within {timeout}s")
                self._cond.wait(left)

    # ------------------------------------------------------------ media
    def media(self, name, connection, msg):
        rec = MediaRecord(name, connection, msg.type, msg.timestamp, msg.stream_id, msg.body)
        with self._cond:
            self._media.setdefault(name, []).append(rec)
            if self.directory and not self._closed:
                self._write_files(rec)
            self._cond.notify_all()

    def _write_files(self, rec):
        files = self._files.get(rec.name)
        if files is None:
            stem = os.path.join(self.directory, "streams", stream_file_stem(rec.name))
            jsonl = open(stem + ".jsonl", "a", encoding="utf-8")
            new_flv = not os.path.exists(stem + ".flv")
            flv = open(stem + ".flv", "ab")
            if new_flv:
                flv.write(FLV_FILE_HEADER)
            files = self._files[rec.name] = (jsonl, flv)
        jsonl, flv = files
        jsonl.write(json.dumps(rec.as_json()) + "\n")
        jsonl.flush()
        if rec.type in (AUDIO, VIDEO, DATA):
            body = rec.body
            if rec.type == DATA and body.startswith(SET_DATA_FRAME):
                body = body[len(SET_DATA_FRAME):]
            flv.write(flv_tag(rec.type, rec.timestamp, body))
            flv.flush()

    def media_messages(self, name):
        with self._cond:
            return list(self._media.get(name, ()))

    def stream_names(self):
        with self._cond:
            return list(self._media)

    def close(self):
        with self._cond:
            self._closed = True
            for jsonl, flv in self._files.values():
                jsonl.close()
                flv.close()
            self._files.clear()
            if self._event_file:
                self._event_file.close()
                self._event_file = None


def load_stream(directory, name):
    """Read a stream's recording back from a record directory: a list of
    dicts with type, timestamp, stream_id, connection and body (bytes)."""
    path = os.path.join(directory, "streams", stream_file_stem(name) + ".jsonl")
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            entry = json.loads(line)
            entry["body"] = base64.b64decode(entry["body"])
            out.append(entry)
    return out


def load_events(directory):
    with open(os.path.join(directory, "events.jsonl"), encoding="utf-8") as f:
        return [json.loads(line) for line in f]
