#!/usr/bin/env python3
"""What one publisher's run looked like on the wire, from packet captures.

Reads the server-side capture (and optionally the publisher-side one) of a
single RTMP connection to port 1935, puts the publisher's bytes back in
order as the server's application received them (a segment after a hole
counts as arrived when the hole is filled), reads the RTMP messages out of
them with the test server's chunk reader, and prints one JSON object:

- server_kbps / publisher_kbps: payload bytes over the time from the first
  to the last data segment;
- lag: for each audio and video message, arrival time minus its timestamp,
  less the run's minimum (mean, max, max after the first 10 s, at the end,
  and the worst in each 5 s window);
- video_kbps_windows: the video rate at the server per 5 s of stream time;
- connect_to_publish_rtt: from the SYN to the arrival of the "publish"
  command, in round trips measured at the server (SYN-ACK to ACK);
- connect (from the publisher's capture): from the first SYN to the arrival
  of NetStream.Publish.Start at the publisher, in round trips measured there
  (SYN to SYN-ACK), and the exchanges it took: each time the publisher sent
  (the SYN, then data after new bytes from the server came in), what it
  sent and how long, in round trips, until it sent again (or until
  Publish.Start). An exchange of about 1 is one round trip of the
  protocol; one of about 2 is an answer the server held back.
"""

import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "rtmp-test-server"))
from rtmppeer.chunks import ChunkReader  # noqa: E402
from rtmppeer import amf0  # noqa: E402

RTMP_PORT = 1935
WINDOW_S = 5.0


def packets(path):
    """(time, src_port, dst_port, flags, seq, ack, payload) of each TCP/IPv4 packet."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack_from("<I", data, 0)[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    nano = magic in (0xA1B23C4D, 0x4D3CB2A1)
    link = struct.unpack_from(endian + "I", data, 20)[0]
    offset = 24
    while offset + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack_from(endian + "IIII", data, offset)
        offset += 16
        frame = data[offset:offset + incl]
        offset += incl
        t = sec + frac / (1e9 if nano else 1e6)
        ip = frame[14:] if link == 1 else frame[16:] if link == 113 else frame
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        ihl = (ip[0] & 15) * 4
        total = struct.unpack_from(">H", ip, 2)[0]
        tcp = ip[ihl:total]
        if len(tcp) < 20:
            continue
        sport, dport, seq, ack = struct.unpack_from(">HHII", tcp, 0)
        doff = (tcp[12] >> 4) * 4
        yield t, sport, dport, tcp[13], seq, ack, tcp[doff:]


class Stream:
    """The bytes of one direction in order, with the time each became readable."""

    def __init__(self):
        self.isn = None
        self.data = bytearray()
        self.arrivals = []  # (end offset, time), increasing
        self.pending = {}  # offset -> payload, beyond a hole
        self.first_data = None
        self.last_data = None

    def add(self, t, flags, seq, payload):
        if flags & 0x02:  # SYN
            self.isn = seq + 1
            return
        if self.isn is None or not payload:
            return
        start = (seq - self.isn) & 0xFFFFFFFF
        if start > 1 << 31:  # before the start: an old retransmission
            return
        self.pending[start] = max(self.pending.get(start, b""), payload, key=len)
        self.first_data = t if self.first_data is None else self.first_data
        self.last_data = t
        progressed = True
        while progressed:
            progressed = False
            for off in sorted(self.pending):
                if off > len(self.data):
                    break
                chunk = self.pending.pop(off)
                new = chunk[len(self.data) - off:]
                if new:
                    self.data += new
                    self.arrivals.append((len(self.data), t))
                progressed = True
                break

    def time_of(self, offset):
        """When the byte before `offset` became readable."""
        lo, hi = 0, len(self.arrivals) - 1
        while lo < hi:
            mid = (lo + hi) // 2
            if self.arrivals[mid][0] >= offset:
                hi = mid
            else:
                lo = mid + 1
        return self.arrivals[lo][1]

    def kbps(self):
        if self.first_data is None or self.last_data <= self.first_data:
            return 0.0
        return len(self.data) * 8 / (self.last_data - self.first_data) / 1000


def read_capture(path):
    """The publisher-to-server stream of the capture, and the connection's times."""
    up = Stream()
    times = {}
    for t, sport, dport, flags, seq, _, payload in packets(path):
        if dport == RTMP_PORT:
            if flags & 0x02 and "syn" not in times:
                times["syn"] = t
            if "synack" in times and "ack" not in times and flags & 0x10 and not flags & 0x02:
                times["ack"] = t
            up.add(t, flags, seq, payload)
        elif sport == RTMP_PORT and flags & 0x12 == 0x12 and "synack" not in times:
            times["synack"] = t
    return up, times


def messages(up):
    """(end offset, message) of each RTMP message the publisher sent (or,
    given the other direction, the server sent)."""
    pos = [3073]  # C0, C1 and C2 of the handshake (S0, S1 and S2)

    def read(n):
        if pos[0] + n > len(up.data):
            raise EOFError
        b = bytes(up.data[pos[0]:pos[0] + n])
        pos[0] += n
        return b

    reader = ChunkReader(read)
    while True:
        try:
            msg = reader.read_message()
        except (EOFError, IndexError):
            return
        if msg.type == 1 and len(msg.body) >= 4:
            reader.set_chunk_size(struct.unpack(">I", msg.body[:4])[0] & 0x7FFFFFFF)
        yield pos[0], msg


