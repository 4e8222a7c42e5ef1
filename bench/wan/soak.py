#!/usr/bin/env python3
"""The soak scenario's figures over time, from the bench's JSON lines.

  soak.py table RESULTS.jsonl        -> a Markdown table of each soak run
  soak.py plot RESULTS.jsonl DIR     -> DIR/soak-PUBLISHER.png for each soak run:
                                        lag and bitrate over the run

A soak run keeps, beside the usual figures, the streamer's resident memory,
threads and open descriptors sampled every 10 s ("process") and the times
of its bitrate changes ("bitrate_change_times"). Flat means: after the
first tenth of the run (libobs and the encoder settle), the last tenth's
memory within 10 % of the second tenth's, and the same threads and
descriptors.
"""

import json
import sys

WINDOW_S = 5.0  # the analysis's lag and rate windows


def soak_rows(path):
    return [r for r in (json.loads(line) for line in open(path) if line.strip())
            if r.get("scenario") == "soak"]


def tenths(samples):
    """The samples of the second tenth and of the last tenth of the run."""
    if len(samples) < 10:
        return samples[:1], samples[-1:]
    start, end = samples[0][0], samples[-1][0]
    span = end - start
    second = [s for s in samples if start + span / 10 <= s[0] < start + span / 5]
    last = [s for s in samples if s[0] >= end - span / 10]
    return second or samples[:1], last or samples[-1:]


def streaming(row):
    """The process samples taken while media arrived at the server: not
    those of the start-up, nor of the shutdown, when threads go."""
    samples = row.get("process") or []
    start = row.get("media_start")
    windows = (row.get("lag_s") or {}).get("windows") or []
    if start is None or not windows:
        return samples
    end = start + len(windows) * WINDOW_S - WINDOW_S
    return [s for s in samples if start <= s[0] <= end]


def flatness(row):
    samples = streaming(row)
    if not samples:
        return None
    second, last = tenths(samples)
    mean = lambda xs: sum(xs) / len(xs)
    rss_second = mean([s[1] for s in second]) / 1024
    rss_last = mean([s[1] for s in last]) / 1024
    after = [s for s in samples if s[0] >= second[0][0]]
    return {
        "minutes": round((samples[-1][0] - samples[0][0]) / 60, 1),
        "rss_mib": (round(rss_second, 1), round(rss_last, 1),
                    round(max(s[1] for s in samples) / 1024, 1)),
        "threads": (min(s[2] for s in after), max(s[2] for s in after)),
        "fds": (min(s[3] for s in after), max(s[3] for s in after)),
        "flat": (abs(rss_last - rss_second) <= 0.1 * rss_second
                 and min(s[2] for s in after) == max(s[2] for s in after)
                 and min(s[3] for s in after) == max(s[3] for s in after)),
    }


def per_ten_minutes(values):
    """The largest value of each 10 minutes of 5 s windows."""
    per = int(600 / WINDOW_S)
    return [max(values[i:i + per]) for i in range(0, len(values), per)]


def table(path):
    rows = soak_rows(path)
    if not rows:
        return
    print("Soak (lag, memory, threads and descriptors over the run; flat: the last tenth's "
          "memory within 10 % of the second tenth's, threads and descriptors unchanged after "
          "the first tenth):")
    print()
    print("| publisher | minutes | lag max per 10 min (s) | kbit/s at the server | bitrate changes "
          "| RSS MiB 2nd tenth / last tenth / max | threads | descriptors | flat |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        f = flatness(r)
        lag = (r.get("lag_s") or {}).get("windows", [])
        changes = r.get("bitrate_changes") or []
        if f is None:
            print(f"| {r['publisher']} | – | – | {r.get('server_kbps')} | {len(changes)} "
                  f"| – | – | – | – |")
            continue
        print(f"| {r['publisher']} | {f['minutes']} "
              f"| {' '.join(f'{v:.1f}' for v in per_ten_minutes(lag)) if lag else '–'} "
              f"| {r.get('server_kbps')} | {len(changes)} "
              f"| {f['rss_mib'][0]} / {f['rss_mib'][1]} / {f['rss_mib'][2]} "
              f"| {f['threads'][0]}–{f['threads'][1]} | {f['fds'][0]}–{f['fds'][1]} "
              f"| {'yes' if f['flat'] else '**no**'} |")
    print()


def plot(path, directory):
    import os
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    for r in soak_rows(path):
        lag = (r.get("lag_s") or {}).get("windows", [])
        video = r.get("video_kbps_windows", [])
        fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(12, 6))
        minutes = lambda n: [i * WINDOW_S / 60 for i in range(n)]
        top.plot(minutes(len(lag)), lag, color="tab:red", linewidth=0.8)
        top.set_ylabel("lag at the server, max per 5 s (s)")
        top.grid(alpha=0.3)
        bottom.plot(minutes(len(video)), video, color="tab:blue", linewidth=0.8,
                    label="video at the server (per 5 s)")
        changes = r.get("bitrate_change_times") or []
        if changes:
            xs, ys = [0.0], [changes[0][1]]
            for at, kbps in changes:
                xs += [at / 60, at / 60]
                ys += [ys[-1], kbps]
            xs.append(len(video) * WINDOW_S / 60)
            ys.append(ys[-1])
            bottom.plot(xs, ys, color="tab:green", linewidth=1.2, label="bitrate set")
        start = r.get("media_start")
        for name, at, rate in r.get("link_events") or []:
            if start is not None and name in ("fall", "loss"):
                bottom.axvline((at - start) / 60, color="grey", linewidth=0.5, alpha=0.5)
        bottom.set_ylabel("kbit/s")
        bottom.set_xlabel("minutes of stream")
        bottom.grid(alpha=0.3)
        bottom.legend(loc="upper right")
        fig.suptitle(f"WAN soak, {r['publisher']}: {r.get('server_kbps')} kbit/s at the server")
        fig.tight_layout()
        out = os.path.join(directory, f"soak-{r['publisher']}.png")
        fig.savefig(out, dpi=100)
        plt.close(fig)
        print(out)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "table":
        table(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "plot":
        plot(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
