#!/usr/bin/env python3
"""One run's figures as a JSON line, and the bench's table from those lines.

  summarise.py run SCENARIO PUBLISHER DIR   -> one JSON object on stdout
  summarise.py table RESULTS.jsonl          -> a Markdown table
"""

import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
import analyse  # noqa: E402


def run(scenario, publisher, directory):
    row = {"scenario": scenario, "publisher": publisher}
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
        row["bitrate_changes"] = [int(v) for v in
                                  re.findall(r"bitrate (?:decreased|increased|revised) to: (\d+)", text)]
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
        print(f"- {r['scenario']} / {r['publisher']}: "
              f"{' '.join(str(v) for v in r.get('video_kbps_windows', []))}")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "run":
        print(json.dumps(run(*sys.argv[2:])))
    elif len(sys.argv) == 3 and sys.argv[1] == "table":
        table(sys.argv[2])
    else:
        sys.exit(__doc__)