def command_name(msg):
    try:
        return amf0.decode(msg.body)[0] if msg.type == 20 else None
    except Exception:
        return None


def publish_start_offset(down):
    """Where NetStream.Publish.Start ends in the server's bytes, or None."""
    for end, msg in messages(down):
        if command_name(msg) != "onStatus":
            continue
        try:
            values = amf0.decode_all(msg.body)
        except Exception:
            continue
        info = next((v for v in values[2:] if isinstance(v, dict)), {})
        if info.get("code") == "NetStream.Publish.Start":
            return end
    return None


def label(up, start, end):
    """What the publisher's bytes [start, end) carried: the handshake blocks
    and the command names."""
    parts = []
    if start < 1537:
        parts.append("C0+C1")
    if start < 3073 <= end or (start < 3073 and end > 1537):
        parts.append("C2")
    for msg_end, msg in messages(up):
        if msg_end <= start:
            continue
        if msg_end > end:
            break
        name = command_name(msg)
        parts.append(name if name else {1: "chunk size", 3: "ack"}.get(msg.type, f"type {msg.type}"))
    return "+".join(dict.fromkeys(parts)) or "–"


def connect_timeline(publisher_capture):
    """The exchanges from the first SYN to NetStream.Publish.Start, as the
    publisher saw them."""
    up, down = Stream(), Stream()
    syn = synack = None
    sends = []  # (time, stream offset before, after) of the publisher's data
    for t, sport, dport, flags, seq, _, payload in packets(publisher_capture):
        if dport == RTMP_PORT:
            if flags & 0x02 and syn is None:
                syn = t
            before = len(up.data)
            up.add(t, flags, seq, payload)
            if len(up.data) > before:
                sends.append((t, before, len(up.data)))
        elif sport == RTMP_PORT:
            if flags & 0x12 == 0x12 and synack is None:
                synack = t
            down.add(t, flags, seq, payload)
    if syn is None or synack is None:
        return None
    end = publish_start_offset(down)
    if end is None:
        return None
    started = down.time_of(end)
    rtt = synack - syn

    # A new exchange begins with the first data sent after new server bytes
    # came in; the SYN is the first.
    flights = [(syn, 0, 0, "SYN")]
    for t, before, after in sends:
        if t > started:
            break
        answered = any(t_in > flights[-1][0] and t_in <= t for _, t_in in down.arrivals)
        if flights[-1][3] == "SYN" or answered:
            flights.append([t, before, after, None])
        else:
            flights[-1][2] = after
    exchanges = []
    for i, flight in enumerate(flights):
        until = flights[i + 1][0] if i + 1 < len(flights) else started
        what = flight[3] or label(up, flight[1], flight[2])
        exchanges.append({"sent": what, "rtt": round((until - flight[0]) / rtt, 2)})
    return {
        "rtt_ms": round(rtt * 1000, 1),
        "syn_to_publish_start_ms": round((started - syn) * 1000, 1),
        "syn_to_publish_start_rtt": round((started - syn) / rtt, 2),
        "exchanges": exchanges,
    }


def analyse(server_capture, publisher_capture=None):
    up, times = read_capture(server_capture)
    result = {"server_kbps": round(up.kbps(), 1)}
    if publisher_capture:
        result["publisher_kbps"] = round(read_capture(publisher_capture)[0].kbps(), 1)
        timeline = connect_timeline(publisher_capture)
        if timeline:
            result["connect"] = timeline

    lags, video, publish_at = [], [], None
    for end, msg in messages(up):
        arrival = up.time_of(end)
        if msg.type in (8, 9):
            lags.append((arrival, arrival - msg.timestamp / 1000.0))
            if msg.type == 9:
                video.append((msg.timestamp / 1000.0, len(msg.body)))
        elif publish_at is None and command_name(msg) == "publish":
            publish_at = arrival
    if lags:
        base = min(lag for _, lag in lags)
        start = lags[0][0]
        rel = [(t - start, lag - base) for t, lag in lags]
        after = [lag for t, lag in rel if t >= 10]
        windows = {}
        for t, lag in rel:
            w = int(t // WINDOW_S)
            windows[w] = max(windows.get(w, 0.0), lag)
        result["lag_s"] = {
            "mean": round(sum(lag for _, lag in rel) / len(rel), 3),
            "max": round(max(lag for _, lag in rel), 3),
            "max_after_10s": round(max(after), 3) if after else None,
            "end": round(rel[-1][1], 3),
            "windows": [round(windows.get(w, 0.0), 2) for w in range(max(windows) + 1)],
        }
    if video:
        windows = {}
        for ts, size in video:
            w = int(ts // WINDOW_S)
            windows[w] = windows.get(w, 0) + size
        result["video_kbps_windows"] = [
            round(windows.get(w, 0) * 8 / WINDOW_S / 1000) for w in range(max(windows) + 1)
        ]
        result["media_seconds"] = round(video[-1][0] - video[0][0], 1)
    if "syn" in times and publish_at is not None and "synack" in times and "ack" in times:
        rtt = times["ack"] - times["synack"]
        result["rtt_ms"] = round(rtt * 1000, 1)
        result["connect_to_publish_ms"] = round((publish_at - times["syn"]) * 1000, 1)
        result["connect_to_publish_rtt"] = round((publish_at - times["syn"]) / rtt, 2)
    return result


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: analyse.py SERVER.pcap [PUBLISHER.pcap]")
    print(json.dumps(analyse(*sys.argv[1:])))
