#!/usr/bin/env python3
"""Prints the streamer benchmark's tables from its results (one JSON line
per run), the two libx265 logs and the local run's report.

  summarise.py RESULTS STREAMER_LOG FFMPEG_LOG SYNC_REPORT
"""
import json
import re
import statistics
import sys

RENDERERS = ("libobs-opengl", "libGL.", "libGLX", "libEGL", "libGLdispatch", "libglapi",
             "libgbm", "_dri.so", "libgallium", "libLLVM", "libvulkan", "libOSMesa")
CASES = {"clip": "the clip (1280x720, H.264 and AAC in MP4)",
         "pattern-720": "the test pattern at 1280x720",
         "pattern-1080": "the test pattern at 1920x1080"}


def load(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def ratio(a, b):
    return a / b if b else float("nan")


def runs_table(runs):
    cases = [c for c in CASES if any(r["case"] == c for r in runs)]
    verdicts = []
    for case in cases:
        mine = [r for r in runs if r["case"] == case]
        print(f"\n### {CASES[case]}\n")
        print("| round | streamer CPU s | peak RSS MB | Xvfb CPU s | anchor CPU s | "
              "peak RSS MB | CPU ratio | RSS ratio | like-for-like CPU s | peak RSS MB | "
              "CPU ratio | RSS ratio |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|")
        cpu_ratios, rss_ratios, like_cpu, like_rss = [], [], [], []
        for rnd in sorted({r["round"] for r in mine}):
            by = {r["kind"]: r for r in mine if r["round"] == rnd}
            s, a, l = by.get("streamer"), by.get("anchor"), by.get("like")
            if not s or not a:
                continue
            cr, rr = ratio(s["cpu_s"], a["cpu_s"]), ratio(s["peak_rss_mb"], a["peak_rss_mb"])
            cpu_ratios.append(cr)
            rss_ratios.append(rr)
            row = (f"| {rnd} | {s['cpu_s']:.2f} | {s['peak_rss_mb']:.0f} | "
                   f"{s.get('watched_cpu_s', 0):.2f} | {a['cpu_s']:.2f} | "
                   f"{a['peak_rss_mb']:.0f} | {cr:.2f} | {rr:.2f}")
            if l:
                lc, lr = ratio(s["cpu_s"], l["cpu_s"]), ratio(s["peak_rss_mb"], l["peak_rss_mb"])
                like_cpu.append(lc)
                like_rss.append(lr)
                row += f" | {l['cpu_s']:.2f} | {l['peak_rss_mb']:.0f} | {lc:.2f} | {lr:.2f} |"
            else:
                row += " | – | – | – | – |"
            if s["status"] or a["status"]:
                row += f" (exit {s['status']} / {a['status']})"
            print(row)
        if cpu_ratios:
            cpu, rss = statistics.median(cpu_ratios), statistics.median(rss_ratios)
            line = f"median ratios: CPU {cpu:.2f} (target 1.10), RSS {rss:.2f} (target 1.2)"
            if like_cpu:
                line += (f"; like for like: CPU {statistics.median(like_cpu):.2f}, "
                         f"RSS {statistics.median(like_rss):.2f}")
            print(f"\n{line}")
            verdicts.append((case, cpu <= 1.10, rss <= 1.2))
        anchor = next((r["name"] for r in mine if r["kind"] == "anchor"), "")
        like = next((r["name"] for r in mine if r["kind"] == "like"), "")
        print(f"anchor: {anchor}; like for like: {like}")
    return verdicts


def memory_path(runs):
    streamers = [r for r in runs if r["kind"] == "streamer"]
    print("\n### The memory path\n")
    seen = [r for r in streamers if "libraries" in r]
    renderers = sorted({lib for r in seen for lib in r["libraries"]
                        if any(k in lib for k in RENDERERS)})
    llvmpipe = sum(1 for r in seen for t in r["threads"] if t.startswith("llvmpipe"))
    feeds = sum(1 for r in seen if "quarn: frame fe" in r["threads"])
    print(f"- looked at {len(seen)} of {len(streamers)} streamer runs halfway through: "
          f"renderer libraries {renderers or 'none'}, llvmpipe threads {llvmpipe}, "
          f"frame feed thread in {feeds}")
    shares = [ratio(r.get("watched_cpu_s", 0), r["cpu_s"]) for r in streamers]
    if shares:
        print(f"- Xvfb's CPU time against the streamer's: at most {100 * max(shares):.2f} % "
              f"(target under 1 %)")


def x265_settings(path):
    """The settings libx265 printed when it opened its last encoder (the
    software runtime opens a probe encoder at load, then the stream's)."""
    settings = {}
    for line in open(path, errors="replace"):
        if "x265 [info]: HEVC encoder version" in line:
            settings = {}
            continue
        m = re.search(r"x265 \[info\]: (.*?)\s*:\s(.*)$", line)
        if not m:
            continue
        key, value = m.group(1).strip(), m.group(2).strip()
        if re.match(r"frame [IPB]\b|build info|using cpu|Weighted|consecutive", key):
            continue
        if key == "tools" and "tools" in settings:
            value = settings["tools"] + " " + value
        settings[key] = value
    return settings


def settings_table(streamer_log, ffmpeg_log):
    mine, theirs = x265_settings(streamer_log), x265_settings(ffmpeg_log)
    print("\n### libx265's settings (its own log lines)\n")
    if not mine or not theirs:
        print("- a log had none (streamer: %d lines, FFmpeg: %d lines)" % (len(mine), len(theirs)))
        return
    same = [k for k in theirs if mine.get(k) == theirs[k]]
    print(f"- the same in both: {', '.join(same)}")
    for key in sorted(set(mine) | set(theirs)):
        if mine.get(key) != theirs.get(key):
            print(f"- {key}: streamer `{mine.get(key, '–')}`, FFmpeg `{theirs.get(key, '–')}`")


def sync_table(path):
    print("\n### The local run: recording and picture against sound\n")
    try:
        report = json.load(open(path))
    except (OSError, ValueError) as e:
        print(f"- no report: {e}")
        return
    rec = (report.get("recording") or {}).get("streams") or [{}]
    video = rec[0]
    print(f"- run ok: {report.get('ok')}, video path {report.get('video_path')}, "
          f"{report.get('duration_s', 0):.1f} s, {report.get('frames_sent')} frames sent, "
          f"{report.get('encoder_lag_frames')} skipped for encoder lag")
    print(f"- recording: ok {video.get('ok')}, {video.get('video_frames')} video frames, "
          f"{video.get('frames_decoded')} decoded, {video.get('audio_frames')} audio frames; "
          f"problems {video.get('problems') or 'none'}")
    last_v, last_a = video.get("last_video_ms", 0), video.get("last_audio_ms", 0)
    print(f"- last video tag {last_v} ms, last audio tag {last_a} ms: {last_a - last_v:+d} ms "
          f"(one frame interval: {1000 / report.get('video', {}).get('fps', 30):.1f} ms)")
    sync = video.get("sync")
    if sync:
        print(f"- picture against sound over {sync['marks']} marks ({sync['unmeasured']} "
              f"unmeasured): first {sync['first_offset_ms']:+.1f} ms, last "
              f"{sync['last_offset_ms']:+.1f} ms, drift {sync['drift_ms']:+.1f} ms, range "
              f"{sync['min_offset_ms']:+.1f}..{sync['max_offset_ms']:+.1f} ms")
    else:
        print("- picture against sound: not measured")


def main():
    runs = load(sys.argv[1])
    verdicts = runs_table(runs)
    memory_path(runs)
    settings_table(sys.argv[2], sys.argv[3])
    sync_table(sys.argv[4])
    if verdicts:
        print("\n### Against the targets\n")
        for case, cpu_ok, rss_ok in verdicts:
            print(f"- {CASES[case]}: CPU {'met' if cpu_ok else 'NOT met'}, "
                  f"RSS {'met' if rss_ok else 'NOT met'}")


if __name__ == "__main__":
    main()
