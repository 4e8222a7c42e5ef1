#!/usr/bin/env python3
"""Runs one command and prints what it cost as one JSON line: CPU seconds
(user and system, of the process and every child it waited for), peak RSS
and wall time. With --watch PID the CPU seconds that process spent while
the command ran are added (the bench's Xvfb); with --sample, the command's
libraries and thread names are looked at that many seconds in; with
--output, the command's standard output and error go to that file.

  measure.py [--watch PID] [--sample SECONDS] [--output FILE] -- COMMAND...
"""
import json
import os
import sys
import time


def cpu_of(pid):
    """User and system seconds of a running process (its own, not children)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def look_at(pid):
    libraries, threads = set(), []
    try:
        with open(f"/proc/{pid}/maps") as f:
            for line in f:
                path = line.split()[-1] if len(line.split()) >= 6 else ""
                if ".so" in path:
                    libraries.add(os.path.basename(path))
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                threads.append(f.read().strip())
    except OSError:
        pass
    return sorted(libraries), threads


def main():
    args = sys.argv[1:]
    watch, sample, output = None, None, None
    while args and args[0] != "--":
        if args[0] == "--watch":
            watch = int(args[1])
            args = args[2:]
        elif args[0] == "--sample":
            sample = float(args[1])
            args = args[2:]
        elif args[0] == "--output":
            output = args[1]
            args = args[2:]
        else:
            sys.exit(f"unknown argument {args[0]}")
    command = args[1:]
    watched_before = cpu_of(watch) if watch else 0.0
    began = time.monotonic()
    pid = os.fork()
    if pid == 0:
        if output:
            fd = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.dup2(fd, 1)
            os.dup2(fd, 2)
        os.execvp(command[0], command)
    seen = None
    if sample:
        deadline = began + sample
        while time.monotonic() < deadline:
            done, status, usage = os.wait4(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.05)
        else:
            seen = look_at(pid)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - began
    result = {
        "status": os.waitstatus_to_exitcode(status),
        "user_s": usage.ru_utime,
        "sys_s": usage.ru_stime,
        "cpu_s": usage.ru_utime + usage.ru_stime,
        "peak_rss_mb": usage.ru_maxrss / 1024.0,
        "wall_s": wall,
    }
    if watch:
        result["watched_cpu_s"] = cpu_of(watch) - watched_before
    if seen:
        result["libraries"], result["threads"] = seen
    print(json.dumps(result))


if __name__ == "__main__":
    main()
