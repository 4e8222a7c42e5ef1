#!/usr/bin/env python3
"""One run's figures as a JSON line, and the bench's table from those lines.

  summarise.py run SCENARIO PUBLISHER DIR [AUDIO_KBPS]   -> one JSON object on stdout
  summarise.py table RESULTS.jsonl                       -> Markdown tables
"""

import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import analyse  # noqa: E402
import soak  # noqa: E402


# A line of the streamer's log file: local date and time, level, text.
LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3}) (\w+): (.*)$")
CHANGE = re.compile(r"bitrate (decreased|increased|revised) to: (\d+)")
# A full segment's payload on the link: 1448 of the 1514 bytes of an Ethernet
# frame (IPv4 and TCP headers with timestamps), which is what the link's rate
# in bytes per second counts.
PAYLOAD_SHARE = 1448 / 1514


def bitrate_changes(text):
    """[epoch time or None, kind, kbit/s] of every bitrate change the log says."""
    out = []
    for line in text.splitlines():
        m = LOG_LINE.match(line)
        at = None
        if m:
            at = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")) + int(m.group(2)) / 1000
            line = m.group(4)
        c = CHANGE.search(line)
        if c:
            out.append([at, c.group(1), int(c.group(2))])
    return out


def link_events(directory):
    """[name, epoch time, bytes/s] of each change the link's plan made."""
    path = os.path.join(directory, "link_events")
    if not os.path.exists(path):
        return []
    events = []
    for line in open(path):
        name, at, rate = line.split()
        events.append([name, float(at), int(rate)])
    return events


def process_samples(directory):
    """[epoch time, resident KiB, threads, descriptors] of the streamer's
    process, sampled while it ran."""
    path = os.path.join(directory, "process.tsv")
    if not os.path.exists(path):
        return []
    samples = []
    for line in open(path):
        fields = line.split()
        if len(fields) == 4:
            samples.append([float(fields[0])] + [int(v) for v in fields[1:]])
    return samples


def run(scenario, publisher, directory, audio_kbps=None, video_kbps=None):
    row = {"scenario": scenario, "publisher": publisher}
    row["link_events"] = link_events(directory)
    if audio_kbps is not None:
        row["audio_kbps"] = int(audio_kbps)
    if video_kbps is not None:
        row["video_kbps"] = int(video_kbps)
    samples = process_samples(directory)
    if samples:
        row["process"] = samples
    server = os.path.join(directory, "server.pcap")
    pub = os.path.join(directory, "publisher.pcap")
    try:
        row.update(analyse.analyse(server, pub if os.path.exists(pub) else None))
    except Exception as e:  # a failed run still gets its row
        row["analysis_error"] = repr(e)
    with open(os.path.join(directory, "status")) as f:
        row["exit_status"] = int(f.read().strip() or -1)
    report = os.path.join(directory, "report.json")
    if os.path.exists(report):
        with open(report) as f:
            r = json.load(f)
        for key in ("frames_sent", "frames_dropped", "stop_code", "stop_code_name",
                    "mean_kbps", "connect_time_ms", "encoder", "speed"):
            row[key] = r.get(key)
        # The streamer's report names the congestion drops this way.
        if row["frames_dropped"] is None:
            row["frames_dropped"] = r.get("dropped_congestion")
    log = os.path.join(directory, "obs.log")
    if os.path.exists(log):
        with open(log, errors="replace") as f:
            text = f.read()
        changes = bitrate_changes(text)
        row["bitrate_changes"] = [v for _, _, v in changes]
        start = row.get("media_start")
        if start is not None and all(at is not None for at, _, _ in changes):
            row["changes_after_10s"] = sum(1 for at, _, _ in changes if at >= start + 10)
            row["bitrate_change_times"] = ([[0.0, row["video_kbps"]]] if "video_kbps" in row else []) + \
                [[round(at - start, 3), v] for at, _, v in changes]
            falls = [at for name, at, _ in row["link_events"] if name == "fall"]
            if falls:
                lowered = [v for at, kind, v in changes if kind == "decreased" and at >= falls[0]]
                row["first_lowering_after_fall"] = lowered[0] if lowered else None
    return row


def cell(value, digits=0):
    if value is None:
        return "–"
    if isinstance(value, float):
        return f"{value:.{digits}f}"
    return str(value)


def changes(row):
    seen = row.get("bitrate_changes")
    if seen is None:
        return "–"
    if not seen:
        return "none"
    text = " → ".join(str(v) for v in seen[:6])
    return text + (f" … ({len(seen)})" if len(seen) > 6 else "")


def connect_rtt(row):
    """From the first SYN to NetStream.Publish.Start at the publisher, in its
    round trips; without the publisher's capture, the server's view (SYN to
    the publish command)."""
    timeline = row.get("connect")
    return timeline["syn_to_publish_start_rtt"] if timeline else row.get("connect_to_publish_rtt")


def exchanges(row):
    timeline = row.get("connect")
    if not timeline:
        return "–"
    return (f"{timeline['syn_to_publish_start_rtt']:.2f} RTT of {timeline['rtt_ms']:.1f} ms in "
            f"{len(timeline['exchanges'])} exchanges: " +
            ", ".join(f"{e['sent']} {e['rtt']:.2f}" for e in timeline["exchanges"]))


def table(path):
    rows = [json.loads(line) for line in open(path) if line.strip()]
    print("| scenario | publisher | frames sent / dropped | kbit/s publisher / server "
          "| bitrate changes | lag mean / max after 10 s / end (s) | lag per 5 s (max, s) "
          "| SYN→Publish.Start (RTT) | encoding (× real time) | stop |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        lag = r.get("lag_s") or {}
        frames = ("–" if r.get("frames_sent") is None else
                  f"{r['frames_sent']} / {r['frames_dropped']}")
        stop = (f"{r['stop_code']} (exit {r['exit_status']})" if r.get("stop_code") is not None
                else f"exit {r['exit_status']}")
        print(f"| {r['scenario']} | {r['publisher']} | {frames} "
              f"| {cell(r.get('publisher_kbps'))} / {cell(r.get('server_kbps'))} "
              f"| {changes(r)} "
              f"| {cell(lag.get('mean'), 2)} / {cell(lag.get('max_after_10s'), 2)} / "
              f"{cell(lag.get('end'), 2)} "
              f"| {' '.join(cell(v, 1) for v in lag.get('windows', []))} "
              f"| {cell(connect_rtt(r), 1)} | {cell(r.get('speed'), 2)} "
              f"| {stop} |")
    print()
    slow = [r for r in rows if r.get("speed") is not None and r["speed"] < 0.98]
    if slow:
        # An encoder that cannot keep real time makes lag of its own: such a
        # row measures the machine, not the link.
        print("Encoding fell behind real time in: " +
              ", ".join(f"{r['scenario']} / {r['publisher']} ({r['speed']:.2f}×)" for r in slow) +
              "; their lag is the encoder's, not the link's.")
        print()
    dbr_table(rows)
    soak.table(path)
    print("Connecting, from the first SYN to NetStream.Publish.Start at the publisher: what it "
          "sent, and the round trips until it sent again (about 1: a round trip of the "
          "protocol; about 2: an answer the server held back):")
    print()
    for r in rows:
        print(f"- {r['scenario']} / {r['publisher']}: {exchanges(r)}")
    print()
    print("Video kbit/s at the server per 5 s of stream time:")
    print()
    for r in rows:
        if r["scenario"] == "soak":
            continue
        print(f"- {r['scenario']} / {r['publisher']}: "
              f"{' '.join(str(v) for v in r.get('video_kbps_windows', []))}")


def carried_kbps(row):
    """What the link carried of a publisher that kept it full, in kbit/s of
    payload at the server: its rate from 3 s after the link fell until it
    rose again (or the end)."""
    events = row.get("link_events") or []
    falls = [at for name, at, _ in events if name == "fall"]
    rises = [at for name, at, _ in events if name == "rise"]
    series = row.get("server_bytes_per_s") or []
    if not falls or not series:
        return None
    begin = falls[0] + 3
    end = rises[0] if rises else series[-1][0]
    seconds = [b for s, b in series if begin <= s < end - 1]
    return round(sum(seconds) * 8 / len(seconds) / 1000, 1) if len(seconds) >= 5 else None


def nominal_kbps(row):
    """The payload rate the link's setting allows, where it fell."""
    rates = [rate for name, _, rate in row.get("link_events") or [] if name == "fall"]
    return round(rates[0] * 8 / 1000 * PAYLOAD_SHARE, 1) if rates and rates[0] else None


def verdict(ok):
    return "–" if ok is None else ("yes" if ok else "**no**")


def dbr_table(rows):
    """The dynamic-bitrate figures: against FFmpeg through the same link in the
    same sitting, the lag and the changes after the first 10 s, and the first
    lowering after the link fell against what the link then carried."""
    dbr = [r for r in rows if r["publisher"] != "ffmpeg" and r.get("bitrate_changes") is not None
           and r["scenario"] in ("slow-dbr", "dip")]
    if not dbr:
        return
    print("Dynamic bitrate (goals: rate ≥ 0.95× FFmpeg's and lag max after 10 s ≤ 1.0 s and "
          "≤ 3 changes after 10 s in slow-dbr; the first lowering after the fall within 15 % "
          "of the new link rate in dip):")
    print()
    print("| scenario | publisher | kbit/s at the server / FFmpeg's | × FFmpeg | lag max after 10 s (s) "
          "| changes after 10 s | first lowering after the fall (+ audio) / link kbit/s | × link | goals met |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in dbr:
        anchor = next((a for a in rows if a["publisher"] == "ffmpeg" and a["scenario"] == r["scenario"]),
                      None)
        anchor_kbps = anchor.get("server_kbps") if anchor else None
        ratio = (r["server_kbps"] / anchor_kbps if anchor_kbps and r.get("server_kbps") else None)
        lag = (r.get("lag_s") or {}).get("max_after_10s")
        changes = r.get("changes_after_10s")
        link = (carried_kbps(anchor) if anchor else None) or nominal_kbps(r)
        first = r.get("first_lowering_after_fall")
        with_audio = first + r.get("audio_kbps", 0) if first is not None else None
        link_ratio = with_audio / link if with_audio is not None and link else None
        if r["scenario"] == "slow-dbr":
            goals = [ratio is not None and ratio >= 0.95, lag is not None and lag <= 1.0,
                     changes is not None and changes <= 3]
        else:
            goals = [link_ratio is not None and abs(link_ratio - 1) <= 0.15]
        print(f"| {r['scenario']} | {r['publisher']} | {cell(r.get('server_kbps'))} / {cell(anchor_kbps)} "
              f"| {cell(ratio, 3)} | {cell(lag, 2)} | {cell(changes)} "
              f"| {cell(first)} ({cell(with_audio)}) / {cell(link)} | {cell(link_ratio, 3)} "
              f"| {verdict(all(goals))} |")
    print()


if __name__ == "__main__":
    if len(sys.argv) in (5, 6, 7) and sys.argv[1] == "run":
        print(json.dumps(run(*sys.argv[2:])))
    elif len(sys.argv) == 3 and sys.argv[1] == "table":
        table(sys.argv[2])
    else:
        sys.exit(__doc__)
